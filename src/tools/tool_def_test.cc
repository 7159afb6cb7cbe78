/*
 * Tests the yes check on AskResult, the way ToolDef runs and guards its handlers, and the typed
 * argument readers. The handlers here throw on purpose to show that Call and CallStream turn any
 * exception into "". The argument cases mix JSON types to show that each reader takes only its own
 * type and falls back to the default otherwise.
 */
#include "tools/tool_def.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tools/args.h"

namespace tavrune::tools {
namespace {

TEST(AskResultTest, IsAffirmative) {
  struct Case {
    std::string value;
    std::int64_t index;
    bool want;
  };
  // Index 0 is yes whatever the text; for any other index, including -1, only an exact listed word
  // counts, so "yes " with a trailing space and "yEs" are no.
  const Case cases[] = {
      {"anything", 0, true}, {"", 0, true},    {"ㅇ", 2, true},   {"네", 1, true},    {"예", 3, true},
      {"응", 1, true},       {"YES", 1, true}, {"y", 5, true},    {"no", 1, false},  {"yes ", 1, false},
      {"아니오", 1, false},  {"yEs", 1, false}, {"", 1, false},   {"Y", -1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((AskResult{c.value, c.index}.IsAffirmative()), c.want) << c.value << " @" << c.index;
  }
}

TEST(ToolDefTest, HandlerThatThrowsGivesEmptyResult) {
  ToolDef def;
  def.Name = "Boom";
  def.handler = [](const core::Ctx&, const Args&) -> std::string { throw std::runtime_error("boom"); };
  EXPECT_EQ(def.Call(core::Background(), core::Json::object()), "");
  // Without a stream handler CallStream behaves as Call.
  EXPECT_FALSE(def.HasStream());
  // With no stream handler, CallStream falls through to Call and gets the same empty result from
  // the throwing handler.
  EXPECT_EQ(def.CallStream(core::Background(), core::Json::object(), [](const std::string&) {}), "");

  def.streamHandler = [](const core::Ctx&, const Args&, const ProgressFunc& progress) -> std::string {
    progress("half");
    // A thrown non-exception value is caught too.
    throw 42;
  };
  std::vector<std::string> lines;
  EXPECT_EQ(def.CallStream(core::Background(), {}, [&](const std::string& l) { lines.push_back(l); }), "");
  // Progress sent before the throw is still delivered; only the return value is lost.
  EXPECT_EQ(lines, std::vector<std::string>{"half"});
}

TEST(ToolDefTest, CallStreamUsesStreamHandlerAndPassesArgs) {
  ToolDef def;
  def.handler = [](const core::Ctx&, const Args&) { return std::string("plain"); };
  def.streamHandler = [](const core::Ctx&, const Args& args, const ProgressFunc& progress) {
    progress("line 1");
    return "streamed " + strArg(args, "x");
  };
  std::vector<std::string> lines;
  EXPECT_EQ(def.CallStream(core::Background(), {{"x", "ok"}}, [&](const std::string& l) { lines.push_back(l); }),
            "streamed ok");
  EXPECT_EQ(lines, std::vector<std::string>{"line 1"});
  // Call keeps using the plain handler even when a stream handler is present.
  EXPECT_EQ(def.Call(core::Background(), {}), "plain");
}

TEST(ArgsTest, ReadersTakeOnlyTheirJsonType) {
  core::Json args = {{"s", "text"}, {"n", 7},          {"f", 2.9},   {"neg", -2.9},  {"str_num", "2"},
                     {"b", true},   {"b_str", "true"}, {"b_num", 1}, {"null", nullptr}, {"huge", 1e300}};
  EXPECT_EQ(strArg(args, "s", "d"), "text");
  EXPECT_EQ(strArg(args, "n", "d"), "d");
  EXPECT_EQ(strArg(args, "missing", "d"), "d");
  EXPECT_EQ(strArg(args, "null", "d"), "d");

  EXPECT_EQ(intArg(args, "n", 5), 7);
  // Fractional numbers are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(intArg(args, "f", 5), 2);
  EXPECT_EQ(intArg(args, "neg", 5), -2);
  // A numeric string or a bool is not read as a number, so the default comes back.
  EXPECT_EQ(intArg(args, "str_num", 5), 5);
  EXPECT_EQ(intArg(args, "b", 5), 5);
  EXPECT_EQ(intArg(args, "missing", 5), 5);
  // An out-of-range value clamps to the largest int64.
  EXPECT_EQ(intArg(args, "huge", 5), std::numeric_limits<std::int64_t>::max());

  EXPECT_TRUE(boolArg(args, "b"));
  // Only a JSON true counts; the string "true" and the number 1 read as false.
  EXPECT_FALSE(boolArg(args, "b_str"));
  EXPECT_FALSE(boolArg(args, "b_num"));
  EXPECT_FALSE(boolArg(args, "missing"));
  // Arguments that are not an object read as absent.
  EXPECT_EQ(strArg(core::Json::array({1}), "s", "d"), "d");
}

}  // namespace
}  // namespace tavrune::tools

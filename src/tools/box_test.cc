// The box tools against the fake drive service over loopback: what goes on the wire, what
// comes back, and the limits of the shared REST helper.
#include "tools/box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/strings.h"
#include "tools/drive.h"
#include "tools/drive_test_env.h"

namespace tavrune::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using drivetest::DriveServiceTest;

using ToolFn = std::string (*)(const core::Ctx&, const Args&);

// Every test starts with one box, b1, named 분기 보고서, so lookups of b1 succeed and other ids get the
// fake's 404 answer.
class BoxToolsTest : public DriveServiceTest {
 protected:
  void SetUp() override {
    DriveServiceTest::SetUp();
    drive_.AddBox("b1", "분기 보고서");
  }
};

// For each tool, one call checks the exact method, request target, bearer header and JSON body
// that the fake received, plus a substring of the answer.
TEST_F(BoxToolsTest, EachToolSendsExactlyItsRequest) {
  Configure();
  struct Case {
    const char* tool;
    ToolFn fn;
    Args args;
    std::string method, target;
    std::optional<core::Json> body;
    std::string result_has;
  };
  // The Search target shows how the query is escaped: UTF-8 bytes as %XX, the space as "+", and
  // "&" as %26. This keeps "co" inside q.
  const std::vector<Case> cases = {
      {"BoxList", boxList, Args::object(), "GET", "/api/v1/boxes?limit=20", std::nullopt, "\"분기 보고서\""},
      {"BoxGet", boxGet, {{"id", "b1"}}, "GET", "/api/v1/boxes/b1", std::nullopt, "\"name\": \"분기 보고서\""},
      {"BoxGetOutline", boxGetOutline, {{"id", "b1"}}, "GET", "/api/v1/boxes/b1/content", std::nullopt, "\"blocks\""},
      {"BoxCreate", boxCreate, {{"title", "회의록"}}, "POST", "/api/v1/boxes", core::Json{{"name", "회의록"}},
       "\"id\": \"box-1\""},
      {"BoxWriteMarkdown", boxWriteMarkdown, {{"id", "b1"}, {"markdown", "# 요약\n본문"}}, "PUT",
       "/api/v1/boxes/b1/content", core::Json{{"markdown", "# 요약\n본문"}, {"afterBlockId", "__START__"}},
       "\"blockId\": \"b1-b1\""},
      {"BoxWriteMarkdown", boxWriteMarkdown, {{"id", "b1"}, {"markdown", "둘째"}, {"after_block_id", "b1-b1"}}, "PUT",
       "/api/v1/boxes/b1/content", core::Json{{"markdown", "둘째"}, {"afterBlockId", "b1-b1"}}, "\"ok\": true"},
      {"BoxUpdateText", boxUpdateText, {{"id", "b1"}, {"block_id", "b1-b1"}, {"text", "고친 글"}}, "PUT",
       "/api/v1/boxes/b1/content", core::Json{{"blockId", "b1-b1"}, {"text", "고친 글"}}, "\"ok\": true"},
      {"Search", boxSearch, {{"query", "분기 & co"}}, "GET", "/api/v1/search?q=%EB%B6%84%EA%B8%B0+%26+co&limit=10",
       std::nullopt, "\"results\""},
  };
  auto ctx = core::Background();
  for (const auto& c : cases) {
    // Requests are cleared before each case, so the size check counts only this tool's single
    // request.
    drive_.ClearRequests();
    const std::string result = c.fn(ctx, c.args);
    EXPECT_THAT(result, HasSubstr(c.result_has)) << c.tool;
    auto reqs = drive_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.tool;
    EXPECT_EQ(reqs[0].method, c.method) << c.tool;
    EXPECT_EQ(reqs[0].target, c.target) << c.tool;
    EXPECT_EQ(reqs[0].headers.count("Authorization"), 1u);
    EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer " + drive_.key()) << c.tool;
    // A tool that sends a body must send parseable JSON and exactly one Content-Type header; a
    // tool without a body must send neither.
    if (c.body) {
      EXPECT_EQ(core::ParseJson(reqs[0].body), c.body) << c.tool;
      ASSERT_EQ(reqs[0].headers.count("Content-Type"), 1u) << c.tool;
      EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json") << c.tool;
    } else {
      EXPECT_EQ(reqs[0].body, "") << c.tool;
      EXPECT_EQ(reqs[0].headers.count("Content-Type"), 0u) << c.tool;
    }
  }
}

TEST_F(BoxToolsTest, WithoutKeyNothingIsSent) {
  // With empty configuration there is no key, so every box and drive tool must stop before the
  // network and return the same text.
  Configure("", "", "");
  auto ctx = core::Background();
  const std::vector<std::pair<ToolFn, Args>> calls = {
      {boxList, Args::object()},
      {boxGet, {{"id", "b1"}}},
      {boxGetOutline, {{"id", "b1"}}},
      {boxCreate, {{"title", "t"}}},
      {boxWriteMarkdown, {{"id", "b1"}, {"markdown", "m"}}},
      {boxUpdateText, {{"id", "b1"}, {"block_id", "x"}, {"text", "t"}}},
      {boxSearch, {{"query", "q"}}},
      {driveSearch, {{"query", "q"}}},
      {driveList, Args::object()},
      {driveReadText, {{"id", "f1"}}},
      {driveListByPath, {{"path", "a/b"}}},
      {driveGet, {{"id", "f1"}, {"save_to", root_ + "/out.bin"}}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first(ctx, calls[i].second), "Error: Stowbin API key not configured") << i;
  }
  EXPECT_TRUE(drive_.Requests().empty());
  // driveGet must not create its save_to file when the key is missing.
  EXPECT_FALSE(Exists(root_ + "/out.bin"));
}

TEST_F(BoxToolsTest, MissingArgumentsAreNamed) {
  Configure();
  auto ctx = core::Background();
  // {"id", 5} shows that a non-string id counts as missing, and an empty query counts as missing
  // too. None of these cases reaches the fake.
  const std::vector<std::tuple<ToolFn, Args, std::string>> cases = {
      {boxGet, Args::object(), "Error: id is required"},
      {boxGetOutline, {{"id", 5}}, "Error: id is required"},
      {boxCreate, Args::object(), "Error: title is required"},
      {boxWriteMarkdown, {{"id", "b1"}}, "Error: id and markdown are required"},
      {boxUpdateText, {{"id", "b1"}, {"block_id", "x"}}, "Error: id, block_id, and text are required"},
      {boxSearch, {{"query", ""}}, "Error: query is required"},
  };
  for (const auto& [fn, args, want] : cases) EXPECT_EQ(fn(ctx, args), want);
  EXPECT_TRUE(drive_.Requests().empty());
}

TEST_F(BoxToolsTest, NotFoundBoxCarriesTheNamespaceHint) {
  Configure();
  const std::string result = boxGet(core::Background(), {{"id", "drive-file-9"}});
  // The 404 body comes back with its compact JSON unchanged, because error texts are never
  // re-indented. The hint follows after a blank line.
  EXPECT_THAT(result, StartsWith("Error 404: {\"error\":\"box not found\"}\n\nHINT: box_get only accepts box IDs"));
  EXPECT_THAT(result, HasSubstr("do NOT retry with another box_* tool."));
  // The outline of the same id gets the plain error.
  EXPECT_EQ(boxGetOutline(core::Background(), {{"id", "drive-file-9"}}), "Error 404: {\"error\":\"box not found\"}");
}

TEST_F(BoxToolsTest, AnswersAreIndentedAndCut) {
  Configure();
  auto ctx = core::Background();
  // Small JSON: re-indented with keys in their order and punctuation inside strings kept.
  drive_.Script("GET", "/api/v1/boxes/small",
                {200, R"({"z":1,"a":[1.50,{"b":"x, y: {z} [w]","q":"\"}"}],"e":{},"f":[ ]})"});
  // The expected text exercises the string scanner. Commas, colons and brackets inside strings
  // stay inline, and the escaped quote in "\"}" does not end its string. 1.50 keeps its trailing
  // zero, and {} and [ ] both print as empty pairs.
  EXPECT_EQ(boxGet(ctx, {{"id", "small"}}),
            "{\n  \"z\": 1,\n  \"a\": [\n    1.50,\n    {\n      \"b\": \"x, y: {z} [w]\",\n      \"q\": \"\\\"}\"\n"
            "    }\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  // 10 KB of JSON: cut at 3000 bytes with the marker.
  core::Json big = {{"boxes", core::Json::array()}};
  // 300 entries make the compact body longer than 10000 bytes, well past the 3000-byte cut.
  for (int i = 0; i < 300; ++i) big["boxes"].push_back({{"id", core::Sprintf("box-%03d", i)}, {"name", "문서 제목"}});
  const std::string body = core::Dump(big);
  ASSERT_GT(body.size(), 10000u);
  drive_.Script("GET", "/api/v1/boxes", {200, body});
  const std::string listed = boxList(ctx, {});
  const std::string full = indentJSON(body);
  ASSERT_GT(full.size(), 3000u);
  // The expected value is built from indentJSON itself, so this checks only the cut and the
  // marker, not the layout.
  EXPECT_EQ(listed, full.substr(0, 3000) + "\n... (truncated)");
  EXPECT_THAT(listed, StartsWith("{\n  \"boxes\": [\n    {\n      \"id\": \"box-000\",\n      \"name\": \"문서 제목\"\n"));
  // Not JSON: as it came.
  drive_.Script("GET", "/api/v1/boxes/text", {200, "plain words, {not json", "text/plain"});
  // A text/plain body that is not JSON comes back exactly as sent.
  EXPECT_EQ(boxGet(ctx, {{"id", "text"}}), "plain words, {not json");
}

TEST_F(BoxToolsTest, RedirectsAreReportedAndNotFollowed) {
  Configure();
  const std::string target = drive_.files_url() + "/blobs/elsewhere";
  // The fake answers 302 with a JSON body and a Location header that points at the files host.
  drive_.Script("GET", "/api/v1/boxes/moved", {302, "{\"moved\":true}", "application/json", target});
  EXPECT_EQ(boxGet(core::Background(), {{"id", "moved"}}), "Error: redirect to " + target);
  // Every recorded request went to the api host, so the redirect target received nothing, not even
  // the key.
  for (const auto& r : drive_.Requests()) EXPECT_EQ(r.host, "api") << r.target;
}

TEST_F(BoxToolsTest, BodiesStopAtTheLimit) {
  Configure();
  auto ctx = core::Background();
  drive_.Script("GET", "/api/v1/boxes/huge", {200, std::string(600 * 1024, 'x'), "text/plain"});
  // The 600 KiB body is not JSON, so boxAPI returns what was read, which is exactly kBoxBodyLimit
  // bytes.
  EXPECT_EQ(boxGet(ctx, {{"id", "huge"}}).size(), kBoxBodyLimit);
  // An error body reaches the model cut to 300 bytes.
  drive_.Script("GET", "/api/v1/boxes/bad", {500, std::string(1000, 'e'), "text/plain"});
  // 1000 bytes of error body reach the answer as 300 bytes after the status prefix.
  EXPECT_EQ(boxGet(ctx, {{"id", "bad"}}), "Error 500: " + std::string(300, 'e'));
}

// Ids containing "/", "?", "#", "%", "..", spaces or Hangul must each travel as one escaped
// segment and reach the fake's box lookup.
TEST_F(BoxToolsTest, HostileIdsStayInTheirPathSegment) {
  Configure();
  auto ctx = core::Background();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "/api/v1/boxes/a%2Fb"},
      {"x?limit=1#f", "/api/v1/boxes/x%3Flimit%3D1%23f"},
      {"%2e%2e", "/api/v1/boxes/%252e%252e"},
      {"../../files/recent", "/api/v1/boxes/..%2F..%2Ffiles%2Frecent"},
      {"분기 보고서", "/api/v1/boxes/%EB%B6%84%EA%B8%B0%20%EB%B3%B4%EA%B3%A0%EC%84%9C"},
  };
  for (const auto& [id, target] : cases) {
    drive_.ClearRequests();
    EXPECT_THAT(boxGet(ctx, {{"id", id}}), StartsWith("Error 404: {\"error\":\"box not found\"}")) << id;
    auto reqs = drive_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << id;
    EXPECT_EQ(reqs[0].target, target);
    // target is the raw request line, while path is the fake's decoded form; equality with the id
    // shows that the service received it whole.
    EXPECT_EQ(reqs[0].path, "/api/v1/boxes/" + id) << "the service sees the id whole";
  }
  drive_.ClearRequests();
  // "." and ".." are refused before any request, both by a box tool and by a drive tool.
  for (const char* id : {"..", "."}) {
    EXPECT_EQ(boxUpdateText(ctx, {{"id", id}, {"block_id", "b"}, {"text", "t"}}),
              std::string("Error: invalid id \"") + id + "\"");
    EXPECT_EQ(driveReadText(ctx, {{"id", id}}), std::string("Error: invalid id \"") + id + "\"");
  }
  EXPECT_TRUE(drive_.Requests().empty());
}

TEST_F(BoxToolsTest, AnEndedCallReturnsWithoutWaitingForTheService) {
  Configure();
  // The fake waits 1500 ms while the context ends after 100 ms. The call must return the deadline
  // text instead of waiting for the answer.
  drive_.Script("GET", "/api/v1/boxes", {200, "{}", "application/json", "", std::chrono::milliseconds(1500)});
  auto timed = core::WithTimeout(core::Background(), std::chrono::milliseconds(100));
  const std::string result = boxList(timed.ctx, {});
  EXPECT_EQ(result, "Error: " + core::DeadlineError().message());
}

TEST_F(BoxToolsTest, TransportFailuresAreErrorTexts) {
  Configure();
  // With the fake stopped, the connection fails before any head arrives, so the text is the
  // transport message naming the GET and the full URL.
  drive_.Stop();
  EXPECT_THAT(boxList(core::Background(), {}), StartsWith("Error: Get \"" + drive_.url() + "/api/v1/boxes?limit=20\": "));
}

}  // namespace
}  // namespace tavrune::tools

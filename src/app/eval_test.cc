/*
 * Checks EvalPrinter against one scripted event sequence, using a fixed clock advanced by hand so
 * tool durations are exact. It then reads the transcript back to compare each record in order.
 */
#include "app/eval.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "core/u8path.h"
#include "llm/usage.h"
#include "platform/test_env.h"

namespace tavrune::app {
namespace {

namespace fs = std::filesystem;

class EvalPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::U8Path(testsupport::MakeTempDir("tvr_eval"));
    env_.Set(testsupport::kHomeVar, core::PathText(root_));
    // Both log places point into the temporary root, which is also set as the home folder, so
    // nothing outside it is written.
    transcript_ = tui::NewJSONLTranscript("task", tui::LogPlace{core::PathText(root_), core::PathText(root_)});
    ASSERT_TRUE(transcript_.Active());
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  // Closes the transcript before reading so every record is on disk; after this call the fixture's
  // transcript can no longer be written.
  std::vector<core::Json> Records() {
    std::string path = transcript_.Path();
    transcript_.Close();
    std::ifstream in(core::U8Path(path));
    std::vector<core::Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(*core::ParseJson(line));
    return out;
  }
  static core::Json Usage(const std::string& model, int in, int out) {
    return core::Json(llm::Usage{model, in, out, 0, 0});
  }

  fs::path root_;
  testsupport::ScopedEnv env_;
  tui::JSONLTranscript transcript_;
};

TEST_F(EvalPrinterTest, CountersRecordsAndPrintedAnswer) {
  std::string printed;
  // The clock only moves when the test adds to now, so the 250 ms advance below is the whole
  // measured duration.
  auto now = std::chrono::steady_clock::time_point{};
  EvalPrinter p(transcript_, [&](const std::string& s) { printed += s; }, [&] { return now; });

  p.OnEvent({"thinking", "", {{"round", 1}}});
  // The fenced JSON block is stripped from the printed answer but stays in the assistant record.
  p.OnEvent({"stream", "읽겠습니다\n```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"a\"}}\n```",
             {{"tokens", 3}, {"usage", Usage("m-1", 100, 20)}, {"cost_estimate", 0.01}}});
  p.OnEvent({"tool_start", "Read", {{"call_id", "c1"}, {"args", {{"path", "a"}}}}});
  p.OnEvent({"tool_start", "Bash", {{"call_id", "c2"}}});
  now += std::chrono::milliseconds(250);
  p.OnEvent({"tool_end", "Read", {{"call_id", "c1"}, {"result", "Error: no such file"}}});
  p.OnEvent({"tool_end", "Bash", {{"call_id", "c2"}, {"result", "error: lower case is no failure"}}});
  // No tool_start had this call id, so its duration stays 0.
  p.OnEvent({"tool_end", "Glob", {{"call_id", "unknown"}, {"result", "x"}}});
  p.OnEvent({"thinking", "", {{"round", 2}}});
  p.OnEvent({"error", "repetition_detected", {}});
  // An empty model name keeps "m-1"; tokens become 150 + 30 = 180, input sums 100 + 150 = 250,
  // cost 0.01 + 0.02 = 0.03.
  p.OnEvent({"stream", "끝", {{"tokens", 1}, {"usage", Usage("", 150, 30)}, {"cost_estimate", 0.02}}});
  p.OnEvent({"done", "끝", {}});

  // Only the fence-free text of the two streams, plus the newline from done.
  EXPECT_EQ(printed, "읽겠습니다끝\n");
  EXPECT_EQ(p.round(), 2);
  EXPECT_EQ(p.tokens(), 180);        // the latest answer's tokens only
  EXPECT_EQ(p.model(), "m-1");       // an answer naming no model keeps the last name
  EXPECT_NEAR(p.cost(), 0.03, 1e-12);
  EXPECT_TRUE(p.repetition());

  auto r = Records();
  std::vector<std::string> types;
  for (const auto& rec : r) types.push_back(rec["type"]);
  // The first record, session_start, is written by no OnEvent branch; every later record maps to
  // one event, and the thinking events write none.
  EXPECT_EQ(types, (std::vector<std::string>{"session_start", "assistant_message", "tool_call", "tool_call",
                                             "tool_result", "tool_result", "tool_result", "error",
                                             "assistant_message", "session_end"}));
  EXPECT_EQ(r[1]["round"], 1);
  EXPECT_NE(r[1]["content"].get<std::string>().find("```json"), std::string::npos);  // the full answer is kept
  EXPECT_EQ(r[2]["args"], (core::Json{{"path", "a"}}));
  EXPECT_EQ(r[2]["decision"], "");
  EXPECT_TRUE(r[3]["args"].is_null());
  EXPECT_EQ(r[4]["failed"], true);
  EXPECT_EQ(r[4]["duration_ms"], 250);
  EXPECT_EQ(r[5]["failed"], false);
  EXPECT_EQ(r[6]["duration_ms"], 0);
  EXPECT_EQ(r[7]["message"], "repetition_detected");
  EXPECT_EQ(r[8]["usage"]["input_tokens"], 250);
  EXPECT_NEAR(r[8]["usage"]["cost_estimate"].get<double>(), 0.03, 1e-12);
  EXPECT_EQ(r[9]["rounds"], 2);
  EXPECT_EQ(r[9]["tokens"], 180);
  EXPECT_EQ(r[9]["failed"], false);
  EXPECT_EQ(r[9]["model"], "m-1");
  EXPECT_EQ(r[9]["repetition_detected"], true);
  EXPECT_NEAR(r[9]["cost"].get<double>(), 0.03, 1e-12);
}

}  // namespace
}  // namespace tavrune::app

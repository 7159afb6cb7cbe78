/*
 * Tests the JSONL transcript writer: records come out one JSON object per line in call order, with
 * keys sorted and a local RFC 3339 time "t" added to each, and the file lands under a project
 * folder picked per working folder. Further cases cover key redaction, a transcript that cannot
 * make its folder and so does nothing, and the two time-formatting helpers. The fixture supplies
 * place_, root_ and ReadAll; Records turns a written file back into JSON values for the checks.
 */
#include "tui/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/strings.h"
#include "platform/home.h"
#include "tui/test_place.h"

namespace tavrune::tui {
namespace {

namespace fs = std::filesystem;
using testing::kTestKey;

class TranscriptTest : public testing::TempPlaceTest {
 protected:
  // Splits the file on newlines and skips blank pieces, such as the one after the final newline. A
  // line that does not parse records a non-fatal failure showing the line and is dropped, so the
  // index checks that follow would see fewer records.
  std::vector<core::Json> Records(const std::string& path) {
    std::vector<core::Json> out;
    for (const auto& line : core::Split(ReadAll(path), "\n")) {
      if (line.empty()) continue;
      auto j = core::ParseJson(line);
      EXPECT_TRUE(j.has_value()) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }
};

TEST_F(TranscriptTest, RecordsInOrderWithSortedKeysAndTime) {
  // The constructor writes the session_start record itself, so it comes first in the file ahead of
  // every explicit write.
  auto t = NewJSONLTranscript("README 요약", place_);
  ASSERT_TRUE(t.Active());
  t.write({{"type", "user_message"}, {"content", "README 요약"}});
  // The usage values map by position: in the second call {20, 9, 1, 2, 0.03} gives input_tokens
  // 20, cache_create_tokens 2 and cost_estimate 0.03.
  t.LogAssistant(1, "읽겠습니다", {10, 5, 1, 2, 0.01});
  t.write({{"type", "tool_call"}, {"tool", "Read"}, {"args", {{"path", "README.md"}}}, {"decision", ""}});
  t.write({{"type", "tool_result"}, {"tool", "Read"}, {"result", "1\tdata"}, {"failed", false}, {"duration_ms", 3}});
  t.LogAssistant(2, "요약입니다", {20, 9, 1, 2, 0.03});
  // The arguments become rounds, tokens, failed, model, repetition_detected and cost; the token
  // count 29 here is 20 + 9 from the second round's usage.
  t.LogSessionEnd(2, 29, false, "claude-sonnet-4-6", false, 0.03);
  const std::string path = t.Path();
  // The file is read only after Close.
  t.Close();

  // <workdir>/.tavrune/projects/<8 hex>/sessions/<stamp>.jsonl
  fs::path p(path);
  EXPECT_EQ(p.parent_path().filename(), "sessions");
  EXPECT_EQ(p.parent_path().parent_path().filename(), ProjectID(place_.workdir));
  EXPECT_EQ(p.parent_path().parent_path().parent_path(), fs::path(place_.workdir) / ".tavrune" / "projects");
  // The name is the FileStamp form, eight date digits, an underscore and six time digits.
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(\d{8}_\d{6}\.jsonl)"))) << p;

  auto records = Records(path);
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(r["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"session_start", "user_message", "assistant_message", "tool_call",
                                             "tool_result", "assistant_message", "session_end"}));
  EXPECT_EQ(records[0]["task"], "README 요약");
  EXPECT_EQ(records[0]["cwd"], place_.workdir);
  EXPECT_EQ(records[5]["round"], 2);
  EXPECT_EQ(records[5]["usage"]["input_tokens"], 20);
  EXPECT_EQ(records[5]["usage"]["cache_create_tokens"], 2);
  EXPECT_DOUBLE_EQ(records[5]["usage"]["cost_estimate"].get<double>(), 0.03);
  // The whole record is compared, with "t" copied from itself because the time cannot be
  // predicted, so any extra key would fail the check.
  EXPECT_EQ(records[6], (core::Json{{"type", "session_end"}, {"rounds", 2}, {"tokens", 29}, {"cost", 0.03},
                                    {"failed", false}, {"model", "claude-sonnet-4-6"}, {"repetition_detected", false},
                                    {"t", records[6]["t"]}}));

  // Keys are written in alphabetical order; every record carries the local time.
  std::string first_line = core::Split(ReadAll(path), "\n")[0];
  // The positions are taken from the raw first line, because the parsed Json would not show the
  // order in which keys were written.
  EXPECT_LT(first_line.find("\"cwd\""), first_line.find("\"t\""));
  EXPECT_LT(first_line.find("\"t\""), first_line.find("\"task\""));
  EXPECT_LT(first_line.find("\"task\""), first_line.find("\"type\""));
  // Any fraction must end in a nonzero digit, and the zone is either Z or a ±hh:mm offset.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))");
  for (const auto& r : records) EXPECT_TRUE(std::regex_match(r["t"].get<std::string>(), rfc3339)) << r["t"];
}

TEST_F(TranscriptTest, ProjectFoldersDifferPerWorkingFolderAndStayStable) {
  LogPlace other = place_;
  other.workdir = (root_ / "work2").string();
  fs::create_directories(other.workdir);
  auto a = NewJSONLTranscript("a", place_);
  auto b = NewJSONLTranscript("b", other);
  auto c = NewJSONLTranscript("c", place_);
  fs::path pa(a.Path()), pb(b.Path()), pc(c.Path());
  // The grandparent of each file is the project folder, so two working folders must give two
  // project ids.
  EXPECT_NE(pa.parent_path().parent_path().filename(), pb.parent_path().parent_path().filename());
  EXPECT_EQ(pa.parent_path(), pc.parent_path());
  // Same second, same folder: the earlier transcript is kept, not truncated.
  EXPECT_NE(a.Path(), c.Path());
  a.Close();
  c.Close();
  // Each file still holds its own session_start task, so neither one overwrote the other.
  EXPECT_NE(ReadAll(pa).find("\"task\":\"a\""), std::string::npos);
  EXPECT_NE(ReadAll(pc).find("\"task\":\"c\""), std::string::npos);

  EXPECT_EQ(ProjectID("/home/user/project"), ProjectID("/home/user/project"));
  EXPECT_EQ(ProjectID("abc"), "a9993e36");  // SHA-1("abc") = a9993e36 4706816a ...
}

TEST_F(TranscriptTest, UnknownWorkingFolderUsesTheHomeFolder) {
  // An empty working folder falls back to the home folder with the fixed project name "unknown".
  LogPlace nowhere{"", place_.home};
  auto t = NewJSONLTranscript("x", nowhere);
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(fs::path(t.Path()).parent_path(), fs::path(place_.home) / ".tavrune" / "projects" / "unknown" / "sessions");
}

TEST_F(TranscriptTest, AccountKeyIsNeverWritten) {
  // The key appears in two places, the task of session_start and a tool result, and it must reach
  // the file from neither.
  auto t = NewJSONLTranscript(std::string("key ") + kTestKey, place_);
  t.write({{"type", "tool_result"}, {"result", std::string("MARLOX_API_KEY=") + kTestKey + "\n"}});
  std::string path = t.Path();
  t.Close();
  std::string text = ReadAll(path);
  EXPECT_EQ(text.find(kTestKey), std::string::npos);
  // In the NAME=value form the name is kept and only the value is replaced.
  EXPECT_NE(text.find("MARLOX_API_KEY=[REDACTED]"), std::string::npos);
}

TEST_F(TranscriptTest, UnmakeableFolderGivesAnInertTranscript) {
  // A file where the ".tavrune" folder should be: nothing can be made below it.
  std::ofstream(fs::path(place_.workdir) / ".tavrune") << "not a folder";
  auto t = NewJSONLTranscript("x", place_);
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Path(), "");
  // On an inactive transcript, writes, LogSessionEnd and Close are all expected to return without
  // effect.
  t.write({{"type", "error"}, {"message", "m"}});  // skipped, no crash
  t.LogSessionEnd(1, 0, false, "", false, 0);
  t.Close();
}

TEST(RFC3339Nano, TrailingZerosOfTheFractionGo) {
  using namespace std::chrono;
  // 1700000000 seconds is 22:13:20 UTC, which is the time the expectations below are built on.
  auto base = system_clock::time_point(seconds(1700000000));
  (void)platform::SetEnv("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(RFC3339Nano(base), "2023-11-14T22:13:20Z");
  // 120 ms is the fraction .120000000, and its trailing zeros are trimmed to .12.
  EXPECT_EQ(RFC3339Nano(base + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  (void)platform::SetEnv("TZ", "KST-9");
  ::tzset();
  // The POSIX zone KST-9 is nine hours ahead of UTC, so 22:13:20 rolls over to 07:13:20 the next
  // day with offset +09:00. Five nanoseconds need all nine fraction digits.
  EXPECT_EQ(RFC3339Nano(base + nanoseconds(5)), "2023-11-15T07:13:20.000000005+09:00");
  // FileStamp uses the same local time, written as yyyymmdd_hhmmss.
  EXPECT_EQ(FileStamp(base), "20231115_071320");
  (void)platform::UnsetEnv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace tavrune::tui

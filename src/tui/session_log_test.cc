/*
 * Checks the session log's file name and entry formats with a fixed clock, and ValueText's
 * plain-text forms of JSON values. A log is made by NewSessionLog from a task text, the test place
 * and a clock function. Entries are appended by the Log* calls, and the file is read back only
 * after Close. Each expected text is compared whole, so any change to spacing, rules or ordering
 * in the log fails here.
 */
#include "tui/session_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/home.h"
#include "tui/test_place.h"

namespace tavrune::tui {
namespace {

namespace fs = std::filesystem;

// The fixture supplies place_, and the logs are written under its workdir.
class SessionLogTest : public testing::TempPlaceTest {};

TEST_F(SessionLogTest, WritesTheEntriesInTheirFormats) {
  (void)platform::SetEnv("TZ", "UTC");
  ::tzset();
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1738333501));  // 2025-01-31 14:25:01 UTC
  auto log = NewSessionLog("문서 정리", place_, [t0] { return t0; });
  ASSERT_FALSE(log.Path().empty());
  // The file name is the clock's time as year, month and day, an underscore, then hour, minute and
  // second, under .tavrune/logs in the workdir.
  EXPECT_EQ(fs::path(log.Path()), fs::path(place_.workdir) / ".tavrune" / "logs" / "20250131_142501.log");

  // The expected text shows arguments sorted by key and a multi-line value continuing in line
  // under its first row. It also shows 1000000 printed in exponent form and an array printed in
  // brackets with spaces.
  log.LogToolCall("Write", {{"path", "a.md"}, {"content", "첫 줄\n둘째 줄\n셋째"}, {"limit", 1000000}, {"force", true},
                            {"ratio", 0.5}, {"tags", {"x", 2}}});
  log.LogToolResult("Error: disk");
  log.LogLLMResponse(3, "답변");
  // The test key inside an error text must come out as [REDACTED].
  log.LogError(std::string("boom ") + testing::kTestKey);
  std::string path = log.Path();
  log.Close();
  (void)platform::UnsetEnv("TZ");
  ::tzset();

  // Each rule is 52 box-drawing characters. Plain rules frame a tool result and double rules frame
  // an LLM response.
  std::string rule52, dbl52;
  for (int i = 0; i < 52; ++i) {
    rule52 += "─";
    dbl52 += "═";
  }
  EXPECT_EQ(ReadAll(path),
            "=== Tavrune Session 2025-01-31 14:25:01 ===\nTask: 문서 정리\n\n"
            "[14:25:01] TOOL: Write\n"
            "  content: 첫 줄\n        둘째 줄\n        셋째\n"
            "  force: true\n"
            "  limit: 1e+06\n"
            "  path: a.md\n"
            "  ratio: 0.5\n"
            "  tags: [x 2]\n" +
                rule52 + "\nError: disk\n" + rule52 + "\n\n" +
                "\n" + dbl52 + "\n[14:25:01] LLM RESPONSE (round 3)\n" + dbl52 + "\n답변\n" + dbl52 + "\n\n" +
                "[14:25:01] ERROR: boom [REDACTED]\n\n");
}

// Two logs opened in the same clock second must get different files. The second one's name sorts
// after the first's, and the first file still holds its own task.
TEST_F(SessionLogTest, SameSecondKeepsTheEarlierLog) {
  auto t0 = std::chrono::system_clock::now();
  auto a = NewSessionLog("first", place_, [t0] { return t0; });
  auto b = NewSessionLog("second", place_, [t0] { return t0; });
  ASSERT_FALSE(a.Path().empty());
  ASSERT_FALSE(b.Path().empty());
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_LT(fs::path(a.Path()).filename(), fs::path(b.Path()).filename());  // the later sorts last
  a.Close();
  b.Close();
  EXPECT_NE(ReadAll(a.Path()).find("Task: first"), std::string::npos);
}

// 123456 prints whole, while 1234567 and 0.00001 switch to exponent form. Null prints as <nil>,
// and an object prints as map[...] with its keys sorted.
TEST(ValueText, DefaultTextForms) {
  EXPECT_EQ(ValueText(core::Json(5)), "5");
  EXPECT_EQ(ValueText(core::Json(123456)), "123456");
  EXPECT_EQ(ValueText(core::Json(1234567)), "1.234567e+06");
  EXPECT_EQ(ValueText(core::Json(0.0001)), "0.0001");
  EXPECT_EQ(ValueText(core::Json(0.00001)), "1e-05");
  EXPECT_EQ(ValueText(core::Json(-2.5)), "-2.5");
  EXPECT_EQ(ValueText(core::Json(nullptr)), "<nil>");
  EXPECT_EQ(ValueText(core::Json{{"b", 1}, {"a", "x"}}), "map[a:x b:1]");
}

}  // namespace
}  // namespace tavrune::tui

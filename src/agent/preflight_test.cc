/*
 * Tests preflightCheck through tables of cases, where each case gives a tool, its JSON args and
 * the exact refusal text expected, with "" meaning the call must run. The fixture makes a fresh
 * temp folder per test, and files written there are what the Write checks compare new content
 * against. A default Session is shared by the cases, and the budget and git tests set its
 * MutationCount and git pre-check state directly. The two helpers calcLineSimilarity and
 * looksLikeOpenTag are checked on their own with small literal inputs.
 */
#include "agent/preflight.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/u8path.h"
#include "platform/test_env.h"

namespace tavrune::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Expected for a blank, missing or non-string new_string alike, and again when force_mutations
// lets a call past the budget, so all four paths must produce this exact text.
const std::string kEditEmpty =
    "Error: new_string is empty — this would delete code.\nIf you want to delete, set new_string to a comment or "
    "blank line.\nIf you intended to use a <content> block, ensure it is not empty.";
// Only the tail of the message; the cases prefix "Error: anchor" and the quoted anchor, trimmed
// first, so " } " is reported as "}".
const std::string kGenericAnchor =
    " is too generic — matches too many lines.\nUse a specific anchor like a function signature or unique "
    "comment.\nExample: \"public void OpenInWindowsTerminal\"";

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder per test keeps names such as big.txt from one test out of another's Write
    // comparisons.
    dir_ = testsupport::MakeTempDir("tvr_preflight");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(core::U8Path(dir_), ec);
  }
  // Binary mode keeps "\n" as written on every platform, so the line counts in the refusal texts
  // stay exact; the full path returned is what the cases pass as "path".
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(core::U8Path(path), std::ios::binary) << text;
    return path;
  }
  // Joins prefix+i for i in [from, to) with "\n" and no trailing newline: Lines("l", 0, 3) is
  // "l0\nl1\nl2", three distinct lines; from >= to gives "".
  static std::string Lines(const std::string& prefix, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      if (!out.empty()) out += "\n";
      out += prefix + std::to_string(i);
    }
    return out;
  }

  std::string dir_;
  // Default-constructed for each test; the table cases expect no budget or git refusal from it.
  Session session_;
};

// name labels a failing expectation; refusal "" means preflightCheck must let the call run.
struct Case {
  const char* name;
  std::string tool;
  Json args;
  std::string refusal;
};

TEST_F(PreflightTest, EditAndInsertChecks) {
  // The reported line count equals the number of '\n' characters: "x" + 41 newlines + "y" is
  // reported as 41 and refused, while 40 newlines pass. Brace balance is opens minus closes, so
  // "{{{" is 3, "}}}" is -3 and two unclosed ifs (2) still pass. The open-tag check matches the
  // .xaml extension in any case and does not apply to Main.cs.
  const Case cases[] = {
      {"blank new_string", "Edit", {{"old_string", "a"}, {"new_string", "  \n\t"}}, kEditEmpty},
      {"missing new_string", "Edit", {{"old_string", "a"}}, kEditEmpty},
      {"new_string not a string", "Edit", {{"old_string", "a"}, {"new_string", 5}}, kEditEmpty},
      {"41 new lines", "Edit", {{"old_string", "a"}, {"new_string", "x" + std::string(41, '\n') + "y"}},
       "Error: new_string is 41 lines (max 40). Split into smaller edits or use InsertAfter."},
      {"40 new lines pass", "Edit", {{"old_string", "a"}, {"new_string", "x" + std::string(40, '\n') + "y"}}, ""},
      {"51 old lines", "Edit", {{"old_string", "a" + std::string(51, '\n')}, {"new_string", "b"}},
       "Error: old_string is 51 lines (max 50). Use a shorter unique snippet."},
      {"identical", "Edit", {{"old_string", "same"}, {"new_string", "same"}},
       "Error: old_string and new_string are identical — nothing to change."},
      {"closing brace anchor", "InsertAfter", {{"anchor", " } "}, {"content", "x();"}},
       "Error: anchor \"}\"" + kGenericAnchor},
      {"punctuation anchor", "InsertBefore", {{"anchor", "();"}, {"content", "x();"}},
       "Error: anchor \"();\"" + kGenericAnchor},
      {"missing anchor", "InsertAfter", {{"content", "x();"}}, "Error: anchor \"\"" + kGenericAnchor},
      {"three letters pass", "InsertAfter", {{"anchor", "foo"}, {"content", "x();"}}, ""},
      {"empty content", "InsertAfter", {{"anchor", "void Main()"}, {"content", " \n"}},
       "Error: content is empty — nothing to insert."},
      {"open tag in xaml", "InsertAfter",
       {{"path", "Views/Main.XAML"}, {"anchor", "<Button x:Name=\"Go\""}, {"content", "<Label/>"}},
       "Error: anchor \"<Button x:Name=\\\"Go\\\"\" appears to be inside an unclosed XML tag.\nInsertAfter would "
       "break the tag's attribute list.\nUse an anchor that ends with '>' or '/>', e.g. a complete tag or a closing "
       "tag."},
      {"closed tag in xaml", "InsertAfter",
       {{"path", "Views/Main.xaml"}, {"anchor", "<Button x:Name=\"Go\" />"}, {"content", "<Label/>"}}, ""},
      {"open tag outside markup", "InsertAfter",
       {{"path", "Main.cs"}, {"anchor", "<Button x:Name=\"Go\""}, {"content", "<Label/>"}}, ""},
      {"three more opening braces", "InsertAfter", {{"anchor", "void Main()"}, {"content", "{{{"}},
       "Error: content has unmatched braces (balance=3). InsertAfter should add complete code blocks with "
       "balanced { }."},
      {"three more closing braces", "InsertBefore", {{"anchor", "void Main()"}, {"content", "}}}"}},
       "Error: content has unmatched braces (balance=-3). InsertAfter should add complete code blocks with "
       "balanced { }."},
      {"balance 2 passes", "InsertAfter", {{"anchor", "void Main()"}, {"content", "if (a) { if (b) {"}}, ""},
      {"other tools are not checked", "Read", {{"path", ""}}, ""},
  };
  for (const auto& c : cases) {
    // Streaming c.name makes a failure say which row broke.
    EXPECT_EQ(preflightCheck(c.tool, c.args, session_), c.refusal) << c.name;
  }
}

// For a path already on disk, Write is compared with the old file: a low share of kept lines is
// FULL_FILE_REWRITE and a large change in line count is LARGE_DIFF, each lifted only by its own
// flag set to JSON true. A missing path or a folder counts as a new file and is never compared.
TEST_F(PreflightTest, WriteChecksAgainstTheFileOnDisk) {
  // 100 distinct lines; the new text keeps 20 of them.
  const std::string hundred = WriteFile("big.txt", Lines("old line ", 0, 100));
  // 20 kept + 80 new = 100 lines, so similarity is 20/100 = 0.2 and the line count does not
  // change, giving the "80%" and "100줄 → 100줄" in the refusal.
  const std::string mostly_new = Lines("old line ", 0, 20) + "\n" + Lines("new line ", 0, 80);
  // Growing this 10-line file to 300 lines is the +290 in the LARGE_DIFF case.
  const std::string ten = WriteFile("small.txt", Lines("l", 0, 10));
  const std::string three_hundred = Lines("n", 0, 300);

  // "mostly kept" keeps 40 of 100 lines (similarity 0.4) and shrinks 100 → 41 (-59), and both
  // pass; "large shrink" goes 300 → 90 (-210) and is refused. The string "true" does not count as
  // force_rewrite; only a JSON boolean does.
  const Case cases[] = {
      {"empty content", "Write", {{"path", hundred}, {"content", "\n  "}},
       "Error: content is empty — would create an empty file."},
      {"binary content in content_base64", "Write", {{"path", "logo.png"}, {"content_base64", "iVBORw0KGgo="}}, ""},
      {"blank content_base64 is no content", "Write", {{"path", "a.txt"}, {"content_base64", " \n"}},
       "Error: content is empty — would create an empty file."},
      {"full rewrite", "Write", {{"path", hundred}, {"content", mostly_new}},
       "Error: FULL_FILE_REWRITE — " + hundred +
           "의 80%가 교체됩니다 (기존 100줄 → 새 100줄, 유사도 20%).\n복구 작업이라면 Write 대신 git checkout "
           "<hash> -- <path> 로 원본을 복원하세요.\n신규 파일 의도라면 Edit(부분 수정) 또는 InsertAfter로 나눠서 "
           "변경하세요.\n전체 교체가 반드시 필요하다면 args에 {\"force_rewrite\":true}를 추가하세요."},
      {"full rewrite forced", "Write", {{"path", hundred}, {"content", mostly_new}, {"force_rewrite", true}}, ""},
      {"force flag must be true", "Write", {{"path", hundred}, {"content", mostly_new}, {"force_rewrite", "true"}},
       "Error: FULL_FILE_REWRITE — " + hundred +
           "의 80%가 교체됩니다 (기존 100줄 → 새 100줄, 유사도 20%).\n복구 작업이라면 Write 대신 git checkout "
           "<hash> -- <path> 로 원본을 복원하세요.\n신규 파일 의도라면 Edit(부분 수정) 또는 InsertAfter로 나눠서 "
           "변경하세요.\n전체 교체가 반드시 필요하다면 args에 {\"force_rewrite\":true}를 추가하세요."},
      {"mostly kept", "Write", {{"path", hundred}, {"content", Lines("old line ", 0, 40) + "\nadded"}}, ""},
      {"large growth", "Write", {{"path", ten}, {"content", three_hundred}},
       "Error: LARGE_DIFF — 변경 크기 +290줄 (기존 10줄 → 새 300줄).\nEdit 또는 InsertAfter로 필요한 부분만 "
       "변경하세요.\n의도적인 대규모 변경이라면 args에 {\"force_large\":true}를 추가하세요."},
      {"large growth forced", "Write", {{"path", ten}, {"content", three_hundred}, {"force_large", true}}, ""},
      {"large shrink", "Write", {{"path", WriteFile("long.txt", Lines("k", 0, 300))}, {"content", Lines("k", 0, 90)}},
       "Error: LARGE_DIFF — 변경 크기 -210줄 (기존 300줄 → 새 90줄).\nEdit 또는 InsertAfter로 필요한 부분만 "
       "변경하세요.\n의도적인 대규모 변경이라면 args에 {\"force_large\":true}를 추가하세요."},
      {"new file of any size", "Write", {{"path", dir_ + "/new.txt"}, {"content", three_hundred}}, ""},
      {"a folder counts as new", "Write", {{"path", dir_}, {"content", three_hundred}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preflightCheck(c.tool, c.args, session_), c.refusal) << c.name;
  }
}

#ifndef _WIN32
// A FIFO in the file system is a POSIX thing; Windows' named pipes live outside it.
TEST_F(PreflightTest, WriteOverAPipeDoesNotBlock) {
  // A 400-line Write over a FIFO returning "" shows the pipe is treated like a new file; reading
  // it to compare lines would block, since opening a FIFO for reading waits for a writer.
  const std::string fifo = dir_ + "/pipe";
  // Owner-only permissions; the assertion stops the test if the FIFO cannot be made.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(preflightCheck("Write", Json{{"path", fifo}, {"content", Lines("x", 0, 400)}}, session_), "");
}
#endif

// A count of 6 passes and 7 (kMutationBudget) is refused, for each of the four mutating tools.
TEST_F(PreflightTest, MutationBudget) {
  const std::string budget =
      "Error: MUTATION_BUDGET_EXCEEDED — 이 태스크에서 이미 7회 상태 변경이 발생했습니다.\n지금까지의 변경을 검토하고 "
      "사용자에게 현재 상황을 보고하세요.\n추가 수정이 반드시 필요하다면 args에 {\"force_mutations\":true}를 "
      "추가하세요.";
  const Json edit{{"old_string", "a"}, {"new_string", "b"}};
  session_.MutationCount = 6;
  EXPECT_EQ(preflightCheck("Edit", edit, session_), "");
  session_.MutationCount = 7;
  // Write and the inserts get Edit's args here, yet the budget text is what comes back, so it wins
  // over whatever their own checks would say about those args.
  for (const char* tool : {"Edit", "Write", "InsertAfter", "InsertBefore"}) {
    EXPECT_EQ(preflightCheck(tool, edit, session_), budget) << tool;
  }
  // force_mutations lifts only the budget check.
  Json forced = edit;
  forced["force_mutations"] = true;
  EXPECT_EQ(preflightCheck("Edit", forced, session_), "");
  // Forced past the budget, the call still gets its own checks.
  forced["new_string"] = "";
  EXPECT_EQ(preflightCheck("Edit", forced, session_), kEditEmpty);
  // Without a session there is nothing to count.
  EXPECT_EQ(preflightCheck("Edit", edit, nullptr), "");
  EXPECT_EQ(preflightCheck("Bash", Json{{"command", "git reset --hard"}}, nullptr), "");
}

TEST_F(PreflightTest, DestructiveGitNeedsTheSafetySteps) {
  // Builds the expected refusal around the pattern that matched, which is a fixed prefix rather
  // than the whole command: "git reset --hard HEAD~1" reports "git reset --hard".
  auto refusal = [](const std::string& matched) {
    return "Error: DESTRUCTIVE_GIT_BLOCKED — \"" + matched +
           "\" 실행 전 안전 점검이 필요합니다.\n\n아래 순서로 먼저 실행하세요:\n  1. git status              ← 현재 변경 "
           "파일 목록 확인\n  2. git rev-parse HEAD      ← 현재 커밋 해시 기록\n  3. git stash push -m "
           "\"pre-op-backup\"  ← 작업 내용 보존\n\n위 3단계 완료 후 다시 시도하세요.";
  };
  auto bash = [](const std::string& command) { return Json{{"command", command}}; };

  EXPECT_EQ(preflightCheck("Bash", bash("git reset --hard HEAD~1"), session_), refusal("git reset --hard"));
  // "-fd" matches "git clean -f", and "--force-with-lease" matches "git push --force", because
  // both patterns are prefixes of those flags.
  EXPECT_EQ(preflightCheck("Bash", bash("git clean -fd"), session_), refusal("git clean -f"));
  EXPECT_EQ(preflightCheck("Bash", bash("git push --force-with-lease"), session_), refusal("git push --force"));
  // "git push -f" only matches when a space or tab follows it, and the reported text includes that
  // character.
  EXPECT_EQ(preflightCheck("Bash", bash("git push -f origin"), session_), refusal("git push -f "));
  EXPECT_EQ(preflightCheck("Bash", bash("git push -f\torigin"), session_), refusal("git push -f\t"));
  EXPECT_EQ(preflightCheck("Bash", bash("git push -f"), session_), "");  // nothing after the flag
  EXPECT_EQ(preflightCheck("Bash", bash("git status"), session_), "");

  // Once the safety steps are confirmed, the destructive command runs.
  session_.ConfirmGitPreCheck();
  EXPECT_EQ(preflightCheck("Bash", bash("git reset --hard"), session_), "");
  session_.ClearGitPreCheck();  // what a successful destructive run does
  EXPECT_EQ(preflightCheck("Bash", bash("git reset --hard"), session_), refusal("git reset --hard"));
}

TEST(LineSimilarity, Values) {
  // An old text with no non-blank lines has nothing to lose, so both empty and whitespace-only
  // inputs give 1.0.
  EXPECT_DOUBLE_EQ(calcLineSimilarity("", "anything"), 1.0);
  EXPECT_DOUBLE_EQ(calcLineSimilarity("  \n\n", "x"), 1.0);
  // The old text's distinct lines are {a, b, c, d}; after trimming spaces and "\r" the new text
  // keeps a and b, so 2/4 = 0.5.
  EXPECT_DOUBLE_EQ(calcLineSimilarity("a\nb\nc\nd", "  a\r\nb\nz"), 0.5);
  // Repeated new lines count each time, capped at 1.
  EXPECT_DOUBLE_EQ(calcLineSimilarity("a\nb", "a\na\na"), 1.0);
  // The old text's distinct lines are {a, b} and only a remains, so 1/2 = 0.5.
  EXPECT_DOUBLE_EQ(calcLineSimilarity("a\na\nb", "a"), 0.5);  // distinct old lines

  EXPECT_FALSE(looksLikeOpenTag("Button x=1"));
  // The text after the last '>' opens "<Button" again, so it counts as open even though an earlier
  // tag was closed.
  EXPECT_TRUE(looksLikeOpenTag("<Grid><Button"));
  EXPECT_TRUE(looksLikeOpenTag("<Button x=\"1\"> <Label a=\"b\""));
  EXPECT_FALSE(looksLikeOpenTag("<Button x=\"1\">"));
  EXPECT_FALSE(looksLikeOpenTag("<Button>"));
}

}  // namespace
}  // namespace tavrune::agent

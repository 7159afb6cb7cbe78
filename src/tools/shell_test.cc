/*
 * Checks the shell tool's pure helpers with table-driven cases: the PowerShell adaptation, the
 * invocation built for the current platform, the destructive-command patterns with the
 * confirmation question they lead to, and the line and byte caps on output. Each case prints its
 * input on failure, so a broken row names itself.
 */
#include "tools/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/strings.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/test_helpers.h"

namespace tavrune::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testhelp::Cmd;


// --- adaptation --------------------------------------------------------------------------

TEST(AdaptShellCommandTest, PrefixesAndTranslations) {
  // One row per input, with the exact adapted text expected back.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  powershell -NoProfile -Command Get-Date  ", "Get-Date"},
      {"POWERSHELL -noninteractive -c Get-Date", "Get-Date"},
      {"powershell -NoProfile -NonInteractive -Command powershell -c Get-Date", "Get-Date"},
      {"powershell", ""},
      {"ls", "Get-ChildItem"},
      {"ls -R", "Get-ChildItem -Recurse"},
      {"ls -1", "Get-ChildItem | Select-Object -ExpandProperty Name"},
      {"ls -la src", "Get-ChildItem \"src\" -Force"},
      {"LS -rad a b", "Get-ChildItem \"a\", \"b\" -Recurse -Force -Directory"},
      {"find . -name *.go", "Get-ChildItem \".\" -Recurse -Filter \"*.go\" | Select-Object -ExpandProperty FullName"},
      {"find -name x -name \"*.md\"",
       "Get-ChildItem \".\" -Recurse -Filter \"\"*.md\"\" | Select-Object -ExpandProperty FullName"},
      {"find src -type f -name a.txt",
       "Get-ChildItem \"src\" -Recurse -Filter \"a.txt\" | Select-Object -ExpandProperty FullName"},
      {"find .", "find ."},
      {"find", "find "},
      {"echo ls", "echo ls"},
      {"lsof -i", "lsof -i"},
  };
  // Only a leading ls or find with -name is rewritten, so words that just start with ls (lsof) or
  // merely contain it (echo ls) are untouched. Bare find comes back with the trailing space of its
  // empty rest. For repeated -name the last pattern wins and is wrapped in quotes again as
  // written.
  for (const auto& c : cases) EXPECT_EQ(adaptShellCommand(c.in), c.want) << c.in;
}

// On POSIX the default shell is bash and the command goes after -c byte for byte; on Windows the
// powershell prefix is stripped and ls -1 translated before -Command.
TEST(AdaptShellCommandTest, PosixShellRunsTheCommandAsWritten) {
#ifndef _WIN32
  ShellCommand inv = shellInvocation("ls -la src");
  EXPECT_EQ(inv.program, "bash");
  EXPECT_EQ(inv.args, (std::vector<std::string>{"-c", "ls -la src"}));
#else
  ShellCommand inv = shellInvocation("powershell -c ls -1");
  EXPECT_EQ(inv.program, "powershell.exe");
  EXPECT_EQ(inv.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                "Get-ChildItem | Select-Object -ExpandProperty Name"}));
#endif
}

// Matching ignores case and extra spaces. A push flag counts only right after push or one word
// later. -f must stand alone. Remove-Item needs -Recurse before -Force.
TEST(DestructiveCommandTest, Patterns) {
  struct Case {
    std::string cmd;
    bool want;
  } cases[] = {
      {"git reset --hard HEAD", true},
      {"GIT  Reset   --HARD", true},
      {"git reset --soft HEAD~1", false},
      {"git clean -fd", true},
      {"git clean -xdf", true},
      {"git clean -n", false},
      {"git push origin main --force", false},  // the flag must follow at most one word
      {"git push origin --force", true},
      {"git push --force-with-lease", true},
      {"git push -f", true},
      {"git push origin -f", true},
      {"git push origin -fx", false},
      {"rm -rf build", true},
      {"rm -r build", true},
      {"rm build", false},
      {"rm -rf -- build", false},
      {"farm -rf x", false},
      {"Remove-Item .\\out -Recurse -Force", true},
      {"Remove-Item .\\out -Force -Recurse", false},
      {"echo hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDestructiveCommand(c.cmd), c.want) << c.cmd;
}

// The question shows the command trimmed and indented four spaces, and a call without a command
// asks nothing.
TEST(DestructiveCommandTest, ConfirmationAsksWithTheCommandAsWritten) {
  auto ask = bashNeedsConfirm(Cmd("  git reset --hard HEAD"));
  ASSERT_TRUE(ask.has_value());
  EXPECT_THAT(ask->Question, StartsWith("[안전 게이트] Destructive 명령이 감지됩니다:\n\n    git reset --hard HEAD\n\n"));
  EXPECT_EQ(ask->Options, (std::vector<std::string>{"yes", "no"}));
  EXPECT_FALSE(bashNeedsConfirm(Cmd("git reset --soft HEAD~1")).has_value());
  EXPECT_FALSE(bashNeedsConfirm(Args::object()).has_value());
}

// 1500 lines exceed the cap, so only the first 1000 are kept, then an empty line and the notice.
TEST(TruncateBashOutputTest, LineLimit) {
  std::string text;
  for (int i = 1; i <= 1500; ++i) text += "line" + std::to_string(i) + (i < 1500 ? "\n" : "");
  std::string got = truncateBashOutput(text);
  EXPECT_THAT(got, StartsWith("line1\nline2\n"));
  EXPECT_THAT(got, HasSubstr("\nline1000\n\n[1500줄 중 1000줄만 표시됨. 더 구체적인 명령어를 사용하세요.]"));
  EXPECT_THAT(got, Not(HasSubstr("line1001")));
  // Exactly 1000 lines are left alone.
  std::string thousand(999, '\n');
  // 999 line ends separate 1000 empty lines, exactly at the cap.
  EXPECT_EQ(truncateBashOutput(thousand), thousand);
}

TEST(TruncateBashOutputTest, ByteLimit) {
  // The fixed end of the byte-limit notice, which follows the total size in bytes.
  const std::string notice_tail = "자를 초과하여 잘렸습니다. 더 구체적인 명령어를 사용하세요.]";
  // Cut at the last line end within the first 32000 bytes.
  std::string lines;
  while (lines.size() < 40000) lines += std::string(99, 'x') + "\n";
  std::string got = truncateBashOutput(lines);
  // Lines are 100 bytes, so the last line end within 32000 bytes is at index 31999; the kept 31999
  // bytes exclude it, and the notice reports the full 40000.
  std::size_t cut = lines.substr(0, 32000).rfind('\n');
  EXPECT_EQ(got, lines.substr(0, cut) + "\n\n[출력이 " + std::to_string(lines.size()) + notice_tail);

  // At most 32000 bytes: unchanged.
  std::string small(32000, 'y');
  EXPECT_EQ(truncateBashOutput(small), small);

  // No line end (or only the first byte): cut at the limit.
  std::string one_line = "\n" + std::string(40000, 'z');
  // A line end only at index 0 would keep nothing, so the cut falls at 32000 instead.
  EXPECT_EQ(truncateBashOutput(one_line), one_line.substr(0, 32000) + "\n\n[출력이 40001" + notice_tail);

  // Never inside a character: 3-byte Hangul across the limit.
  std::string hangul;
  while (hangul.size() < 33000) hangul += "가";
  got = truncateBashOutput(hangul);
  std::string kept = got.substr(0, got.find("\n\n[출력이"));
  // 11000 three-byte characters make 33000 bytes; 10666 whole characters fit in 31998 bytes, so
  // the cut backs off two bytes rather than split one.
  EXPECT_EQ(kept.size(), 31998u);
  EXPECT_EQ(kept, hangul.substr(0, 31998));
}

}  // namespace
}  // namespace tavrune::tools

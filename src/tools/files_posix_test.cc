/*
 * Exercises Read, Write and Edit through their handlers with a background context on POSIX, in
 * TempTree folders. Table tests pin the exact result texts and file bytes. Other tests use stat,
 * fork and signals to check how fsys::ReplaceFile replaces a file: a new inode with the old mode
 * kept, symlinks followed, no temporaries left after a kill, non-regular files refused, and the
 * old content surviving a failed write. The diff and indentation helpers are checked directly.
 */
#include "tools/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "tools/context_keys.h"
#include "tools/edit_text.h"
#include "tools/fsys.h"
#include "tools/test_tree.h"

namespace tavrune::tools {
namespace {

using testing::TempTree;

std::string Read(Args a) { return readFile(core::Background(), a); }
std::string Write(Args a) { return writeFile(core::Background(), a); }
std::string Edit(Args a) { return editFile(core::Background(), a); }

// The stat result is not checked; for a missing path the zeroed struct makes this return 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// --- Read ------------------------------------------------------------------------------

TEST(ReadToolTest, RangesHeadersAndErrors) {
  TempTree t;
  // No final newline, so Read counts exactly 5 lines here.
  std::string five = t.Write("five.txt", "l1\nl2\nl3\nl4\nl5");
  std::string nl = t.Write("nl.txt", "a\r\nb\n");
  std::string empty = t.Write("empty.txt", "");
  struct Case {
    const char* name;
    Args args;
    std::string want;
  };
  // The cases pin how intArg reads offsets: a float is truncated and a string falls back to the
  // default, which returns the whole file. System errors come back as "open"/"read" texts.
  const Case cases[] = {
      {"whole file", {{"path", five}}, "l1\nl2\nl3\nl4\nl5"},
      {"offset 1 is the whole file", {{"path", five}, {"offset", 1}}, "l1\nl2\nl3\nl4\nl5"},
      {"range", {{"path", five}, {"offset", 3}, {"limit", 2}}, "[Lines 3-4 of 5]\nl3\nl4"},
      {"offset 0 gives a header", {{"path", five}, {"offset", 0}}, "[Lines 1-5 of 5]\nl1\nl2\nl3\nl4\nl5"},
      {"limit past the end", {{"path", five}, {"offset", 4}, {"limit", 100}}, "[Lines 4-5 of 5]\nl4\nl5"},
      {"offset as a float is truncated", {{"path", five}, {"offset", 5.9}}, "[Lines 5-5 of 5]\nl5"},
      {"offset as a string is ignored", {{"path", five}, {"offset", "3"}}, "l1\nl2\nl3\nl4\nl5"},
      {"a final newline makes a last empty line", {{"path", nl}, {"offset", 2}}, "[Lines 2-3 of 3]\nb\n"},
      {"offset past the end", {{"path", five}, {"offset", 9}}, "Error: offset 9 is beyond the end of the file (5 lines)"},
      {"empty file", {{"path", empty}}, ""},
      {"missing path", Args::object(), "Error: path is required"},
      {"missing file", {{"path", t.Path("nope.txt")}}, "Error: open " + t.Path("nope.txt") + ": No such file or directory"},
      {"folder", {{"path", t.root()}}, "Error: read " + t.root() + ": Is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.args), c.want) << c.name;
}

TEST(ReadToolTest, AnchorSuggestionsForSourceFiles) {
  TempTree t;
  // Thanks to its final newline the text has 12 lines. Its three func and type lines match the Go
  // pattern.
  const std::string go = "package main\n\nfunc main() {\n}\n\nfunc helper(x int) int {\n\treturn x\n}\n\ntype Server struct {\n}\n";
  std::string path = t.Write("main.GO", go);
  EXPECT_EQ(Read(Args{{"path", path}, {"offset", 3}, {"limit", 1}}),
            "[Lines 3-3 of 12]\nfunc main() {\n\n[Suggested anchors for InsertAfter]\n"
            "  - func main() {\n  - func helper(x int) int {\n  - type Server struct {");
  // The same text in a plain text file gets none.
  EXPECT_EQ(Read(Args{{"path", t.Write("notes.txt", go)}}), go);

  // C#: modifiers, duplicates dropped, at most 20 entries, each cut to 100 bytes.
  std::string cs;
  // 30 distinct methods plus a duplicate of Method0: deduplication leaves 30 entries, and 20 are
  // listed under the header, 21 lines in all.
  for (int i = 0; i < 30; ++i) cs += "    public void Method" + std::to_string(i) + "() {}\n";
  cs += "    public void Method0() {}\n";
  std::string block = AnchorSuggestions("x.cs", cs);
  std::vector<std::string> lines = core::Split(block, "\n");
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[1], "  - public void Method0() {}");
  EXPECT_EQ(lines[20], "  - public void Method19() {}");
  // The dot here sits before the last slash, so the path has no extension and gets no anchors.
  EXPECT_EQ(AnchorSuggestions("dir.cs/readme", cs), "");
  // "def " plus 79 characters is matched by two Python patterns, yet it appears once, and at 83
  // bytes it is not cut.
  std::string long_line = "def " + std::string(79, 'x');
  EXPECT_EQ(AnchorSuggestions("a.py", long_line), "[Suggested anchors for InsertAfter]\n  - " + long_line);
}

// --- Write -----------------------------------------------------------------------------

TEST(WriteToolTest, ContentRepairs) {
  TempTree t;
  ::umask(022);
  std::string crlf = t.Write("win.txt", "old\r\nfile\r\n");
  struct Case {
    const char* name;
    std::string path;
    Args extra;
    std::string want_file;
    std::string want_result;
  };
  // Each case checks one content repair: JSON unescaping of one whole literal, CRLF kept from the
  // existing file, Base64 beating content, literal "\n" repaired in HTML, and non-ASCII paths.
  const Case cases[] = {
      {"new file in new folders", t.Path("a/b/new.txt"), {{"content", "x\ny"}}, "x\ny", "Created " + t.Path("a/b/new.txt") + " (2 lines)"},
      {"doubly quoted content", t.Path("q.txt"), {{"content", "\"line1\\nline2 \\\"q\\\" \\u00e9\""}}, "line1\nline2 \"q\" é", ""},
      {"two literals stay as they are", t.Path("data.csv"), {{"content", "\"a\",\"b\""}}, "\"a\",\"b\"", ""},
      {"a broken literal stays as it is", t.Path("bad.txt"), {{"content", "\"a\\qb\""}}, "\"a\\qb\"", ""},
      {"windows line endings are kept", crlf, {{"content", "x\ny\n"}}, "x\r\ny\r\n", "Created " + crlf + " (3 lines)"},
      {"base64", t.Path("b64.bin"), {{"content_base64", "aG\nkA"}, {"content", "ignored"}}, std::string("hi\0", 3), ""},
      {"missing content is an empty file", t.Path("empty.txt"), Args::object(), "", "Created " + t.Path("empty.txt") + " (1 lines)"},
      {"html pages are repaired", t.Path("page.HTML"), {{"content", "<p>a</p>\\n<p>b</p>"}}, "<p>a</p>\n<p>b</p>", ""},
      {"hangul", t.Path("한글.md"), {{"content", "# 제목\n본문"}}, "# 제목\n본문", ""},
  };
  for (const auto& c : cases) {
    Args args = c.extra;
    args["path"] = c.path;
    std::string result = Write(args);
    // An empty want_result means only the "Created " prefix is checked.
    if (!c.want_result.empty()) {
      EXPECT_EQ(result, c.want_result) << c.name;
    }
    EXPECT_TRUE(core::StartsWith(result, "Created ")) << c.name << ": " << result;
    std::ifstream in(c.path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.want_file) << c.name;
  }
  EXPECT_EQ(ModeOf(t.Path("a/b/new.txt")), 0644u);
  EXPECT_EQ(ModeOf(t.Path("a/b")), 0755u);
}

TEST(WriteToolTest, Errors) {
  TempTree t;
  t.Write("file", "x");
  EXPECT_EQ(Write(Args{{"content", "x"}}), "Error: path is required");
  // "$" is not in the alphabet, so the error points at byte 1; "abc" below is an incomplete
  // quantum, reported at its start, byte 0.
  EXPECT_EQ(Write(Args{{"path", t.Path("x")}, {"content_base64", "a$=="}}),
            "Error: content_base64 decode failed: illegal base64 data at input byte 1");
  EXPECT_EQ(Write(Args{{"path", t.Path("x")}, {"content_base64", "abc"}}),
            "Error: content_base64 decode failed: illegal base64 data at input byte 0");
  // The parent path is an existing file, so folder creation fails before anything is written.
  EXPECT_EQ(Write(Args{{"path", t.Path("file/child.txt")}, {"content", "x"}}),
            "Error: mkdir " + t.Path("file") + ": Not a directory");
  EXPECT_EQ(Write(Args{{"path", t.root()}, {"content", "x"}}), "Error: open " + t.root() + ": Is a directory");
  // With a working folder in the context, relative paths resolve under root, and one that leaves
  // it is refused without creating any file.
  auto sandbox = core::WithValue(core::Background(), cwdKeyType, t.root());
  EXPECT_EQ(writeFile(sandbox, Args{{"path", "../out.txt"}, {"content", "x"}}),
            "Error: path \"../out.txt\" escapes workspace");
  EXPECT_FALSE(std::filesystem::exists(t.root() + "/../out.txt"));
  EXPECT_EQ(writeFile(sandbox, Args{{"path", "in.txt"}, {"content", "x"}}),
            "Created " + t.Path("in.txt") + " (1 lines)");
}

TEST(WriteToolTest, ReplacesAtomicallyKeepingModeAndLinks) {
  TempTree t;
  std::string script = t.Write("run.sh", "#!/bin/sh\necho old\n");
  ::chmod(script.c_str(), 0750);
  struct stat before {};
  ::stat(script.c_str(), &before);
  EXPECT_EQ(Write(Args{{"path", script}, {"content", "#!/bin/sh\necho new\n"}}), "Created " + script + " (3 lines)");
  struct stat after {};
  ::stat(script.c_str(), &after);
  // A changed inode shows the new content arrived as a new file put in place of the old one.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not through a new file";
  EXPECT_EQ(ModeOf(script), 0750u);
  EXPECT_EQ(t.Read("run.sh"), "#!/bin/sh\necho new\n");

  // A tighter mode such as 0600 must survive the replacement too.
  std::string secret = t.Write("secret.env", "A=1");
  ::chmod(secret.c_str(), 0600);
  Write(Args{{"path", secret}, {"content", "A=2"}});
  EXPECT_EQ(ModeOf(secret), 0600u);

  // Writing through a symlink updates the target and keeps the link.
  t.Write("real/config.txt", "v1");
  // The link points at real/config.txt, so the write must land in the target while the link itself
  // stays a link.
  t.Symlink(t.Path("real/config.txt"), "config.txt");
  Write(Args{{"path", t.Path("config.txt")}, {"content", "v2"}});
  EXPECT_TRUE(std::filesystem::is_symlink(t.Path("config.txt")));
  EXPECT_EQ(t.Read("real/config.txt"), "v2");

  // No temporary files are left behind.
  std::vector<std::string> names;
  // The listing proves that the three replacements above left no temporary file in the folder.
  for (const auto& e : std::filesystem::directory_iterator(t.root())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.txt", "real", "run.sh", "secret.env"}));
}

TEST(WriteToolTest, StaleTemporariesOfKilledWritesAreRemoved) {
  TempTree t;
  std::string file = t.Write("notes.md", "old\n");
  // What a write killed half-way left behind with named temporary files.
  t.Write("notes.md.tmp.0123456789abcdef", std::string(4096, 'x'));
  t.Write("other.txt.tmp.fedcba9876543210", "recent: another write may own it");
  std::string old_other = t.Write("old.txt.tmp.00000000000000aa", "stale");
  auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(old_other, long_ago);
  t.Write("keep.tmp.notours", "a user's file");

  EXPECT_EQ(Write(Args{{"path", file}, {"content", "new\n"}}), "Created " + file + " (2 lines)");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(t.root())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.tmp.notours", "notes.md", "other.txt.tmp.fedcba9876543210"}));

  // Edit cleans up the same way.
  t.Write("notes.md.tmp.aaaaaaaaaaaaaaaa", "left over");
  // rfind with position 0 tests only whether the result starts with "Edited ".
  EXPECT_EQ(Edit(Args{{"path", file}, {"old_string", "new"}, {"new_string", "newer"}}).rfind("Edited ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(t.Path("notes.md.tmp.aaaaaaaaaaaaaaaa")));
  EXPECT_EQ(t.Read("notes.md"), "newer\n");
}

// Writers killed at random moments while replacing a file leave the folder as it was: the
// old or the new file, and no temporary file beside it.
TEST(WriteToolTest, KilledWriterLeavesNoTemporaryFile) {
  TempTree t;
  const std::string file = t.Write("big.bin", "old");
  // 16 MiB makes each replacement take long enough for a kill to land in the middle of one.
  const std::string data(16u << 20, 'x');
  // A fixed seed makes the kill moments repeat from run to run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child replaces the file in a loop until it is killed; it never leaves this loop on its
      // own.
      for (;;) (void)fsys::ReplaceFile(file, data);
    }
    // The parent busy-waits between 1 and about 21 ms before sending SIGKILL.
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(1000 + rng() % 20000);
    while (std::chrono::steady_clock::now() < kill_at) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t.root())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"big.bin"}) << "round " << round;
    const auto size = std::filesystem::file_size(file);
    // The file is either the old 3 bytes or the full new data, never a partial write.
    EXPECT_TRUE(size == 3 || size == data.size()) << size;
  }
}

TEST(WriteToolTest, PipesAndDevicesAreNotReplaced) {
  TempTree t;
  std::string fifo = t.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The FIFO is refused with an error instead of being replaced, and it is still a FIFO
  // afterwards.
  EXPECT_EQ(Write(Args{{"path", fifo}, {"content", "x"}}), "Error: write " + fifo + ": not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(WriteToolTest, FailingWriteLeavesTheOldContent) {
  TempTree t;
  ::chmod(t.root().c_str(), 0755);
  std::string dir = t.Mkdir("locked");
  std::string file = t.Write("locked/data.txt", "precious");
  // Root writes into read-only folders, so the write runs in a child as nobody, which
  // owns the file (an in-place write would succeed) but cannot create files beside it.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  ::chmod(dir.c_str(), 0555);
  // The pipe carries the child's result text back to the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // If the ids cannot be dropped, the child exits with status 2, which fails the assertion
    // below.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string result = writeFile(core::Background(), Args{{"path", file}, {"content", "clobbered"}});
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Through an unnamed file (Linux) or a named temporary one: either way the folder refuses.
  EXPECT_TRUE(core::StartsWith(result, "Error: open " + dir + "/data.txt: ") ||
              core::StartsWith(result, "Error: create tmp: open " + dir + "/data.txt.tmp."))
      << result;
  EXPECT_TRUE(core::EndsWith(result, ": Permission denied")) << result;
  // The refused write left the original content in place.
  EXPECT_EQ(t.Read("locked/data.txt"), "precious");
}

TEST(WriteToolTest, AutoVersionKeepsTheOldFile) {
  TempTree t;
  std::string path = t.Write("report.txt", "v1");
  auto ctx = core::WithValue(core::Background(), autoVersionKey, true);
  // Each versioned write takes the next free name, v2 and then v3, while report.txt keeps "v1".
  EXPECT_EQ(writeFile(ctx, Args{{"path", path}, {"content", "v2"}}), "Created " + t.Path("report_v2.txt") + " (1 lines)");
  EXPECT_EQ(writeFile(ctx, Args{{"path", path}, {"content", "v3"}}), "Created " + t.Path("report_v3.txt") + " (1 lines)");
  // A path that does not exist yet is written under its own name.
  EXPECT_EQ(writeFile(ctx, Args{{"path", t.Path("new.txt")}, {"content", "n"}}), "Created " + t.Path("new.txt") + " (1 lines)");
  EXPECT_EQ(t.Read("report.txt"), "v1");
  EXPECT_EQ(t.Read("report_v3.txt"), "v3");
}

// --- Edit ------------------------------------------------------------------------------

TEST(EditToolTest, Replacements) {
  struct Case {
    const char* name;
    std::string file;
    Args args;
    std::string want_file;
    std::string want_head;  // the result's first line
  };
  const Case cases[] = {
      {"exact", "a\nb\nc\n", {{"old_string", "b"}, {"new_string", "B"}}, "a\nB\nc\n", ": 1 replacement(s), -1 +1 lines"},
      {"replace_all", "x=1\nx=1\n", {{"old_string", "x=1"}, {"new_string", "x=2"}, {"replace_all", true}}, "x=2\nx=2\n",
       ": all 2 replacement(s), -2 +2 lines"},
      {"replace_all with one match says 1", "x\n", {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}}, "y\n",
       ": 1 replacement(s), -1 +1 lines"},
      {"wrong indentation takes the file's",
       "def f():\n    if x:\n        go()\n    return\n",
       {{"old_string", "if x:\n    go()"}, {"new_string", "if y:\n    stop()\n    go()"}},
       "def f():\n    if y:\n        stop()\n        go()\n    return\n", ": 1 replacement(s), -1 +2 lines"},
      {"typographic quotes in old_string", "say(\"hi\")\n", {{"old_string", "say(“hi”)"}, {"new_string", "say(‘yo’)"}},
       "say('yo')\n", ": 1 replacement(s), -1 +1 lines"},
      {"quotes outside the change stay", "// “quoted” comment\nv = 1\n", {{"old_string", "v = 1"}, {"new_string", "v = 2"}},
       "// “quoted” comment\nv = 2\n", ": 1 replacement(s), -1 +1 lines"},
      {"windows line endings", "a\r\nb\r\nc\r\n", {{"old_string", "a\nb"}, {"new_string", "a\nx\ny"}},
       "a\r\nx\r\ny\r\nc\r\n", ": 1 replacement(s), -1 +2 lines"},
      {"mixed line endings outside the change stay", "a\r\nb\nc\r\n", {{"old_string", "c"}, {"new_string", "C"}},
       "a\r\nb\nC\r\n", ": 1 replacement(s), -1 +1 lines"},
      {"hangul", "첫째\n둘째\n", {{"old_string", "둘째"}, {"new_string", "셋째"}}, "첫째\n셋째\n", ": 1 replacement(s), -1 +1 lines"},
      {"no final newline, deletion", "keep\ndrop", {{"old_string", "\ndrop"}}, "keep", ": 1 replacement(s), -1 +0 lines"},
      {"flexible block is edited where it matched, not at an earlier look-alike",
       "call(    a();\n    b();\n);\n    a();\n    b();\n", {{"old_string", "a();\n  b();"}, {"new_string", "z();"}},
       "call(    a();\n    b();\n);\n    z();\n", ": 1 replacement(s), -2 +1 lines"},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string path = t.Write("f.txt", c.file);
    Args args = c.args;
    args["path"] = path;
    std::string result = Edit(args);
    EXPECT_EQ(result.substr(0, result.find('\n')), "Edited " + path + c.want_head) << c.name << "\n" << result;
    EXPECT_EQ(t.Read("f.txt"), c.want_file) << c.name;
  }
}

TEST(EditToolTest, FailuresLeaveTheFileUntouched) {
  TempTree t;
  // The typographic quotes in the file must survive every failed call untouched.
  const std::string body = "dup\ndup\n  keep “this”\n";
  std::string path = t.Write("f.txt", body);
  struct Case {
    Args args;
    std::string want;
  };
  // In the not-found case the hint trims the leading spaces and the trailing tab, shows the
  // newline as "↵" and then quotes the text.
  const Case cases[] = {
      {{{"path", path}, {"old_string", "dup"}, {"new_string", "x"}},
       "Error: 2 matches found for old_string in " + path +
           "\n\nHint:\n  - Include more surrounding lines to make it unique\n  - Or use replace_all=true to replace all 2 "
           "occurrences"},
      {{{"path", path}, {"old_string", "  missing\n\"line\"\t"}, {"new_string", "x"}},
       "Error: old_string not found in " + path +
           "\n\nHint:\n  - Check indentation and whitespace exactly\n  - Searched for: \"missing↵\\\"line\\\"\"\n  - Use "
           "Read to verify the exact content first"},
      {{{"path", path}, {"new_string", "x"}}, "Error: path and old_string are required"},
      {{{"old_string", "x"}}, "Error: path and old_string are required"},
      {{{"path", t.Path("none.txt")}, {"old_string", "x"}}, "Error: file not found: " + t.Path("none.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(Edit(c.args), c.want);
  // After every failed call above, the file still holds its original bytes.
  EXPECT_EQ(t.Read("f.txt"), body);
}

TEST(EditToolTest, LongDiffIsCutAfterSixtyLines) {
  TempTree t;
  std::string body;
  for (int i = 1; i <= 100; ++i) body += "line " + std::to_string(i) + "\n";
  std::string path = t.Write("long.txt", body);
  std::string result = Edit(Args{{"path", path}, {"old_string", "line 80\n"}, {"new_string", "LINE 80\n"}});
  std::vector<std::string> lines = core::Split(result, "\n");
  EXPECT_EQ(lines[0], "Edited " + path + ": 1 replacement(s), -1 +1 lines");
  // One summary line, one blank line, 60 diff lines and the "more lines" note.
  ASSERT_EQ(lines.size(), 2u + 60u + 1u);
  EXPECT_EQ(lines[2], "--- a/" + path);
  // The sixtieth diff line is the 58th context line, after the two headers.
  EXPECT_EQ(lines[61], " line 58");
  // 103 diff lines: 2 headers, 79 same, -1, +1, 20 same and the last empty line.
  EXPECT_EQ(lines[62], "... (44 more lines)");
}

TEST(UnifiedDiffTest, LineWalk) {
  EXPECT_EQ(unifiedDiff("p", "a\nb\nc", "a\nB\nc"), "--- a/p\n+++ b/p\n a\n-b\n+B\n c\n");
  // Not minimal: the look-ahead needs a line after the current old one.
  EXPECT_EQ(unifiedDiff("p", "a\nc", "a\nb1\nb2\nc"), "--- a/p\n+++ b/p\n a\n-c\n+b1\n+b2\n+c\n");
  EXPECT_EQ(unifiedDiff("p", "a\nc\nd", "a\nb1\nb2\nc\nd"), "--- a/p\n+++ b/p\n a\n-c\n+b1\n+b2\n+c\n d\n");
  EXPECT_EQ(unifiedDiff("p", "x", "y"), "--- a/p\n+++ b/p\n-x\n+y\n");
  // The old "1" differs from "7", and no look-ahead is possible because b has only one line; so
  // "-1 +7" is emitted and the remaining old lines drain as removals.
  EXPECT_EQ(unifiedDiff("p", "1\n2\n3\n4\n5\n6\n7", "7"), "--- a/p\n+++ b/p\n-1\n+7\n-2\n-3\n-4\n-5\n-6\n-7\n");
  // "----x" and "+++y" start like file headers and are not counted; only "-z" and "+w" are.
  DiffSummary s = SummarizeDiff("--- a/p\n+++ b/p\n----x\n+++y\n-z\n+w\n");
  EXPECT_EQ(s.removed, 1);
  EXPECT_EQ(s.added, 1);
}

TEST(AlignIndentTest, Table) {
  // The second case has equal indents and comes back unchanged; the third strips all indentation,
  // because the block has none.
  EXPECT_EQ(alignIndentToMatch("\t\tfoo();", "bar();\n  baz();\n\nqux();"), "\t\tbar();\n\t\t  baz();\n\n\t\tqux();");
  EXPECT_EQ(alignIndentToMatch("  a", "  b\n    c"), "  b\n    c");
  EXPECT_EQ(alignIndentToMatch("a", "    b\n  c"), "b\nc");
}

}  // namespace
}  // namespace tavrune::tools

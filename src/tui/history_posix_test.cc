/*
 * Tests history encoding, the credential check and the history file on POSIX, where stat can check
 * the file's permission bits.
 */
#include "tui/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tavrune::tui {
namespace {

namespace fs = std::filesystem;

TEST(HistoryEntries, EncodeAndDecodeLineBreaks) {
  EXPECT_EQ(encodeHistoryEntry("한 줄"), "한 줄");
  // A "\r\n" pair and a lone "\n" each become one mark.
  EXPECT_EQ(encodeHistoryEntry("a\r\nb\nc"), "a↵b↵c");
  EXPECT_EQ(decodeHistoryEntry("a↵b↵c"), "a\nb\nc");
  EXPECT_EQ(decodeHistoryEntry(encodeHistoryEntry("첫째\n\n둘째")), "첫째\n\n둘째");
}

TEST(HistoryEntries, CredentialsAreRecognised) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"QUILLPAD_AGENT_CONNECTION\nurl: https://x\ntoken: abc", true},
      {"\n  ACME_AGENT_CAPABILITY  \n{}", true},
      {"QUILLPAD_AGENT_CONNECTION↵token: abc", true},  // as stored, breaks encoded
      {"X_AGENT_CONNECTION", true},                     // not valid, still never kept
      {"pontiq://connect?pipe=p&token=t 요약해줘", true},
      {"이 링크 PONTIQ://connect?token=t 좀 봐", true},
      {"/connect pontiq://x", true},
      {"/mcp add box http://127.0.0.1:3100/mcp --header \"Authorization: Bearer t\"", true},
      {"/mcp list", false},
      {"quillpad_agent_connection 설명해줘", false},
      {"README 요약해줘", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HoldsCredentials(text), want) << text;
}

TEST(HistoryFile, AtomicPrivateAndFiltered) {
  // The process id keeps parallel runs apart. The "sub" folder does not exist yet, so the write
  // must create it.
  auto dir = fs::temp_directory_path() / ("tvr-history-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string path = (dir / "sub" / "repl_history").string();
  ASSERT_TRUE(WriteHistoryFile(path, {"one", "a↵b"}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // A file written by hand: a secret, repeats, a CRLF line and a too-long line.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    // The repeated "a↵b" follows an identical line and is dropped, and the secret is filtered.
    // "two" loses its '\r', and the line one byte over 1 MiB is skipped.
    out << "a↵b\n" << "QUILLPAD_AGENT_CONNECTION↵token: t\n" << "two\r\n" << std::string((1 << 20) + 1, 'x') << "\n"
        << "three\n";
  }
  auto got = ReadHistoryFile(path, 1000);
  EXPECT_EQ(got, (std::deque<std::string>{"one", "a↵b", "two", "three"}));
  // With max 2 only the two newest entries survive.
  EXPECT_EQ(ReadHistoryFile(path, 2), (std::deque<std::string>{"two", "three"}));
  EXPECT_TRUE(ReadHistoryFile((dir / "missing").string(), 1000).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrune::tui

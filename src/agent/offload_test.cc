/*
 * Tests the result caps, the offload of large results into files, the streaming OffloadSink and
 * the SHA-1 helper. CapTest reads and changes the process-wide cap, so it restores it after each
 * test. OffloadTest works in a TempWorkspace whose project folder holds the ".tavrune/task-output"
 * folder that Dir() names. The Grep dispatcher test runs real searches through dispatchCalls with
 * both the whole-text offload and the streaming sink set. It then checks that the streamed file
 * and pointer match what maybeOffloadResult gives for the whole output.
 */
#include "agent/offload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/dispatch.h"
#include "agent/temp_workspace.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/test_env.h"
#include "testing/regex_matchers.h"
#include "tools/context_keys.h"
#include "tools/registry.h"
#include "tools/search.h"

namespace tavrune::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using tavrune::testing::FullyMatches;
using ::testing::Not;
using ::testing::StartsWith;

using testsupport::ReadAll;

#ifndef _WIN32
// Only the permission bits are returned; if stat fails, st stays zero-initialized and the result
// is 0, which fails the 0700/0600 expectations.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

// Distinct bytes at every position, so head and tail cuts can be checked exactly.
std::string Numbered(std::size_t n) {
  std::string s;
  // For n = 5 the loop builds "0,1,2," and resize cuts it to "0,1,2", so any window of the text
  // can be located by its content.
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

class CapTest : public ::testing::Test {
 protected:
  // SetResultCap changes state shared by every later capResult call, so each test ends by
  // restoring the 8000/4000/2000 default with 0.
  void TearDown() override { SetResultCap(0); }
};

TEST_F(CapTest, GeneralCapKeepsHeadAndTail) {
  const std::string text = Numbered(9000);
  EXPECT_EQ(capResult(Numbered(8000)), Numbered(8000));
  // 9000 bytes against the default cap: the head is bytes 0..4000, the tail starts at 9000 - 2000
  // = 7000, and the 3000 bytes between are dropped.
  const std::string want = "[TRUNCATED: original=9000 chars, shown=6000 chars (head 4000 + tail 2000) — additional "
                           "retrieval required]\n" +
                           text.substr(0, 4000) + "\n...(중간 3000 chars 생략)...\n" + text.substr(7000);
  EXPECT_EQ(capResult(text), want);
  EXPECT_EQ(capResultForTool("Bash", text), want);

  // 12000 gives head 12000 * 2 / 3 = 8000 and tail 4000, so the 9000-byte text now passes whole.
  SetResultCap(12000);
  EXPECT_EQ(CurrentResultCap().head, 8000);
  EXPECT_EQ(CurrentResultCap().tail, 4000);
  EXPECT_EQ(capResult(text), text);
  // 13001 bytes: the tail starts at 13001 - 4000 = 9001, leaving 1001 bytes dropped after the
  // 8000-byte head.
  const std::string big = Numbered(13001);
  EXPECT_EQ(capResult(big), "[TRUNCATED: original=13001 chars, shown=12000 chars (head 8000 + tail 4000) — additional "
                            "retrieval required]\n" +
                                big.substr(0, 8000) + "\n...(중간 1001 chars 생략)...\n" + big.substr(9001));
  SetResultCap(100);  // 100 * 2 / 3 = 66, tail 34
  EXPECT_EQ(CurrentResultCap().head, 66);
  EXPECT_EQ(CurrentResultCap().tail, 34);
}

TEST_F(CapTest, PerToolCaps) {
  // GitDiff has its own 16000 cap, inclusive; at 17000 it keeps a 10000-byte head and the tail
  // from 13000, and its middle marker carries no byte count.
  EXPECT_EQ(capResultForTool("GitDiff", Numbered(15000)), Numbered(15000));
  EXPECT_EQ(capResultForTool("GitDiff", Numbered(16000)), Numbered(16000));
  const std::string diff = Numbered(17000);
  EXPECT_EQ(capResultForTool("GitDiff", diff),
            "[TRUNCATED: original=17000 chars, shown=14000 chars — additional retrieval required]\n" +
                diff.substr(0, 10000) + "\n...(중간 생략)...\n" + diff.substr(13000));

  struct Case {
    std::string tool;
    std::size_t cap;
    std::string notice;
  };
  // These document tools keep only the first cap bytes, with no tail, and put a tool-specific hint
  // into the notice.
  const Case cases[] = {
      {"mcp__quillpad-box-1__box_get_as_markdown", 24000, "더 뒤의 블록을 찾으려면 find_in_document를 사용하세요."},
      {"mcp__quillpad-box-1__read_document_outline", 16000,
       "잘린 블록은 find_in_document(query={type:\"structural\"})로 보완하세요."},
      {"mcp__quillpad-box-1__get_blocks", 16000, "잘린 블록은 block_ids를 나눠 재호출하세요."},
  };
  for (const auto& c : cases) {
    // Exactly at the cap the text is unchanged; five bytes over, it is cut.
    EXPECT_EQ(capResultForTool(c.tool, Numbered(c.cap)), Numbered(c.cap)) << c.tool;
    const std::string text = Numbered(c.cap + 5);
    EXPECT_EQ(capResultForTool(c.tool, text), core::Sprintf("[TRUNCATED: original=%zu chars, shown=%zu chars — ",
                                                            c.cap + 5, c.cap) +
                                                  c.notice + "]\n" + text.substr(0, c.cap))
        << c.tool;
  }
  // Other MCP tools get the general cap.
  EXPECT_THAT(capResultForTool("mcp__x__get_blocks_v2", Numbered(9000)), StartsWith("[TRUNCATED: original=9000"));
}

TEST_F(CapTest, GrepKeepsHeadersAndMatchingLines) {
  std::string out;
  int matches = 0;
  // Each file gives a "## " header, five indented context lines, five "> " matching lines and a
  // blank line; building goes on until the output passes 60000 bytes.
  for (int file = 0; out.size() < 60000; ++file) {
    out += "## src/file" + std::to_string(file) + ".cc\n";
    for (int i = 0; i < 5; ++i) {
      out += "  " + std::to_string(i) + "- context line that the cap drops\n";
      out += "> " + std::to_string(i) + ": matching line with the pattern\n";
      ++matches;
    }
    out += "\n";
  }
  ASSERT_GT(out.size(), 60000u);
  const std::string capped = capResultForTool("Grep", out);

  const std::string notice_prefix = "\n[매치 ";
  // The count notice is appended after the kept lines, so rfind finds it and everything before it
  // is the kept part.
  std::size_t notice = capped.rfind(notice_prefix);
  ASSERT_NE(notice, std::string::npos);
  const std::string kept = capped.substr(0, notice);
  EXPECT_LE(kept.size(), kGrepCap);
  EXPECT_THAT(kept, Not(HasSubstr("context line")));
  // Every file header is followed by its first matching line, each header once.
  EXPECT_THAT(kept, StartsWith("## src/file0.cc\n> 0: matching line with the pattern\n> 1: "));
  // The walk stops at the first line that does not fit; that line is counted.
  int kept_matches = 0;
  for (const auto& line : core::Split(kept, "\n")) kept_matches += core::StartsWith(line, "> ");
  EXPECT_EQ(capped.substr(notice),
            core::Sprintf("\n[매치 %d건 중 일부만 표시됨. 컨텍스트는 Read로 확인하세요.]", kept_matches + 1));
  // The reported count stops where the walk stopped; it is not the total of all matches.
  EXPECT_LT(kept_matches + 1, matches);

  // Output without matching lines (count or file-list modes) gets the general cap.
  std::string files;
  while (files.size() < 20000) files += "src/some/long/path/name.cc\n";
  // Over 20000 bytes of file-list lines with no "> " line, so the general 8000-byte cap applies
  // instead of the grep walk.
  EXPECT_THAT(capGrep(files), StartsWith("[TRUNCATED: original="));
  EXPECT_EQ(capGrep("> short\n"), "> short\n");
}

class OffloadTest : public ::testing::Test {
 protected:
  TempWorkspace ws_;
  // Resolved through fs::canonical so it compares equal to the parent_path() of the paths
  // saveOffload and the sink return.
  fs::path Dir() const { return fs::canonical(ws_.project()) / ".tavrune" / "task-output"; }
};

// Only Name and MaxResultChars are set; a limit of 0 means the tool's results are never offloaded.
tools::ToolDef ToolWithLimit(const std::string& name, std::int64_t limit) {
  tools::ToolDef def;
  def.Name = name;
  def.MaxResultChars = limit;
  return def;
}

TEST_F(OffloadTest, LargeResultIsSavedAndReplacedByANotice) {
  const std::string result = Numbered(40000);
  // 40000 bytes is above Read's 32768 limit, so the result goes to a file and a pointer comes
  // back.
  const std::string notice = maybeOffloadResult(ToolWithLimit("Read", 32768), result);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(Dir())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const fs::path file = files[0];
  EXPECT_THAT(core::PathText(file.filename()), FullyMatches("Read-[0-9a-f]{8}\\.txt"));
  EXPECT_EQ(ReadAll(file), result);
#ifndef _WIN32
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
#endif

  EXPECT_EQ(notice, "[Tool result offloaded — 40000 chars saved to " + core::PathText(file) + "]\n\nFirst 200 chars:\n" +
                        result.substr(0, 200) + "\n\n[Use Read with path=" + core::Quote(core::PathText(file)) +
                        " and offset/limit to inspect specific regions.]");
  EXPECT_EQ(capResultForTool("Read", notice), notice);  // the notice itself is under the cap

  // At or below the limit, or without a limit, nothing is saved.
  EXPECT_EQ(maybeOffloadResult(ToolWithLimit("Read", 32768), Numbered(32768)), Numbered(32768));
  EXPECT_EQ(maybeOffloadResult(ToolWithLimit("Edit", 0), result), result);
  // The two calls above created nothing; only the first file is still there.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
}

TEST_F(OffloadTest, NamesNeverCollideAndStayInTheFolder) {
  // The same tool at the same instant: the second save must not replace the first.
  const auto now = std::chrono::system_clock::now();
  auto first = saveOffload("Bash", "first", now);
  auto second = saveOffload("Bash", "second", now);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(ReadAll(*first), "first");
  EXPECT_EQ(ReadAll(*second), "second");

  // Parallel saves all land in their own files.
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of paths, so no lock is needed; all 16 share one time
  // stamp, and 16 distinct paths show that names stay unique.
  std::vector<std::string> paths(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { paths[i] = saveOffload("Grep", "result " + std::to_string(i), now).value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ReadAll(paths[i]), "result " + std::to_string(i));

  // Tool names from MCP servers cannot steer the file out of the folder.
  for (const std::string tool : {"mcp__evil__../../outside", "mcp__x__/etc/passwd", "..", "a\\b:c"}) {
    auto path = saveOffload(tool, "x");
    ASSERT_TRUE(path.ok()) << tool;
    EXPECT_EQ(core::U8Path(*path).parent_path(), Dir()) << tool;
  }
  // '/' becomes '_' while '.' is kept, so ".." survives only as part of a name with no separator
  // in it.
  EXPECT_EQ(OffloadFileStem("mcp__evil__../../outside"), "mcp__evil__.._.._outside");
  EXPECT_FALSE(fs::exists(ws_.project() / "outside-"));
}

TEST_F(OffloadTest, SaveFailureKeepsTheFullResult) {
  // ".tavrune" is a file, so the folder cannot be made.
  std::ofstream(ws_.project() / ".tavrune") << "not a folder";
  const std::string result = Numbered(40000);
  EXPECT_FALSE(saveOffload("Read", result).ok());
  EXPECT_EQ(maybeOffloadResult(ToolWithLimit("Read", 32768), result), result);
}

TEST_F(OffloadTest, LinkedFolderIsRefused) {
  fs::create_directories(ws_.project() / ".tavrune");
  fs::create_directories(ws_.root() / "elsewhere");
  // MakeLinkOrWhyNot returns a reason when a link cannot be made here; the test then skips instead
  // of failing.
  if (auto why = testsupport::MakeLinkOrWhyNot(ws_.root() / "elsewhere", ws_.project() / ".tavrune" / "task-output")) {
    GTEST_SKIP() << *why;
  }
  EXPECT_FALSE(saveOffload("Read", "x").ok());
  // Saving through the linked folder is refused, and nothing lands in the link's target.
  EXPECT_TRUE(fs::is_empty(ws_.root() / "elsewhere"));
}

// The one file in the offload folder named by a pointer text, or "" when the text is no
// pointer.
std::string PointerPath(const std::string& text) {
  const std::string lead = " chars saved to ";
  if (!core::StartsWith(text, "[Tool result offloaded — ")) return "";
  std::size_t from = text.find(lead);
  std::size_t to = text.find("]\n\nFirst ");
  if (from == std::string::npos || to == std::string::npos) return "";
  // For "[Tool result offloaded — 40000 chars saved to /p/x.txt]\n\nFirst …" this returns
  // "/p/x.txt".
  return text.substr(from + lead.size(), to - from - lead.size());
}

TEST_F(OffloadTest, GrepThroughTheDispatcherStreamsWhatWouldBeOffloaded) {
  // A tree whose results in most modes are well above Grep's 32768 bytes.
  const fs::path tree = ws_.project() / "tree";
  // 8 × 120 = 960 files; every fourth holds no needle, and the rest hold two needle lines with
  // trailing white space.
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 120; ++f) {
      fs::create_directories(tree / ("dir" + std::to_string(d)));
      std::ofstream(tree / ("dir" + std::to_string(d)) / ("a-file-with-a-longer-name-" + std::to_string(100 + f) + ".txt"))
          << (f % 4 == 0 ? "nothing here\n" : "before\nneedle one  \nmiddle\n\nneedle two\t\nafter \n");
    }
  }
  tools::ToolDef grep;
  grep.Name = "Grep";
  grep.handler = tools::grepTool;
  grep.ReadOnly = true;
  grep.ConcurrencySafe = true;
  grep.MaxResultChars = 32768;
  // The registry travels in the context so that dispatchCalls can find the Grep tool by name.
  auto registry = std::make_shared<tools::Registry>();
  registry->Add(grep);
  const core::Ctx ctx = core::WithValue(core::Background(), tools::registryKeyType, registry);
  DispatchOptions opts;
  // Both hooks are set: the sink streams the result, and the check at 424 shows the ordinary
  // offload left the streamed pointer as it was.
  opts.offload = maybeOffloadResult;
  opts.resultSink = MakeOffloadSink;
  Session session;

  const std::string path = core::PathText(tree);
  struct Case {
    const char* name;
    Json args;
    bool offloaded;
  };
  const Case cases[] = {
      {"content with context", {{"pattern", "needle"}, {"path", path}, {"context", 1}, {"head_limit", 0}}, true},
      {"content, trailing white space", {{"pattern", "needle t"}, {"path", path}, {"A", 1}, {"head_limit", 0}}, true},
      {"count", {{"pattern", "needle"}, {"path", path}, {"output_mode", "count"}, {"head_limit", 0}}, true},
      {"files_with_matches", {{"pattern", "needle"}, {"path", path}, {"output_mode", "files_with_matches"}, {"head_limit", 0}}, true},
      {"offset", {{"pattern", "needle"}, {"path", path}, {"offset", 17}, {"head_limit", 0}}, true},
      {"head_limit with its notice", {{"pattern", "needle"}, {"path", path}, {"head_limit", 400}}, true},
      {"small", {{"pattern", "needle"}, {"path", path}, {"head_limit", 3}}, false},
      {"no match", {{"pattern", "haystack"}, {"path", path}}, false},
      {"error", {{"pattern", "(needle"}, {"path", path}}, false},
  };
  int files = 0;
  for (const auto& c : cases) {
    // The reference output comes from calling grepFiles directly, without the dispatcher.
    const std::string whole = tools::grepFiles(core::Background(), c.args);
    auto results = dispatchCalls(ctx, session, {{"Grep", c.args}}, nullptr, opts);
    ASSERT_EQ(results.size(), 1u) << c.name;
    const std::string& got = results[0].Result;
    // The offloaded flag in each case must agree with whether the whole output is above 32768
    // bytes.
    EXPECT_EQ(whole.size() > 32768, c.offloaded) << c.name;
    if (!c.offloaded) {
      // Below the limit no file is made, and the dispatched result is the grep output unchanged.
      EXPECT_EQ(got, whole) << c.name;
      continue;
    }
    ++files;
    const std::string file = PointerPath(got);
    ASSERT_FALSE(file.empty()) << c.name << ": " << got.substr(0, 300);
    EXPECT_EQ(core::U8Path(file).parent_path(), Dir()) << c.name;
    EXPECT_THAT(core::PathText(core::U8Path(file).filename()), FullyMatches("Grep-[0-9a-f]{8}\\.txt"));
    // The streamed pieces, written one after another, must give exactly the whole output.
    EXPECT_EQ(ReadAll(file), whole) << c.name;
#ifndef _WIN32
    EXPECT_EQ(ModeOf(file), 0600u) << c.name;
#endif
    // The same pointer the offload of the whole text gives, and the dispatcher's own
    // offload left it alone.
    const std::string reference = maybeOffloadResult(grep, whole);
    const std::string reference_file = PointerPath(reference);
    ASSERT_FALSE(reference_file.empty());
    std::string want = reference;
    // The path stands in the pointer as it is and quoted (backslashes doubled on Windows).
    for (const auto& [from, to] : {std::pair{core::Quote(reference_file), core::Quote(file)}, std::pair{reference_file, file}}) {
      // Searching resumes past the inserted text, so a replacement that contains the searched text
      // is not matched again.
      for (std::size_t at = 0; (at = want.find(from, at)) != std::string::npos; at += to.size()) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(got, want) << c.name;
    fs::remove(reference_file);
  }
  // One file per offloaded result, nothing else left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), files);
}

TEST_F(OffloadTest, OffloadSinkResetsAndFallsBack) {
  const std::string big = Numbered(40000);
  {
    // A result replaced late (an error after output) leaves no file behind.
    OffloadSink sink("Grep", 32768);
    // 30000 bytes is under 32768 and stays in memory; the second piece passes the limit and opens
    // the offload file, as the count of 1 shows.
    sink.Append(big.substr(0, 30000));
    sink.Append(big.substr(30000));
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
    sink.Reset();
    sink.Append("Error: context canceled");
    // After Reset the sink starts over, and the short text comes back as it is.
    EXPECT_EQ(sink.Finish(), std::optional<std::string>("Error: context canceled"));
    EXPECT_TRUE(fs::is_empty(Dir()));
  }
  {
    // Abandoned unfinished: removed as well.
    OffloadSink sink("Grep", 32768);
    // Destroyed without Finish after passing the limit; the destructor removes the unfinished
    // file.
    sink.Append(big);
  }
  EXPECT_TRUE(fs::is_empty(Dir()));
  // When no file can be made the result is answered whole, as maybeOffloadResult does.
  fs::remove_all(ws_.project() / ".tavrune");
  // With ".tavrune" a plain file, no offload folder can be made, so the sink keeps all 40 pieces
  // of 1000 bytes in memory.
  std::ofstream(ws_.project() / ".tavrune") << "not a folder";
  OffloadSink sink("Grep", 32768);
  for (std::size_t at = 0; at < big.size(); at += 1000) sink.Append(big.substr(at, 1000));
  EXPECT_EQ(sink.Finish(), std::optional<std::string>(big));
  // A tool with limit 0 gets no sink at all.
  EXPECT_EQ(MakeOffloadSink(ToolWithLimit("Edit", 0)), nullptr);
}

TEST(Sha1Test, KnownDigests) {
  // Turns the 20 raw digest bytes into lowercase hex for comparison.
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += core::Sprintf("%02x", c);
    return out;
  };
  EXPECT_EQ(hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes runs the digest through many 64-byte blocks, not just the final padded one.
  EXPECT_EQ(hex(Sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

}  // namespace
}  // namespace tavrune::agent

// The line matcher against Python's difflib (the reference implementation of this kind of
// matcher) on generated pairs and on consecutive versions of files from this repository's
// history. Needs Debian's python3 (scripts/setup installs it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/strings.h"
#include "platform/process.h"
#include "platform/test_env.h"
#include "render/diff.h"

namespace tavrune::render {
namespace {

namespace fs = std::filesystem;

// The interpreter path is fixed, and both tests skip rather than fail when it is absent.
constexpr const char* kPython = "/usr/bin/python3";

// For every "<name> <context>" line of the manifest: the grouped operations of difflib's
// SequenceMatcher (automatic junk heuristic on) as one JSON line.
constexpr const char* kDifflibScript = R"(
import difflib, json, os, sys
d = sys.argv[1]
out = open(os.path.join(d, "expected.jsonl"), "w")
for entry in open(os.path.join(d, "manifest")):
    name, n = entry.split()
    a = open(os.path.join(d, name + ".a"), "rb").read()
    b = open(os.path.join(d, name + ".b"), "rb").read()
    a = a.split(b"\n") if a else []
    b = b.split(b"\n") if b else []
    groups = list(difflib.SequenceMatcher(None, a, b).get_grouped_opcodes(int(n)))
    out.write(json.dumps([[[op[0][0], op[1], op[2], op[3], op[4]] for op in g] for g in groups]) + "\n")
)";

// One test case: the two texts, the context given to ComputePatch (0 stands for 3 on the difflib
// side), and a label printed with every failed assertion.
struct Pair {
  std::string a, b;
  int context;
  std::string origin;
};

// Joins `lines` random vocabulary entries with "\n". The trailing newline is added only when there
// is at least one line, so zero lines always give an empty text whatever the flag says.
std::string randomText(std::mt19937& rng, const std::vector<std::string>& vocab, int lines, bool trailingNewline) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    if (i > 0) s += "\n";
    s += vocab[rng() % vocab.size()];
  }
  if (trailingNewline && lines > 0) s += "\n";
  return s;
}

// A copy of `text`'s lines with random deletions, insertions and changes.
std::string edit(std::mt19937& rng, const std::string& text, const std::vector<std::string>& vocab, int edits) {
  // Each edit picks a position in [0, size]. That position is valid for an insertion, but deletion
  // and change skip it, so some edits do nothing.
  auto lines = core::Split(text, "\n");
  for (int e = 0; e < edits; ++e) {
    std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    // The draw chooses the operation with equal odds: 0 deletes, 1 inserts a vocabulary line and 2
    // overwrites a line.
    switch (rng() % 3) {
      case 0:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      case 1:
        lines.insert(lines.begin() + static_cast<long>(at), vocab[rng() % vocab.size()]);
        break;
      default:
        if (at < lines.size()) lines[at] = vocab[rng() % vocab.size()];
    }
  }
  // The join leaves no final newline; callers add one themselves when they want it.
  return core::Join(lines, "\n");
}

// The fixed seed gives the same sequence on every run, so a failing label such as "generated 17"
// can be reproduced. After five fixed edge cases, k % 5 cycles the context through 1, 2, 3, 5, 0
// and k % 4 picks the shape: 3 is large with frequent lines, 2 uses a tiny vocabulary, 1 pairs two
// unrelated texts and 0 edits the first text.
std::vector<Pair> generatedPairs() {
  std::mt19937 rng(20261215);
  std::vector<Pair> pairs;
  const int contexts[] = {1, 2, 3, 5, 0};
  std::vector<std::string> small = {"a", "b", "c", "", "}", "{"};
  std::vector<std::string> wide;
  for (int i = 0; i < 400; ++i) wide.push_back("line " + std::to_string(i));
  pairs.push_back({"", "", 3, "empty"});
  pairs.push_back({"", "a\nb\n", 3, "empty old"});
  pairs.push_back({"a\nb\n", "", 3, "empty new"});
  pairs.push_back({"a\nb", "a\nb\n", 3, "newline added"});
  pairs.push_back({"\n", "\n\n", 2, "blank lines"});
  for (int k = 0; k < 1100; ++k) {
    int context = contexts[k % 5];
    std::string a, b;
    if (k % 4 == 3) {
      // Over 200 lines with a few very frequent lines: the junk heuristic applies.
      std::vector<std::string> vocab = wide;
      // Adds 300 entries alternating "" and "}" to 400 distinct lines, so each of the two takes
      // about 150 of 700 draws. A 200-line text then holds roughly 43 of each.
      for (int r = 0; r < 300; ++r) vocab.push_back(r % 2 ? "}" : "");
      // Gives n in [200, 449], which keeps every old text at 200 lines or more.
      int n = 200 + static_cast<int>(rng() % 250);
      a = randomText(rng, vocab, n, rng() % 2);
      b = edit(rng, a, vocab, 1 + static_cast<int>(rng() % 30));
      // Half the time b gets a final newline, which adds an empty last element on the new side
      // only.
      if (rng() % 2) b += "\n";
    } else if (k % 4 == 2) {
      // Few distinct lines, many repeats.
      a = randomText(rng, small, static_cast<int>(rng() % 40), rng() % 2);
      b = edit(rng, a, small, static_cast<int>(rng() % 12));
    } else {
      std::vector<std::string> vocab(wide.begin(), wide.begin() + 60);
      a = randomText(rng, vocab, static_cast<int>(rng() % 120), rng() % 2);
      b = k % 4 == 1 ? randomText(rng, vocab, static_cast<int>(rng() % 120), rng() % 2)
                     : edit(rng, a, vocab, static_cast<int>(rng() % 10));
    }
    pairs.push_back({a, b, context, "generated " + std::to_string(k)});
  }
  return pairs;
}

// Runs git inside the source tree. A failed launch or a nonzero status gives "", which callers
// read as no commits, no files or an absent version.
std::string git(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", TVR_SOURCE_DIR};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = platform::Run(core::Background(), spec);
  if (!r.ok() || !r->status.ok()) return "";
  return r->out;
}

// Consecutive versions of the source files changed by the last commits of this repository.
std::vector<Pair> historyPairs() {
  std::vector<Pair> pairs;
  // Up to 40 non-merge commit hashes, newest first. Each is paired with the next, older, hash in
  // the list, and collection stops at 80 pairs.
  auto commits = core::Split(core::TrimSpace(git({"log", "--format=%H", "--max-count=40", "--no-merges"})), "\n");
  for (std::size_t c = 0; c + 1 < commits.size() && pairs.size() < 80; ++c) {
    const std::string& after = commits[c];
    const std::string& before = commits[c + 1];
    if (after.empty() || before.empty()) continue;
    // Only files modified between the two commits are listed, so both versions should exist. At
    // most three files per commit pair are used.
    auto files = core::Split(core::TrimSpace(git({"diff", "--name-only", "--diff-filter=M", before, after, "--",
                                                  "*.cc", "*.h", "*.md"})),
                             "\n");
    for (std::size_t f = 0; f < files.size() && f < 3; ++f) {
      if (files[f].empty()) continue;
      std::string a = git({"show", before + ":" + files[f]});
      std::string b = git({"show", after + ":" + files[f]});
      // A file can be empty in one version; the pair is dropped only when both versions read as
      // empty.
      if (a.empty() && b.empty()) continue;
      pairs.push_back({a, b, 3, files[f] + " at " + after.substr(0, 10)});
    }
  }
  return pairs;
}

void compareWithDifflib(const std::vector<Pair>& pairs) {
  // Writes every pair as two binary files plus one manifest line, runs the script once for all
  // pairs, then reads the JSON lines back in the same order. The inner block closes the streams so
  // the files are complete before Python opens them.
  std::string dir = testsupport::MakeTempDir("tvr-difflib");
  {
    std::ofstream manifest(fs::path(dir) / "manifest");
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      std::string name = std::to_string(i);
      std::ofstream(fs::path(dir) / (name + ".a"), std::ios::binary) << pairs[i].a;
      std::ofstream(fs::path(dir) / (name + ".b"), std::ios::binary) << pairs[i].b;
      // Context 0 is written as 3 so difflib gets the value ComputePatch should use. ComputePatch
      // itself still receives the raw 0, which exercises its own default.
      manifest << name << " " << (pairs[i].context > 0 ? pairs[i].context : 3) << "\n";
    }
    std::ofstream(fs::path(dir) / "compare_difflib.py") << kDifflibScript;
  }
  platform::ProcessSpec spec;
  spec.program = kPython;
  spec.args = {(fs::path(dir) / "compare_difflib.py").string(), dir};
  auto run = platform::Run(core::Background(), spec);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(run->status.ok()) << run->err;
  std::ifstream expected(fs::path(dir) / "expected.jsonl");
  std::string line;
  std::size_t i = 0, compared = 0;
  for (; std::getline(expected, line) && i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    auto want = nlohmann::json::parse(line);
    int n = p.context > 0 ? p.context : 3;
    // Mirrors the script's `split(b"\n") if a else []`. For example, "a\nb\n" gives ["a", "b", ""]
    // and "" gives no lines.
    auto groups = GroupedOpcodes(splitLinesKeepTrailingBlank(p.a), splitLinesKeepTrailingBlank(p.b), n);
    nlohmann::json got = nlohmann::json::array();
    for (const auto& g : groups) {
      nlohmann::json jg = nlohmann::json::array();
      for (const auto& op : g) {
        // One-letter tags match the script's op[0][0], the first letter of difflib's equal,
        // delete, insert and replace.
        const char* tag = op.tag == 'e' ? "e" : op.tag == 'd' ? "d" : op.tag == 'i' ? "i" : "r";
        jg.push_back({tag, op.i1, op.i2, op.j1, op.j2});
      }
      got.push_back(jg);
    }
    ASSERT_EQ(got, want) << p.origin;
    // The hunks carry the same ranges and one line per old and new line of each group.
    auto hunks = ComputePatch(p.a, p.b, p.context);
    ASSERT_EQ(hunks.size(), want.size()) << p.origin;
    for (std::size_t h = 0; h < hunks.size(); ++h) {
      const auto& g = want[h];
      int i1 = g.front()[1], i2 = g.back()[2], j1 = g.front()[3], j2 = g.back()[4];
      EXPECT_EQ(hunks[h].OldStart, i1 + 1) << p.origin;
      EXPECT_EQ(hunks[h].OldLines, i2 - i1) << p.origin;
      EXPECT_EQ(hunks[h].NewStart, j1 + 1) << p.origin;
      EXPECT_EQ(hunks[h].NewLines, j2 - j1) << p.origin;
      // Every line that is not '+' belongs to the old text and every line that is not '-' to the
      // new one, so context lines count on both sides.
      int oldSeen = 0, newSeen = 0;
      for (const auto& l : hunks[h].Lines) {
        if (l.Kind != '+') ++oldSeen;
        if (l.Kind != '-') ++newSeen;
      }
      EXPECT_EQ(oldSeen, i2 - i1) << p.origin;
      EXPECT_EQ(newSeen, j2 - j1) << p.origin;
    }
    ++compared;
  }
  // Catches script output that has fewer lines than there are pairs.
  EXPECT_EQ(compared, pairs.size());
  testsupport::RemoveTempDir(dir);
}

TEST(DiffDifflib, GeneratedPairsMatch) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  auto pairs = generatedPairs();
  // Five fixed cases plus 1100 generated ones give 1105 pairs.
  ASSERT_GE(pairs.size(), 1000u);
  compareWithDifflib(pairs);
}

TEST(DiffDifflib, RepositoryHistoryMatches) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  auto pairs = historyPairs();
  // The history test skips when git yields no usable pairs.
  if (pairs.empty()) GTEST_SKIP() << "no git history at " << TVR_SOURCE_DIR;
  compareWithDifflib(pairs);
}

}  // namespace
}  // namespace tavrune::render

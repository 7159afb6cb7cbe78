#include "tools/walker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tools/test_tree.h"

namespace tavrune::tools {
namespace {

namespace fs = std::filesystem;

struct NameItem : WalkItem {
  std::string name;
};

// The walk order written out by hand: names sorted in each folder, a folder's content
// where its name sorts, skipped folders left out.
void ReferenceOrder(const std::string& dir, const std::string& shown, std::vector<std::string>& out) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::string child = shown + "/" + name;
    if (e.is_directory() && !e.is_symlink()) {
      if (name != "skipme") ReferenceOrder(e.path().string(), child, out);
    } else {
      out.push_back(child);
    }
  }
}

// A tree with wide folders (several work batches), deep chains, names that sort
// around "/" ("a", "a.txt", "a-b") and Hangul names.
void BuildTree(const testing::TempTree& t) {
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 40; ++f) t.Write("wide" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x");
  }
  std::string deep = "deep";
  for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i % 3);
  t.Write(deep + "/leaf.txt", "x");
  t.Write("a/inner.txt", "x");
  t.Write("a.txt", "x");
  t.Write("a-b", "x");
  t.Write("한글/파일.txt", "x");
  t.Write("skipme/hidden.txt", "x");
  t.Write("z/skipme/hidden.txt", "x");
  t.Mkdir("empty/inner");
}

TEST(WalkTest, ResultsArriveInWalkOrderWhateverTheThreadCount) {
  testing::TempTree t;
  BuildTree(t);
  std::vector<std::string> want;
  ReferenceOrder(t.root(), t.root(), want);
  ASSERT_GT(want.size(), 480u);

  for (int threads : {1, 2, 3, 8}) {
    for (bool with_work : {false, true}) {
      std::vector<std::string> got;
      std::atomic<int> worked{0};
      WalkSpec spec;
      spec.root = t.root();
      spec.threads = threads;
      spec.skip_dir = [](std::string_view name) { return name == "skipme"; };
      if (with_work) {
        spec.work = [&](int worker, const WalkFile& f) -> std::unique_ptr<WalkItem> {
          EXPECT_LT(worker, WalkSlots(threads));
          ++worked;
          auto item = std::make_unique<NameItem>();
          item->name = std::string(f.name);
          return item;
        };
      }
      spec.sink = [&](const std::string& path, std::unique_ptr<WalkItem> item) {
        if (with_work) {
          EXPECT_EQ(fs::path(path).filename().string(), static_cast<NameItem*>(item.get())->name);
        } else {
          EXPECT_EQ(item, nullptr);
        }
        got.push_back(path);
        return true;
      };
      Walk(core::Background(), spec);
      EXPECT_EQ(got, want) << "threads=" << threads << " work=" << with_work;
      if (with_work) {
        EXPECT_EQ(worked.load(), static_cast<int>(want.size()));
      }
    }
  }
}

TEST(WalkTest, SinkStopsTheWalkEarly) {
  testing::TempTree t;
  BuildTree(t);
  std::vector<std::string> want;
  ReferenceOrder(t.root(), t.root(), want);
  for (int threads : {1, 4}) {
    std::vector<std::string> got;
    WalkSpec spec;
    spec.root = t.root();
    spec.threads = threads;
    spec.work = [](int, const WalkFile&) { return std::make_unique<NameItem>(); };
    spec.sink = [&](const std::string& path, std::unique_ptr<WalkItem>) {
      got.push_back(path);
      return got.size() < 7;
    };
    spec.skip_dir = [](std::string_view name) { return name == "skipme"; };
    Walk(core::Background(), spec);
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + 7));
  }
}

// An item that counts how many of its kind are alive.
struct CountedItem : WalkItem {
  explicit CountedItem(std::atomic<int>& live) : live_(live) { ++live_; }
  ~CountedItem() override { --live_; }
  std::atomic<int>& live_;
};

TEST(WalkTest, StaysBoundedlyAheadOfASlowSink) {
  testing::TempTree t;
  constexpr int kFiles = 2000;
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < kFiles / 20; ++f) t.Write("d" + std::to_string(100 + d) + "/f" + std::to_string(100 + f), "x");
  }
  std::atomic<int> live{0};
  std::atomic<int> max_live{0};
  WalkSpec spec;
  spec.root = t.root();
  spec.threads = 2;
  spec.ahead_bytes = 1000;  // ten items
  spec.work = [&](int, const WalkFile&) -> std::unique_ptr<WalkItem> {
    auto item = std::make_unique<CountedItem>(live);
    item->bytes = 100;
    int now = live.load();
    int seen = max_live.load();
    while (now > seen && !max_live.compare_exchange_weak(seen, now)) {
    }
    return item;
  };
  int got = 0;
  spec.sink = [&](const std::string&, std::unique_ptr<WalkItem>) {
    if (got < 3) {
      // Give the workers every chance to run ahead: unbounded, they would finish the
      // whole tree while the sink holds its first items.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (live.load() < kFiles && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    ++got;
    return true;
  };
  Walk(core::Background(), spec);
  EXPECT_EQ(got, kFiles);
  // Ten items fit under the limit; tasks that were already running when it was passed
  // finish (at most 16 files each, on two workers and the calling thread), and the
  // calling thread may start the one task it waits for.
  EXPECT_LE(max_live.load(), 10 + 4 * 16 + 4);
  EXPECT_EQ(live.load(), 0);
}

TEST(WalkTest, RootForms) {
  testing::TempTree t;
  t.Write("proj/src/a.go", "x");
  t.Write("proj/build/out.go", "x");
  t.Symlink(t.Path("proj"), "link");
  auto collect = [](const std::string& root, bool filter) {
    std::vector<std::string> got;
    WalkSpec spec;
    spec.root = root;
    spec.skip_dir = [](std::string_view name) { return name == "build"; };
    if (filter) {
      spec.accept_file = [](std::string_view name, std::string_view rel_dir) {
        return name == "a.go" && (rel_dir == "" || rel_dir == "src");
      };
    }
    spec.sink = [&](const std::string& path, std::unique_ptr<WalkItem>) {
      got.push_back(path);
      return true;
    };
    Walk(core::Background(), spec);
    return got;
  };
  // Paths are joined from the cleaned root; a file root is reported as given.
  EXPECT_EQ(collect(t.root() + "/proj/./", false), std::vector<std::string>{t.root() + "/proj/src/a.go"});
  EXPECT_EQ(collect(t.root() + "/proj//src/a.go", false), std::vector<std::string>{t.root() + "/proj//src/a.go"});
  EXPECT_EQ(collect(t.root() + "/proj/src/a.go", true), std::vector<std::string>{t.root() + "/proj/src/a.go"});
  EXPECT_EQ(collect(t.root() + "/proj", true), std::vector<std::string>{t.root() + "/proj/src/a.go"});
  // A skipped name is skipped as the root too; a missing root gives nothing.
  EXPECT_TRUE(collect(t.root() + "/proj/build", false).empty());
  EXPECT_TRUE(collect(t.root() + "/missing", false).empty());
  // A root that is a link to a folder is followed.
  EXPECT_EQ(collect(t.root() + "/link", false), std::vector<std::string>{t.root() + "/link/src/a.go"});
  // Relative roots: "." gives paths without a leading "./".
  testing::ScopedCwd cwd(t.Path("proj"));
  EXPECT_EQ(collect(".", false), std::vector<std::string>{"src/a.go"});
  EXPECT_EQ(collect("./src/", false), std::vector<std::string>{"src/a.go"});
}

TEST(WalkTest, SymlinkLoopsAreNotFollowed) {
  testing::TempTree t;
  t.Write("a/file.txt", "x");
  t.Symlink("..", "a/up");             // a loop back to the root
  t.Symlink("self", "a/self");         // a link to itself
  t.Symlink(t.root(), "a/abs");        // an absolute loop
  std::vector<std::string> got;
  WalkSpec spec;
  spec.root = t.root();
  spec.threads = 2;
  spec.sink = [&](const std::string& path, std::unique_ptr<WalkItem>) {
    got.push_back(path.substr(t.root().size() + 1));
    return true;
  };
  Walk(core::Background(), spec);
  // Links are reported like files, never entered.
  EXPECT_EQ(got, (std::vector<std::string>{"a/abs", "a/file.txt", "a/self", "a/up"}));
}

TEST(WalkTest, CancelledContextEndsTheWalk) {
  testing::TempTree t;
  BuildTree(t);
  auto cancel = core::WithCancel(core::Background());
  int seen = 0;
  WalkSpec spec;
  spec.root = t.root();
  spec.threads = 2;
  spec.work = [](int, const WalkFile&) { return std::make_unique<NameItem>(); };
  spec.sink = [&](const std::string&, std::unique_ptr<WalkItem>) {
    if (++seen == 3) cancel.cancel();
    return true;
  };
  Walk(cancel.ctx, spec);
  EXPECT_GE(seen, 3);
  EXPECT_LT(seen, 100);
}

}  // namespace
}  // namespace tavrune::tools

#include "tools/walker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/glob_match.h"

namespace tavrune::tools {

namespace {

// Files handed to one task at most; small enough to spread a big folder over the
// workers, big enough to keep the stack quiet.
constexpr std::uint32_t kBatch = 16;

enum : std::uint8_t { kPending = 0, kDoneSilent = 1, kDoneReport = 2 };

struct Node;

struct Entry {
  std::string name;
  fsys::EntryType type = fsys::EntryType::kUnknown;
  std::unique_ptr<Node> dir;       // folders
  std::unique_ptr<WalkItem> item;  // files: what the work produced
  std::atomic<std::uint8_t> state{kPending};
};

struct Node {
  std::string path;  // joined, cleaned
  std::string rel;   // relative to the root, "/"-separated ("" for the root)
  std::unique_ptr<Entry[]> entries;
  std::uint32_t count = 0;
  std::atomic<bool> listed{false};
};

struct Task {
  Node* node = nullptr;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool list = false;
};

std::string JoinChild(const std::string& parent, std::string_view name) {
  if (parent == ".") return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out = parent;
  if (out.empty() || out.back() != fsys::kSeparator) out += fsys::kSeparator;
  out += name;
  return out;
}

std::string JoinRel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out = rel;
  out += '/';
  out += name;
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == fsys::kSeparator) path.remove_suffix(1);
  auto cut = path.find_last_of(fsys::kSeparator);
  return cut == std::string_view::npos || path.size() == 1 ? path : path.substr(cut + 1);
}

int WorkerCount(int requested) {
  if (requested > 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw, 1u, 64u));
}

class ParallelWalk {
 public:
  ParallelWalk(const core::Ctx& ctx, const WalkSpec& spec) : ctx_(ctx), spec_(spec) {
    workers_ = WorkerCount(spec.threads);
    want_rel_ = static_cast<bool>(spec.accept_file);
  }

  ~ParallelWalk() { StopAndJoin(); }

  void Run(const std::string& root_path) {
    root_ = std::make_unique<Node>();
    root_->path = root_path;
    done_hook_ = ctx_->OnDone([this] { RequestStop(); });
    // The root is listed here; threads start only when there is more to do than that.
    ListNode(root_.get(), workers_);
    {
      std::lock_guard lock(mu_);
      if (outstanding_ > 0) {
        for (int i = 0; i < workers_; ++i) threads_.emplace_back([this, i] { WorkerLoop(i); });
      }
    }
    Consume();
    StopAndJoin();
  }

 private:
  // --- workers ---------------------------------------------------------------------

  void WorkerLoop(int index) {
    while (true) {
      Task task;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [this] { return stop_ || !stack_.empty() || outstanding_ == 0; });
        if (stop_ || stack_.empty()) return;
        task = stack_.back();
        stack_.pop_back();
      }
      RunTask(task, index);
      Complete();
    }
  }

  bool TryPop(Task* task) {
    std::lock_guard lock(mu_);
    if (stop_ || stack_.empty()) return false;
    *task = stack_.back();
    stack_.pop_back();
    return true;
  }

  void Complete() {
    std::lock_guard lock(mu_);
    if (--outstanding_ == 0) work_cv_.notify_all();
    if (consumer_waiting_) consumer_cv_.notify_one();
  }

  void RunTask(const Task& task, int index) {
    if (task.list) {
      ListNode(task.node, index);
    } else {
      ProcessFiles(task.node, task.begin, task.end, index);
    }
  }

  // Lists the folder, queues its subfolders and later file batches, marks it listed and
  // then works through its first batch of files itself.
  void ListNode(Node* node, int index) {
    std::vector<fsys::DirEntry> raw;
    if (!stop_.load(std::memory_order_relaxed)) fsys::ListDir(node->path, raw);
    std::vector<fsys::DirEntry> kept;
    kept.reserve(raw.size());
    for (auto& e : raw) {
      if (e.type == fsys::EntryType::kDir) {
        if (spec_.skip_dir && spec_.skip_dir(e.name)) continue;
      } else if (spec_.accept_file && !spec_.accept_file(e.name, node->rel)) {
        continue;
      }
      kept.push_back(std::move(e));
    }
    std::sort(kept.begin(), kept.end(),
              [](const fsys::DirEntry& a, const fsys::DirEntry& b) { return a.name < b.name; });

    const auto n = static_cast<std::uint32_t>(kept.size());
    node->entries = std::make_unique<Entry[]>(n);
    node->count = n;
    for (std::uint32_t i = 0; i < n; ++i) {
      Entry& entry = node->entries[i];
      entry.name = std::move(kept[i].name);
      entry.type = kept[i].type;
      if (entry.type == fsys::EntryType::kDir) {
        entry.dir = std::make_unique<Node>();
        entry.dir->path = JoinChild(node->path, entry.name);
        if (want_rel_) entry.dir->rel = JoinRel(node->rel, entry.name);
      } else if (!spec_.work) {
        entry.state.store(kDoneReport, std::memory_order_relaxed);
      }
    }

    // Tasks go on the stack last-first, so that the first entry is taken first.
    std::vector<Task> tasks;
    Task first_batch;
    bool have_first = false;
    {
      std::uint32_t i = 0;
      while (i < n) {
        Entry& entry = node->entries[i];
        if (entry.dir) {
          tasks.push_back(Task{entry.dir.get(), 0, 0, true});
          ++i;
          continue;
        }
        if (!spec_.work) {
          ++i;
          continue;
        }
        std::uint32_t end = i;
        while (end < n && !node->entries[end].dir && end - i < kBatch) ++end;
        Task batch{node, i, end, false};
        if (!have_first) {
          first_batch = batch;
          have_first = true;
        } else {
          tasks.push_back(batch);
        }
        i = end;
      }
    }
    {
      std::lock_guard lock(mu_);
      outstanding_ += tasks.size();
      for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) stack_.push_back(*it);
      if (!tasks.empty()) work_cv_.notify_all();
    }
    node->listed.store(true, std::memory_order_release);
    if (have_first) ProcessFiles(node, first_batch.begin, first_batch.end, index);
    // Nothing may touch the node after this point: the consumer may free it.
  }

  void ProcessFiles(Node* node, std::uint32_t begin, std::uint32_t end, int index) {
    std::string path;
    for (std::uint32_t i = begin; i < end; ++i) {
      Entry& entry = node->entries[i];
      std::uint8_t state = kDoneSilent;
      if (!stop_.load(std::memory_order_relaxed)) {
        path = JoinChild(node->path, entry.name);
        WalkFile file{path, entry.name, entry.type};
        entry.item = spec_.work(index, file);
        if (entry.item) state = kDoneReport;
      }
      entry.state.store(state, std::memory_order_release);
    }
  }

  // --- the calling thread ----------------------------------------------------------

  template <class Ready>
  bool WaitFor(Ready ready) {
    while (!ready()) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      Task task;
      if (TryPop(&task)) {
        RunTask(task, workers_);
        Complete();
        continue;
      }
      std::unique_lock lock(mu_);
      consumer_waiting_ = true;
      consumer_cv_.wait(lock, [&] { return ready() || stop_ || !stack_.empty(); });
      consumer_waiting_ = false;
    }
    return true;
  }

  void Consume() {
    struct Frame {
      Node* node;
      std::uint32_t next;
    };
    std::vector<Frame> frames{{root_.get(), 0}};
    while (!frames.empty()) {
      if (stop_.load(std::memory_order_relaxed)) return;
      Frame& top = frames.back();
      Node* node = top.node;
      if (!WaitFor([node] { return node->listed.load(std::memory_order_acquire); })) return;
      if (top.next >= node->count) {
        // Every task of this folder and below has finished: release the subtree.
        node->entries.reset();
        node->count = 0;
        frames.pop_back();
        continue;
      }
      Entry& entry = node->entries[top.next++];
      if (entry.dir) {
        frames.push_back(Frame{entry.dir.get(), 0});
        continue;
      }
      if (!WaitFor([&entry] { return entry.state.load(std::memory_order_acquire) != kPending; })) return;
      if (entry.state.load(std::memory_order_acquire) != kDoneReport) continue;
      if (!spec_.sink(JoinChild(node->path, entry.name), std::move(entry.item))) {
        RequestStop();
        return;
      }
    }
  }

  void RequestStop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    work_cv_.notify_all();
    consumer_cv_.notify_all();
  }

  void StopAndJoin() {
    RequestStop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    done_hook_.Reset();
  }

  core::Ctx ctx_;
  const WalkSpec& spec_;
  int workers_ = 1;
  bool want_rel_ = false;
  std::unique_ptr<Node> root_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable consumer_cv_;
  std::vector<Task> stack_;
  std::size_t outstanding_ = 0;  // queued or running tasks
  bool consumer_waiting_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  core::DoneHook done_hook_;
};

}  // namespace

int WalkSlots(int threads) { return WorkerCount(threads) + 1; }

void Walk(const core::Ctx& ctx, const WalkSpec& spec) {
  if (ctx->Done()) return;
  auto type = fsys::LstatType(spec.root);
  if (!type) return;
  if (*type == fsys::EntryType::kSymlink) {
    // A root given as a link is what the caller asked for: follow it.
    auto target = fsys::StatType(spec.root);
    if (target && *target == fsys::EntryType::kDir) type = target;
  }
  const std::string clean = CleanPath(spec.root);
  if (*type != fsys::EntryType::kDir) {
    // A single file: the walk visits just that file, under the name it was given.
    std::string_view name = BaseName(clean);
    if (spec.accept_file && !spec.accept_file(name, "")) return;
    std::unique_ptr<WalkItem> item;
    if (spec.work) {
      WalkFile file{spec.root, name, *type};
      item = spec.work(WorkerCount(spec.threads), file);
      if (!item) return;
    }
    spec.sink(spec.root, std::move(item));
    return;
  }
  if (spec.skip_dir && spec.skip_dir(BaseName(clean))) return;
  ParallelWalk walk(ctx, spec);
  walk.Run(clean);
}

}  // namespace tavrune::tools

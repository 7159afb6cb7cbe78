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

// The index that stands for a folder's listing in ParallelWalk::WaitFor.
constexpr std::uint32_t kListing = UINT32_MAX;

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
    want_rel_ = static_cast<bool>(spec.accept_file) && spec.accept_uses_rel;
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
        while (true) {
          if (stop_) return;
          if (PickLocked(&task)) break;
          if (outstanding_ == 0) return;
          work_cv_.wait(lock);
        }
      }
      RunTask(task, index);
      Complete();
    }
  }

  // Whether the consumer waits for what this task does.
  bool Needed(const Task& task) const {
    if (task.node != need_node_) return false;
    if (need_index_ == kListing) return task.list;
    return !task.list && need_index_ >= task.begin && need_index_ < task.end;
  }

  // The task to run next, or stack_.size() for none: the top of the stack, or, while the
  // finished items waiting for the consumer hold too much, only the one it waits for.
  std::size_t FindLocked() const {
    if (stack_.empty()) return 0;
    if (held_.load(std::memory_order_relaxed) <= spec_.ahead_bytes) return stack_.size() - 1;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (Needed(stack_[i])) return i;
    }
    return stack_.size();
  }

  bool PickLocked(Task* task) {
    std::size_t i = FindLocked();
    if (i >= stack_.size()) return false;
    *task = stack_[i];
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }

  bool TryPop(Task* task, Node* node, std::uint32_t index) {
    std::lock_guard lock(mu_);
    need_node_ = node;
    need_index_ = index;
    if (stop_) return false;
    return PickLocked(task);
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
    // Only the entries the walk keeps are copied out of the listing.
    std::vector<fsys::DirEntry> kept;
    if (!stop_.load(std::memory_order_relaxed)) {
      fsys::ScanDir(node->path, [&](std::string_view name, fsys::EntryType type) {
        if (type == fsys::EntryType::kDir) {
          if (spec_.skip_dir && spec_.skip_dir(name)) return;
        } else if (spec_.accept_file && !spec_.accept_file(name, node->rel)) {
          return;
        }
        kept.push_back(fsys::DirEntry{std::string(name), type});
      });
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
        if (entry.item) {
          state = kDoneReport;
          if (entry.item->bytes != 0) held_.fetch_add(entry.item->bytes, std::memory_order_relaxed);
        }
      }
      entry.state.store(state, std::memory_order_release);
    }
  }

  // --- the calling thread ----------------------------------------------------------

  // Waits until ready(), running tasks meanwhile; node and index say what it waits for
  // (index kListing: the listing of node, else its entry at index).
  template <class Ready>
  bool WaitFor(Node* node, std::uint32_t index, Ready ready) {
    while (!ready()) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      Task task;
      if (TryPop(&task, node, index)) {
        RunTask(task, workers_);
        Complete();
        continue;
      }
      std::unique_lock lock(mu_);
      consumer_waiting_ = true;
      consumer_cv_.wait(lock, [&] { return ready() || stop_ || FindLocked() < stack_.size(); });
      consumer_waiting_ = false;
    }
    return true;
  }

  // An item handed to the sink no longer counts; workers held back start again once the
  // rest fits.
  void Release(std::size_t bytes) {
    if (bytes == 0) return;
    const std::size_t before = held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (before > spec_.ahead_bytes && before - bytes <= spec_.ahead_bytes) {
      std::lock_guard lock(mu_);
      work_cv_.notify_all();
    }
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
      if (!WaitFor(node, kListing, [node] { return node->listed.load(std::memory_order_acquire); })) return;
      if (top.next >= node->count) {
        // Every task of this folder and below has finished: release the subtree.
        node->entries.reset();
        node->count = 0;
        frames.pop_back();
        continue;
      }
      const std::uint32_t index = top.next++;
      Entry& entry = node->entries[index];
      if (entry.dir) {
        frames.push_back(Frame{entry.dir.get(), 0});
        continue;
      }
      if (!WaitFor(node, index, [&entry] { return entry.state.load(std::memory_order_acquire) != kPending; })) {
        return;
      }
      if (entry.state.load(std::memory_order_acquire) != kDoneReport) continue;
      const std::size_t bytes = entry.item ? entry.item->bytes : 0;
      const bool more = spec_.sink(JoinChild(node->path, entry.name), std::move(entry.item));
      Release(bytes);
      if (!more) {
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
  Node* need_node_ = nullptr;  // what the consumer waits for (see WaitFor)
  std::uint32_t need_index_ = 0;
  std::atomic<std::size_t> held_{0};  // bytes of finished items not yet handed to the sink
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

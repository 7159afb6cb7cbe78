#include "tui/raw_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/atomic_file.h"
#include "core/strings.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace {

constexpr std::chrono::milliseconds kSyncInterval{100};

int DupFd(int fd) {
#ifdef _WIN32
  return _dup(fd);
#else
  return ::dup(fd);
#endif
}

bool SyncFd(int fd) {
#ifdef _WIN32
  return _commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

void CloseFd(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  ::close(fd);
#endif
}

// Standard output first, then the file. Each write reaches the file (flushed to the system)
// before Write returns, so a crash of the program loses nothing; the sync to disk follows on
// a thread of its own within kSyncInterval, because waiting for the disk on every keystroke's
// echo would make typing lag. A failing file write or sync (a full disk) stops the copy; the console output
// goes on.
class TeeWriter final : public TermWriter {
 public:
  TeeWriter(FilePtr f, Redactor redactor) : f_(std::move(f)), redactor_(std::move(redactor)) {
    if (f_) sync_fd_ = DupFd(fileno(f_.get()));
    if (sync_fd_ >= 0) syncer_ = std::thread([this] { SyncLoop(); });
  }
  ~TeeWriter() override { Close(); }

  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    StdoutWriter()->Write(data);
    if (!f_ || data.empty()) return;
    if (sync_failed_.load()) {
      f_.reset();
      return;
    }
    std::string copy = redactor_.empty() ? std::string(data) : redactor_.Apply(data);
    bool ok = std::fwrite(copy.data(), 1, copy.size(), f_.get()) == copy.size() && std::fflush(f_.get()) == 0;
    if (ok && !syncer_.joinable()) ok = SyncFd(fileno(f_.get()));  // no sync thread: sync here
    if (!ok) {
      f_.reset();
      return;
    }
    // Only the first write after a sync wakes the syncer; the rest of a burst (each key of
    // a typed line, each piece of a streamed answer) just finds the flag already set, so a
    // keystroke costs no wake-up of another thread.
    if (syncer_.joinable() && !dirty_.exchange(true)) {
      { std::lock_guard<std::mutex> sync_lock(sync_mu_); }  // the syncer is waiting or will see the flag
      sync_cv_.notify_one();
    }
  }

  // Closes the file once its last write is on the disk.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      f_.reset();
    }
    {
      std::lock_guard<std::mutex> sync_lock(sync_mu_);
      stop_ = true;
    }
    sync_cv_.notify_one();
    if (syncer_.joinable() && syncer_.get_id() != std::this_thread::get_id()) syncer_.join();
  }

 private:
  void SyncLoop() {
    std::unique_lock<std::mutex> lock(sync_mu_);
    for (;;) {
      sync_cv_.wait(lock, [this] { return dirty_.load() || stop_; });
      if (dirty_.exchange(false)) {
        lock.unlock();
        if (!SyncFd(sync_fd_)) sync_failed_.store(true);
        lock.lock();
        // At most one sync in each interval: the writes of a burst (keys, a streamed answer)
        // share one. Closing cuts the wait short.
        sync_cv_.wait_for(lock, kSyncInterval, [this] { return stop_; });
        continue;
      }
      break;  // stopped, and nothing left to sync
    }
    CloseFd(sync_fd_);
  }

  std::mutex mu_;
  FilePtr f_;
  Redactor redactor_;
  int sync_fd_ = -1;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  std::atomic<bool> dirty_{false};  // written since the last sync began
  bool stop_ = false;
  std::atomic<bool> sync_failed_{false};
  std::thread syncer_;
};

std::mutex g_mu;
std::shared_ptr<TeeWriter> g_tee;
std::string g_path;

int ProcessID() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

}  // namespace

void InitRawCapture(const std::string& tag) { InitRawCapture(tag, CurrentLogPlace()); }

void InitRawCapture(const std::string&, const LogPlace& place) {
  CloseRawCapture();
  const std::string dir = tavruneLogDir(place);
  if (!core::MakeDirs(dir, 0700).ok()) return;
  std::string path;
  std::string base = FileStamp(std::chrono::system_clock::now()) + core::Sprintf("_%d", ProcessID());
  FilePtr f = CreateFresh(dir, base, ".raw", &path);
  if (!f) return;
  auto tee = std::make_shared<TeeWriter>(std::move(f), Redactor::AccountKeys());
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_tee = tee;
    g_path = path;
  }
  setTermOut(tee);
}

void CloseRawCapture() {
  std::shared_ptr<TeeWriter> tee;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    tee = std::move(g_tee);
    g_path.clear();
  }
  setTermOut(nullptr);
  if (tee) tee->Close();
}

std::string RawCapturePath() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_path;
}

}  // namespace tavrune::tui

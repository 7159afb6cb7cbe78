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

constexpr std::chrono::milliseconds kFlushInterval{100};
constexpr std::chrono::milliseconds kSyncInterval{1000};

bool SyncFd(int fd) {
#ifdef _WIN32
  return _commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

// Standard output first, then the file. The file's writes and syncs run on a thread of
// their own: a write here only appends to a buffer, and the first write while the thread
// waits for one wakes it. The thread writes what has gathered, then rests for
// kFlushInterval (less when kEagerBytes have gathered), so what is printed is in the file
// within about that interval; it syncs the file to disk as soon as the output pauses for an
// interval, and once per kSyncInterval while it keeps coming. A typed key or a streamed piece
// so never waits for the file system (on a journalling one every write to a file updates its
// times, and a sync can hold the next write up), and a burst of keys is not interrupted by a
// sync every tenth of a second. Closing writes and syncs the rest. A failing file write or
// sync (a full disk) stops the copy; the console output goes on.
class TeeWriter final : public TermWriter {
 public:
  TeeWriter(FilePtr f, Redactor redactor) : f_(std::move(f)), redactor_(std::move(redactor)) {
    if (f_) flusher_ = std::thread([this] { FlushLoop(); });
  }
  ~TeeWriter() override { Close(); }

  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    StdoutWriter()->Write(data);
    if (data.empty()) return;
    bool wake;
    {
      std::lock_guard<std::mutex> buf_lock(buf_mu_);
      if (closed_ || failed_) return;
      const std::size_t before = pending_.size();
      if (redactor_.empty()) {
        pending_.append(data);
      } else {
        pending_ += redactor_.Apply(data);
      }
      // The thread is woken only from its untimed wait; in its rest between writes it takes
      // the buffer when the rest ends, and a wake there would only be a thread switch.
      wake = (idle_ && before == 0) || (before < kEagerBytes && pending_.size() >= kEagerBytes);
    }
    if (wake) buf_cv_.notify_one();
  }

  // Closes the file once all that was written is on the disk.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(buf_mu_);
      closed_ = true;
    }
    buf_cv_.notify_one();
    if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  }

 private:
  static constexpr std::size_t kEagerBytes = 64 * 1024;

  void FlushLoop() {
    using Clock = std::chrono::steady_clock;
    std::string batch;
    bool unsynced = false;
    Clock::time_point last_sync = Clock::now();
    auto sync = [&] {
      unsynced = false;
      last_sync = Clock::now();
      return SyncFd(fileno(f_.get()));
    };
    std::unique_lock<std::mutex> lock(buf_mu_);
    for (;;) {
      idle_ = true;
      buf_cv_.wait(lock, [this] { return !pending_.empty() || closed_; });
      idle_ = false;
      if (pending_.empty()) {  // closed, all written
        lock.unlock();
        if (unsynced) (void)sync();
        break;
      }
      batch.swap(pending_);
      lock.unlock();
      bool ok = std::fwrite(batch.data(), 1, batch.size(), f_.get()) == batch.size() && std::fflush(f_.get()) == 0;
      unsynced = true;
      batch.clear();
      // While output keeps coming the disk gets it once a second; when it stops, at once.
      if (ok && Clock::now() - last_sync >= kSyncInterval) ok = sync();
      lock.lock();
      if (!ok) {
        failed_ = true;
        pending_.clear();
        break;
      }
      // One write per interval gathers a burst's writes; a large burst or closing cuts the
      // rest short.
      buf_cv_.wait_for(lock, kFlushInterval, [this] { return closed_ || pending_.size() >= kEagerBytes; });
      if (pending_.empty() && unsynced && !closed_) {
        lock.unlock();
        ok = sync();
        lock.lock();
        if (!ok) {
          failed_ = true;
          pending_.clear();
          break;
        }
      }
    }
    if (lock.owns_lock()) lock.unlock();
    f_.reset();
  }

  std::mutex mu_;  // one write at a time reaches standard output and the buffer
  FilePtr f_;      // the flushing thread's
  Redactor redactor_;
  std::mutex buf_mu_;
  std::condition_variable buf_cv_;
  std::string pending_;  // written, not yet in the file
  bool closed_ = false;
  bool failed_ = false;
  bool idle_ = false;  // the thread waits for a first write, with no time limit
  std::thread flusher_;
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

#include "tui/raw_capture.h"

#include <chrono>
#include <mutex>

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

// Standard output first, then the file. A failing file write (a full disk) stops the
// copy; the console output goes on.
class TeeWriter final : public TermWriter {
 public:
  TeeWriter(FilePtr f, Redactor redactor) : f_(std::move(f)), redactor_(std::move(redactor)) {}

  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    StdoutWriter()->Write(data);
    if (!f_ || data.empty()) return;
    std::string copy = redactor_.empty() ? std::string(data) : redactor_.Apply(data);
    bool ok = std::fwrite(copy.data(), 1, copy.size(), f_.get()) == copy.size() && std::fflush(f_.get()) == 0;
#ifdef _WIN32
    ok = ok && _commit(_fileno(f_.get())) == 0;
#else
    ok = ok && ::fsync(fileno(f_.get())) == 0;
#endif
    if (!ok) f_.reset();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    f_.reset();
  }

 private:
  std::mutex mu_;
  FilePtr f_;
  Redactor redactor_;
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

/*
 * Implements the drive system helpers on POSIX. Settings folders come from XDG variables or the
 * home directory, drive paths pass through unchanged, and process names are read from /proc. A
 * PartFile is made by Create, which opens a fresh "<target>.part.<suffix>" name exclusively and
 * without following links. Write fills it. Commit then renames it over the target, and otherwise
 * the destructor unlinks it. Commit drops the descriptor before closing it, so after a failed
 * Commit the destructor still removes the temporary file.
 */
#include "tools/drive_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crypto.h"
#include "platform/home.h"

namespace tavrune::tools::drivesys {

std::string RoamingAppDataDir() {
  if (auto v = platform::GetEnv("XDG_CONFIG_HOME"); v && !v->empty()) return *v;
  std::string home = platform::UserHomeDir();
  // With neither XDG_CONFIG_HOME nor a home directory, "" is returned rather than a relative
  // "/.config".
  return home.empty() ? "" : home + "/.config";
}

std::string LocalAppDataDir() { return platform::LocalAppDataDir(); }

// Drive paths already use '/', so "a/b" stays "a/b".
std::string NativeDrivePath(const std::string& drive_path) { return drive_path; }

core::Result<std::string> RunningProcessNames(const core::Ctx&) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return core::Error("list processes: /proc is not available");
  std::string names;
  while (dirent* e = ::readdir(proc)) {
    bool pid = e->d_name[0] != '\0';
    // Only directory names made entirely of digits are process ids; ".", ".." and names such as
    // "self" fail this test.
    for (const char* c = e->d_name; *c != '\0' && pid; ++c) pid = std::isdigit(static_cast<unsigned char>(*c)) != 0;
    if (!pid) continue;
    std::string path = std::string("/proc/") + e->d_name + "/comm";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;  // ended meanwhile
    char buf[256];
    // comm holds the command name followed by a newline, so a 256-byte buffer is plenty.
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    names.append(buf, n);
    // Each process gives exactly one line: a missing newline is added, and an empty read adds an
    // empty line.
    if (n == 0 || buf[n - 1] != '\n') names.push_back('\n');
  }
  ::closedir(proc);
  return names;
}

}  // namespace tavrune::tools::drivesys

// --- PartFile ---------------------------------------------------------------------------------

namespace tavrune::tools::drivesys {

namespace {
core::Error SysError(const std::string& op, const std::string& path, int err) {
  return core::Error(op + " " + path + ": " + std::strerror(err));
}
}  // namespace

std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  auto raw = platform::RandomBytes(6);
  if (raw) return platform::Hex(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
  // Without random bytes, the suffix falls back to the process id and a per-process counter, for
  // example "4242-0", "4242-1".
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

core::Result<std::unique_ptr<PartFile>> PartFile::Create(const std::string& target) {
  std::unique_ptr<PartFile> f(new PartFile());
  f->target_ = target;
  // Up to 20 fresh names are tried. Only EEXIST, a name collision, leads to another try, and any
  // other open error is returned at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    f->tmp_ = target + ".part." + TempSuffix();
    // O_EXCL never reuses an existing file and O_NOFOLLOW never opens through a link planted at
    // the name. Together with the later rename, the target itself is never written in place.
    int fd = ::open(f->tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // whatever the umask
      f->handle_ = fd;
      return f;
    }
    if (errno != EEXIST) return SysError("open", f->tmp_, errno);
  }
  return SysError("open", f->tmp_, EEXIST);
}

PartFile::~PartFile() {
  Close();
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

void PartFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

core::Status PartFile::Write(std::string_view data) {
  if (handle_ < 0) return core::Error("write " + tmp_ + ": file is closed");
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", tmp_, errno);
    }
    // write may accept fewer bytes than asked, so the loop resends the rest and size_ counts only
    // what was written.
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return core::Ok();
}

core::Status PartFile::Commit() {
  if (handle_ < 0) return core::Error("commit " + tmp_ + ": file is closed");
  // The data is flushed to disk before the rename, so the target never names a file whose contents
  // are not yet stored.
  if (::fsync(static_cast<int>(handle_)) != 0) return SysError("sync", tmp_, errno);
  const int fd = static_cast<int>(handle_);
  // handle_ is cleared before close, so a failed close is never retried by Close in the
  // destructor.
  handle_ = -1;
  if (::close(fd) != 0) return SysError("close", tmp_, errno);
  // rename replaces the target atomically on the same file system, and replaces a link at the
  // target instead of following it.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return SysError("rename", tmp_ + " " + target_, errno);
  committed_ = true;
  return core::Ok();
}

}  // namespace tavrune::tools::drivesys

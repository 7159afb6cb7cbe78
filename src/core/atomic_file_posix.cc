/*
 * Replaces a file by way of a uniquely named temporary file beside the target. The temporary file
 * is created exclusively with its final mode, then filled, flushed and closed, and only then
 * renamed over the target. MakeDirs first builds any missing parent folders. PathError turns each
 * failed call into an "op path: reason" error, and Wrap adds the step that failed. Rename failures
 * are retried with the waits of kRenameWaits on the caller's clock, and once the temporary file
 * exists, every failing path unlinks it.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "core/strings.h"

namespace tavrune::core {

namespace {

using std::chrono::milliseconds;

// Waits after each failed rename attempt: 1.3 s in all.
constexpr std::array<milliseconds, 8> kRenameWaits = {
    milliseconds(20),  milliseconds(40),  milliseconds(80),  milliseconds(160),
    milliseconds(250), milliseconds(250), milliseconds(250), milliseconds(250)};

// Splits at the last slash: "a/b/c" gives "a/b", "file" gives "." and "/x" gives "/".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Two random_device draws are combined into 64 bits and printed as 16 hex digits, so concurrent
// writers to the same target are unlikely to pick the same name.
std::string RandomSuffix() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return Sprintf("%016llx", static_cast<unsigned long long>(v));
}

// The C calls would stop reading a path at an embedded NUL, so callers reject such a path before
// using it.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Flushes the folder entry of a completed rename. Best effort: some file systems
// refuse fsync on folders, and the file itself is already on the disk.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked, so the loop advances by what was written; a call
  // interrupted by a signal (EINTR) is tried again.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

Error PathError(const std::string& op, const std::string& path, int errnum) {
  ErrorKind kind = ErrorKind::kUnknown;
  if (errnum == ENOENT) kind = ErrorKind::kNotFound;
  if (errnum == EINVAL) kind = ErrorKind::kInvalidArgument;
  return Error(op + " " + path + ": " + std::strerror(errnum), kind);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  // Recurses up to the first folder that exists, then creates the missing ones top-down. For
  // example, with /t existing, "/t/a/b" makes /t/a and then /t/a/b. The mode given to mkdir is
  // still reduced by the process umask.
  if (HasNul(dir)) return PathError("mkdir", dir, EINVAL);
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    Status s = MakeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, err);
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomic(path, data, mode, SystemClock());
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                       Clock& clock) {
  const std::string dir = DirName(path);
  if (HasNul(path)) return Wrap("mkdir parent", PathError("mkdir", dir, EINVAL));
  if (Status s = MakeDirs(dir, kPrivateDirMode); !s.ok()) return Wrap("mkdir parent", s.error());

  // The temporary file is created with its final mode: it is never readable by
  // anyone the target would not be readable by.
  const std::string prefix = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") +
                             BaseName(path) + ".tmp.";
  std::string tmp;
  int fd = -1;
  // Up to 100 names are tried. O_EXCL makes an existing name fail with EEXIST, and only that error
  // leads to another try; any other error stops the loop, and errno still holds it for the report.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Wrap("create tmp", PathError("open", tmp, errno));

  // Cleanup shared by the later steps. fd is set to -1 once closed, so the lambda never closes it
  // a second time.
  auto fail = [&](const char* what, const Error& err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(what, err);
  };
  if (Status s = WriteAll(fd, data); !s.ok()) {
    return fail("write tmp", Error("write " + tmp + ": " + s.error().message()));
  }
  if (::fsync(fd) != 0) return fail("fsync tmp", PathError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close tmp", PathError("close", tmp, errno));

  // Makes eight attempts, with a wait after each failure including the last. Background() never
  // ends, so every wait runs in full. After a successful rename the folder is synced so the new
  // entry survives a crash.
  Error last;
  for (const milliseconds wait : kRenameWaits) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) {
      SyncDir(dir);
      return Ok();
    }
    last = Error("rename " + tmp + " " + path + ": " + std::strerror(errno));
    clock.Sleep(Background(), wait);
  }
  ::unlink(tmp.c_str());
  return WrapAs(Sprintf("atomic rename after %zu retries: %s", kRenameWaits.size(),
                        last.message().c_str()),
                last);
}

}  // namespace tavrune::core

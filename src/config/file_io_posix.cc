/*
 * POSIX versions of the file helpers, built on open, stat, lstat, chmod and unlink. Failures come
 * back as path errors that carry errno, and a path holding a NUL is refused as EINVAL before any
 * call.
 */
#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/atomic_file.h"

namespace tavrune::config {

std::string TightenPrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const unsigned mode = st.st_mode & 0777;
  // Only the group and other bits matter. Mode 0644 passes this check because 0644 & 077 = 044; it
  // is shown as "0644" and changed to 0600 when this user owns the file.
  if ((mode & 077) == 0) return "";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  if (st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0600) == 0) {
    return "warning: " + path + " was readable by other users (mode " + octal + "); its mode is now 0600\n";
  }
  return "warning: " + path + " is readable by other users (mode " + octal +
         ") and could not be changed (it is not yours); make it private: chmod 600 " + path + "\n";
}

std::string CurrentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  // getcwd writes a terminated string into the PATH_MAX buffer, and the string is cut back to that
  // terminator.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

core::Result<std::string> ReadFileBytes(const std::string& path, ReadOptions options) {
  if (path.find('\0') != std::string::npos) return core::PathError("open", path, EINVAL);
  // O_NONBLOCK keeps the open from blocking on a FIFO, and the regular-file check below then
  // rejects it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (options.no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return core::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself failed, st stays zeroed and the error given is EINVAL.
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return core::PathError("read", path, err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsFolderOrMissing(const std::string& path) {
  struct stat st {};
  // A missing path gives true, and any other lstat failure, such as a permission error, gives
  // false. Because lstat does not follow links, a link to a folder is not a folder here.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode);
}

core::Status RemoveFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return core::PathError("remove", path, EINVAL);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::PathError("remove", path, errno);
  return core::Ok();
}

}  // namespace tavrune::config

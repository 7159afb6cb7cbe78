/*
 * Appends to a file, or creates one exclusively, on POSIX, with the open flags doing the work:
 * O_APPEND for appends, and O_CREAT with O_EXCL and O_NOFOLLOW for exclusive creation. Both
 * functions write through WriteAll, which loops until every byte is out, and both close the
 * descriptor before returning.
 */
#include "memory/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"

namespace tavrune::memory {
namespace {

core::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may store fewer bytes than asked. The loop resumes from the remainder, and EINTR only
    // retries.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

}  // namespace

core::Status AppendToFile(const std::string& path, std::string_view data, unsigned mode) {
  // A NUL inside path would cut c_str short and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return core::PathError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return core::PathError("open", path, errno);
  core::Status s = WriteAll(fd, data, path);
  // A close failure is reported only when the writes succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && s.ok()) s = core::PathError("close", path, errno);
  return s;
}

core::Result<bool> CreateExclusive(const std::string& path, std::string_view data, unsigned mode) {
  if (path.find('\0') != std::string::npos) return core::PathError("open", path, EINVAL);
  // O_EXCL with O_CREAT fails on any entry, a symbolic link included (never followed).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    // EEXIST is the one expected failure: something already occupies path, so nothing is written.
    if (errno == EEXIST) return false;
    return core::PathError("open", path, errno);
  }
  core::Status s = WriteAll(fd, data, path);
  if (::close(fd) != 0 && s.ok()) s = core::PathError("close", path, errno);
  if (!s.ok()) {
    ::unlink(path.c_str());
    return s.error();
  }
  return true;
}

}  // namespace tavrune::memory

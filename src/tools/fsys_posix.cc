#include "tools/fsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "core/atomic_file.h"

namespace tavrune::tools::fsys {

namespace {

EntryType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDir;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

EntryType TypeOfDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::kFile;
    case DT_DIR: return EntryType::kDir;
    case DT_LNK: return EntryType::kSymlink;
    case DT_UNKNOWN: return EntryType::kUnknown;
    default: return EntryType::kOther;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until end of file or until `want` bytes are in; false on a read error.
bool ReadUpTo(int fd, char* buf, std::size_t want, std::size_t* got) {
  std::size_t n = 0;
  while (n < want) {
    ssize_t r = ::read(fd, buf + n, want - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  *got = n;
  return true;
}

}  // namespace

bool ScanDir(const std::string& path, const std::function<void(std::string_view name, EntryType type)>& each) {
#ifdef __linux__
  // The folder's records read straight into a buffer: no stream to set up (and no fstat
  // that comes with one) for each of the thousands of folders a walk lists.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  FdCloser closer{fd};
  alignas(8) char buf[32 * 1024];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1),
      // then the name with its terminating NUL.
      const char* rec = buf + pos;
      unsigned short reclen = 0;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      if (reclen == 0) return true;
      pos += reclen;
      const char* name = rec + 19;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      EntryType type = TypeOfDirent(static_cast<unsigned char>(rec[18]));
      if (type == EntryType::kUnknown) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOfMode(st.st_mode);
      }
      each(std::string_view(name), type);
    }
  }
  return true;
#else
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    EntryType type = TypeOfDirent(e->d_type);
    if (type == EntryType::kUnknown) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOfMode(st.st_mode);
    }
    each(std::string_view(name), type);
  }
  ::closedir(dir);
  return true;
#endif
}

bool ListDir(const std::string& path, std::vector<DirEntry>& out) {
  return ScanDir(path, [&](std::string_view name, EntryType type) { out.push_back(DirEntry{std::string(name), type}); });
}

std::optional<EntryType> LstatType(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return TypeOfMode(st.st_mode);
}

std::optional<EntryType> StatType(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TypeOfMode(st.st_mode);
}

ReadStatus ReadSmallFile(const std::string& path, char* buf, std::size_t max_size,
                         std::size_t* size) {
  // O_NONBLOCK: opening a pipe that took a file's place must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ReadStatus::kError;
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadStatus::kError;
  if (!S_ISREG(st.st_mode)) return ReadStatus::kNotRegular;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) return ReadStatus::kTooLarge;
  // The size is taken as of now: a file that grows while it is read is cut there, one
  // that shrinks ends early.
  std::size_t got = 0;
  if (!ReadUpTo(fd, buf, static_cast<std::size_t>(st.st_size), &got)) return ReadStatus::kError;
  *size = got;
  return ReadStatus::kOk;
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return core::PathError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::PathError("open", path, errno);
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::PathError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return core::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return core::Error("read " + path + ": not a regular file", core::ErrorKind::kInvalidArgument);
  }
  std::string data;
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Read past the stat size too, in case the file grew (or reports 0, as /proc does).
  data.resize(want + 4096);
  std::size_t got = 0;
  while (true) {
    std::size_t n = 0;
    if (!ReadUpTo(fd, data.data() + got, data.size() - got, &n)) {
      return core::PathError("read", path, errno);
    }
    got += n;
    if (got < data.size()) break;
    data.resize(data.size() * 2);
  }
  data.resize(got);
  return data;
}

core::Status MakeDirs755(const std::string& dir) { return core::MakeDirs(dir, 0755); }

namespace {

#if defined(__linux__) && defined(O_TMPFILE)
// Linux: the bytes go into an unnamed file in the target's folder, which gets a name only
// once it is complete and synced, and is renamed over the target at once. A process
// killed while writing leaves nothing behind. Nothing when the file system cannot make
// unnamed files (the caller then uses a named temporary file).
std::optional<core::Status> ReplaceThroughUnnamed(const std::string& target, std::string_view data, unsigned mode) {
  auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) return std::nullopt;
    return core::PathError("open", target, errno);
  }
  FdCloser closer{fd};
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", target, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return core::PathError("sync", target, errno);
  // linkat with AT_EMPTY_PATH needs a privilege; the descriptor's /proc entry does not.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    const std::string name = target + ".tmp." + suffix;
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT || errno == EPERM || errno == EXDEV) return std::nullopt;  // no /proc
      return core::PathError("link", name, errno);
    }
    if (::rename(name.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(name.c_str());
      return core::PathError("rename", target, err);
    }
    return core::Ok();
  }
  return core::PathError("link", target, EEXIST);
}
#endif

}  // namespace

core::Status ReplaceFile(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Write through the link so the link itself survives.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) target = real.get();
  }
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return core::PathError("open", path, EISDIR);
    // A pipe or device is no file to replace: renaming over it would destroy it.
    if (!S_ISREG(st.st_mode)) {
      return core::Error("write " + path + ": not a regular file", core::ErrorKind::kInvalidArgument);
    }
    if (::access(target.c_str(), W_OK) != 0) return core::PathError("open", path, errno);
  }
  unsigned mode = exists ? static_cast<unsigned>(st.st_mode & 07777) : 0644u;
  std::optional<core::Status> unnamed;
#if defined(__linux__) && defined(O_TMPFILE)
  unnamed = ReplaceThroughUnnamed(target, data, mode);
#endif
  core::Status s = unnamed ? *unnamed : core::WriteFileAtomic(target, data, mode);
  if (!s.ok()) return s;
  if (exists) {
    // The temporary file was created under the umask and by this user: put back the
    // original bits and, where the system lets us, the original owner.
    if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) {
      // Not permitted for another user's file: the content is written, keep going.
    }
    (void)::chmod(target.c_str(), static_cast<mode_t>(st.st_mode & 07777));
  }
  return core::Ok();
}

}  // namespace tavrune::tools::fsys

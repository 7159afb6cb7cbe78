// Windows: the temporary file is replaced over the target with MoveFileExW (rename()
// there refuses an existing target), and the write-through flag takes the place of the
// folder sync. Windows has no permission bits: the modes are accepted and not applied; a
// file in the user's profile is private to the user by the profile's own access list.
#include "core/atomic_file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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

bool IsSep(char c) { return c == '/' || c == '\\'; }

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

bool IsRoot(const std::string& dir) {
  return dir.empty() || dir == "." || (dir.size() == 1 && IsSep(dir[0])) ||
         (dir.size() <= 3 && dir.size() >= 2 && dir[1] == ':' && (dir.size() == 2 || IsSep(dir[2])));
}

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// errno's value for a Windows error, so that PathError's texts and kinds hold here too.
int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
  }
}

std::string RandomSuffix() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return Sprintf("%016llx", static_cast<unsigned long long>(v));
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Error PathError(const std::string& op, const std::string& path, int errnum) {
  ErrorKind kind = ErrorKind::kUnknown;
  if (errnum == ENOENT) kind = ErrorKind::kNotFound;
  if (errnum == EINVAL) kind = ErrorKind::kInvalidArgument;
  return Error(op + " " + path + ": " + std::strerror(errnum), kind);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  if (HasNul(dir)) return PathError("mkdir", dir, EINVAL);
  if (IsRoot(dir)) return Ok();
  std::wstring wdir = Wide(dir);
  DWORD attr = ::GetFileAttributesW(wdir.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir && !IsRoot(parent)) {
    Status s = MakeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  if (!::CreateDirectoryW(wdir.c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    attr = ::GetFileAttributesW(wdir.c_str());
    // Another process may have made it in the meantime.
    if (e == ERROR_ALREADY_EXISTS && attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return Ok();
    return PathError("mkdir", dir, ErrnoOf(e));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomic(path, data, mode, SystemClock());
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/, Clock& clock) {
  const std::string dir = DirName(path);
  if (HasNul(path)) return Wrap("mkdir parent", PathError("mkdir", dir, EINVAL));
  if (Status s = MakeDirs(dir, kPrivateDirMode); !s.ok()) return Wrap("mkdir parent", s.error());

  const std::string prefix = path + ".tmp.";
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + RandomSuffix();
    h = ::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return Wrap("create tmp", PathError("open", tmp, ErrnoOf(err)));

  const std::wstring wtmp = Wide(tmp);
  auto fail = [&](const char* what, const Error& e) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(wtmp.c_str());
    return Wrap(what, e);
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr)) {
      return fail("write tmp", Error("write " + tmp + ": " + std::strerror(ErrnoOf(::GetLastError()))));
    }
    p += written;
    left -= written;
  }
  if (!::FlushFileBuffers(h)) return fail("fsync tmp", PathError("sync", tmp, ErrnoOf(::GetLastError())));
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close tmp", PathError("close", tmp, ErrnoOf(::GetLastError())));

  // A reader or a virus scanner holding the target open makes the replace fail for a
  // moment: that is what the retries are for.
  const std::wstring wpath = Wide(path);
  Error last;
  for (const milliseconds wait : kRenameWaits) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Ok();
    last = Error("rename " + tmp + " " + path + ": " + std::strerror(ErrnoOf(::GetLastError())));
    clock.Sleep(Background(), wait);
  }
  ::DeleteFileW(wtmp.c_str());
  return WrapAs(Sprintf("atomic rename after %zu retries: %s", kRenameWaits.size(), last.message().c_str()), last);
}

}  // namespace tavrune::core

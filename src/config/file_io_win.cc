// Windows: the same helpers through the wide-character file API. Paths are UTF-8.
#include "config/file_io.h"

#include <cerrno>

#include "core/atomic_file.h"
#include "platform/win32.h"

namespace tavrune::config {

namespace {

using platform::win::Handle;
using platform::win::Narrow;
using platform::win::Widen;

// Maps Windows error codes onto the errno values that the shared path errors use. Any code not
// listed becomes EIO.
int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_DIRECTORY: return ENOTDIR;
    default: return EIO;
  }
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The attributes of the path itself (a link is not followed); false when it is missing.
bool Attributes(const std::string& path, DWORD* attrs) {
  // The wide-character call reads the path only up to its first NUL, so a path holding one is
  // treated as missing.
  if (HasNul(path)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
  *attrs = data.dwFileAttributes;
  return true;
}

Handle OpenExisting(const std::string& path, DWORD flags) {
  // Every share mode is granted, so a file another process holds open can still be read. Backup
  // semantics also lets a folder be opened, and the callers then detect that case.
  return Handle(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

}  // namespace

std::string CurrentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  // The first call returns the size needed, including the terminator. The second returns the
  // length written without it, so a result at or above the buffer size means the folder changed
  // between the two calls.
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return Narrow(buf);
}

core::Result<std::string> ReadFileBytes(const std::string& path, ReadOptions options) {
  if (HasNul(path)) return core::PathError("open", path, EINVAL);
  DWORD attrs = 0;
  // When links must not be followed, a reparse point at the path is refused with ELOOP before
  // anything is opened.
  if (options.no_follow && Attributes(path, &attrs) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return core::PathError("open", path, ELOOP);
  }
  Handle h = OpenExisting(path, 0);
  if (!h) return core::PathError("open", path, ErrnoOf(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return core::PathError("read", path, EINVAL);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return core::PathError("read", path, EISDIR);
  // Only disk files are read: pipes and character devices give EINVAL, just as files that are not
  // regular do on POSIX.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return core::PathError("read", path, EINVAL);
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return core::PathError("read", path, ErrnoOf(::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string TightenPrivateFile(const std::string&) { return ""; }

bool PathExists(const std::string& path) {
  DWORD attrs = 0;
  return Attributes(path, &attrs);
}

bool SameFile(const std::string& a, const std::string& b) {
  if (HasNul(a) || HasNul(b)) return false;
  Handle ha = OpenExisting(a, 0);
  Handle hb = OpenExisting(b, 0);
  if (!ha || !hb) return false;
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!::GetFileInformationByHandle(ha.get(), &ia) || !::GetFileInformationByHandle(hb.get(), &ib)) return false;
  // The volume serial number and the two halves of the file index identify a file, as device and
  // inode do on POSIX.
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

bool IsFolderOrMissing(const std::string& path) {
  DWORD attrs = 0;
  if (!Attributes(path, &attrs)) {
    DWORD e = ::GetLastError();
    // For a NUL path, Attributes returns before any Windows call, so the last error means nothing;
    // that case is answered false without reading it.
    return HasNul(path) ? false : (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND);
  }
  // A folder that is also a reparse point, such as a junction or folder link, does not count as a
  // real folder.
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

core::Status RemoveFile(const std::string& path) {
  if (HasNul(path)) return core::PathError("remove", path, EINVAL);
  std::wstring wide = Widen(path);
  DWORD attrs = 0;
  // A link to a folder is removed as a folder entry; its target stays.
  bool dir_link = Attributes(path, &attrs) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                  (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  BOOL ok = dir_link ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!ok) {
    DWORD e = ::GetLastError();
    // A missing file or path counts as already removed.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return core::PathError("remove", path, ErrnoOf(e));
  }
  return core::Ok();
}

}  // namespace tavrune::config

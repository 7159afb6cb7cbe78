// Windows has no permission bits: the modes are accepted and not applied; files under the
// user's profile are private to the user by the profile's own access list.
#include "memory/files.h"

#include "platform/win32.h"

namespace tavrune::memory {
namespace {

using platform::win::Handle;
using platform::win::SystemError;
using platform::win::Widen;

core::Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return SystemError("write " + path, ::GetLastError());
    data.remove_prefix(written);
  }
  return core::Ok();
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

core::Status AppendToFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  if (HasNul(path)) return core::Error("open " + path + ": invalid argument", core::ErrorKind::kInvalidArgument);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file, as
  // O_APPEND does.
  Handle h(::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return SystemError("open " + path, ::GetLastError());
  return WriteAll(h.get(), data, path);
}

core::Result<bool> CreateExclusive(const std::string& path, std::string_view data, unsigned /*mode*/) {
  if (HasNul(path)) return core::Error("open " + path + ": invalid argument", core::ErrorKind::kInvalidArgument);
  const std::wstring wide = Widen(path);
  // CREATE_NEW fails on any existing entry, a link included, and never writes through one.
  Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return SystemError("open " + path, err);
  }
  core::Status s = WriteAll(h.get(), data, path);
  if (!s.ok()) {
    h.Reset();
    ::DeleteFileW(wide.c_str());
    return s.error();
  }
  return true;
}

}  // namespace tavrune::memory

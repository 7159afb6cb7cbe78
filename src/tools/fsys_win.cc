/*
 * Implements the fsys file operations on Windows through the wide-character Win32 API. Each path
 * arrives as a narrow string and is widened with Widen before each call, and names coming back are
 * narrowed with Narrow. Listing, link-aware type queries, bounded and whole-file reads, and atomic
 * replacement share a few helpers: TypeOfAttributes classifies attribute bits, OpenForRead opens
 * any path for sequential reading, and ReadUpTo loops ReadFile until a count is reached or the
 * file ends. ReplaceFile writes through core::WriteFileAtomic and then restores selected
 * attributes of the file it replaced.
 */
#include "tools/fsys.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/atomic_file.h"
#include "platform/win32.h"

// <windows.h> maps ReplaceFile to ReplaceFileW; ours is the function of fsys.h.
#undef ReplaceFile

namespace tavrune::tools::fsys {

namespace {

using platform::win::Handle;
using platform::win::Narrow;
using platform::win::Widen;

// Links and junctions are reported as links and never followed, so a junction that
// points back up the tree cannot loop a walk.
EntryType TypeOfAttributes(DWORD attrs, DWORD reparse_tag) {
  // A reparse point counts as a link only for the symlink and mount-point (junction) tags; any
  // other tagged reparse point falls through to the directory and file checks below.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return EntryType::kSymlink;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::kDir;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return EntryType::kOther;
  return EntryType::kFile;
}

std::optional<EntryType> TypeOfPath(const std::string& path, bool follow) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  std::wstring wide = Widen(path);
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // With no reparse point there is no tag to look up, so 0 is passed and the attribute bits alone
  // decide.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return TypeOfAttributes(data.dwFileAttributes, 0);
  if (!follow) {
    WIN32_FIND_DATAW find{};
    // FindFirstFileW describes the entry itself, not its target, and for a reparse point its
    // dwReserved0 carries the reparse tag that TypeOfAttributes needs.
    HANDLE h = ::FindFirstFileW(wide.c_str(), &find);
    // The entry is already known to be a reparse point, so when its tag cannot be read it is still
    // reported as a link.
    if (h == INVALID_HANDLE_VALUE) return EntryType::kSymlink;
    ::FindClose(h);
    return TypeOfAttributes(find.dwFileAttributes, find.dwReserved0);
  }
  // Following the link: open what it points to.
  Handle file(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // CreateFileW follows the link, and FILE_FLAG_BACKUP_SEMANTICS lets it open a directory too; a
  // link whose target is gone fails here and yields nullopt.
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // A followed target is only ever classified as a directory or a file; devices are not told apart
  // on this path.
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::kDir : EntryType::kFile;
}

Handle OpenForRead(const std::string& path) {
  // BACKUP_SEMANTICS lets a directory open as well, so callers reject directories by their
  // attributes rather than by a failed open.
  return Handle(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool ReadUpTo(HANDLE h, char* buf, std::size_t want, std::size_t* got) {
  std::size_t n = 0;
  while (n < want) {
    // ReadFile takes a DWORD count, so each call asks for at most 1 GiB; a 3 GiB request takes at
    // least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(want - n, 1u << 30));
    DWORD read = 0;
    if (!::ReadFile(h, buf + n, chunk, &read, nullptr)) return false;
    // Zero bytes read means end of file, so got can end smaller than want; callers use that to
    // notice the end.
    if (read == 0) break;
    n += read;
  }
  *got = n;
  return true;
}

}  // namespace

bool ListDir(const std::string& path, std::vector<DirEntry>& out) {
  std::wstring pattern = Widen(path);
  // A folder "C:\dir" becomes the search pattern "C:\dir\*"; an empty path becomes "*", the
  // current folder.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW find{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &find, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  // A search that finds nothing at all counts as an empty listing; any other error returns false.
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::wstring_view name = find.cFileName;
    // Entries are appended to out, which is not cleared first, and the . and .. entries are left
    // out.
    if (name == L"." || name == L"..") continue;
    out.push_back(DirEntry{Narrow(name), TypeOfAttributes(find.dwFileAttributes, find.dwReserved0)});
  } while (::FindNextFileW(h, &find));
  ::FindClose(h);
  return true;
}

bool ScanDir(const std::string& path, const std::function<void(std::string_view name, EntryType type)>& each) {
  std::vector<DirEntry> entries;
  // The whole listing is gathered before the first callback, so a failed listing calls each zero
  // times.
  if (!ListDir(path, entries)) return false;
  for (const auto& e : entries) each(e.name, e.type);
  return true;
}

std::optional<EntryType> LstatType(const std::string& path) { return TypeOfPath(path, false); }
std::optional<EntryType> StatType(const std::string& path) { return TypeOfPath(path, true); }

ReadStatus ReadSmallFile(const std::string& path, char* buf, std::size_t max_size, std::size_t* size) {
  Handle file = OpenForRead(path);
  if (!file) return ReadStatus::kError;
  // Pipes, consoles and other non-disk handles are refused before their size is asked for.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return ReadStatus::kNotRegular;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return ReadStatus::kError;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ReadStatus::kNotRegular;
  std::uint64_t length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The size is checked before any read, so buf must hold max_size bytes; a file exactly max_size
  // long is accepted.
  if (length > max_size) return ReadStatus::kTooLarge;
  std::size_t got = 0;
  // Reads at most the size seen at open: a file that grew since yields only that many bytes, and
  // one that shrank yields fewer.
  if (!ReadUpTo(file.get(), buf, static_cast<std::size_t>(length), &got)) return ReadStatus::kError;
  *size = got;
  return ReadStatus::kOk;
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  Handle file = OpenForRead(path);
  if (!file) return platform::win::SystemError("open " + path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info)) {
    return core::Error("read " + path + ": not a regular file", core::ErrorKind::kInvalidArgument);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return core::Error("read " + path + ": is a directory", core::ErrorKind::kInvalidArgument);
  }
  std::uint64_t length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  std::string data;
  // 4096 bytes of room past the reported size let a file that grew a little still be read in one
  // pass.
  data.resize(static_cast<std::size_t>(length) + 4096);
  std::size_t got = 0;
  while (true) {
    std::size_t n = 0;
    if (!ReadUpTo(file.get(), data.data() + got, data.size() - got, &n)) {
      return platform::win::SystemError("read " + path, ::GetLastError());
    }
    got += n;
    // A buffer left short means ReadUpTo hit end of file; a full one may hide more data, so it
    // doubles and reads on. A 10-byte file gets a 4106-byte buffer, reads 10 and stops.
    if (got < data.size()) break;
    data.resize(data.size() * 2);
  }
  data.resize(got);
  return data;
}

core::Status MakeDirs755(const std::string& dir) { return core::MakeDirs(dir, 0755); }

core::Status ReplaceFile(const std::string& path, std::string_view data) {
  std::string target = path;
  std::wstring wide = Widen(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
  // For a link, path stays in error messages while target becomes the resolved file that is
  // written.
  if (exists && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Write through the link to its final target, so the link survives.
    Handle h(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    wchar_t final_path[MAX_PATH * 4];
    // Without a handle n is 0, and target stays the link path itself.
    DWORD n = h ? ::GetFinalPathNameByHandleW(h.get(), final_path, MAX_PATH * 4, FILE_NAME_NORMALIZED) : 0;
    if (n > 0 && n < MAX_PATH * 4) {
      std::wstring resolved(final_path, n);
      if (resolved.rfind(L"\\\\?\\", 0) == 0 && resolved.rfind(L"\\\\?\\UNC\\", 0) != 0) resolved.erase(0, 4);
      target = Narrow(resolved);
      // attrs now describes the final target; if it cannot be read, the checks and the attribute
      // restoring below are skipped.
      attrs = ::GetFileAttributesW(resolved.c_str());
    }
  }
  if (exists && attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return core::Error("open " + path + ": is a directory", core::ErrorKind::kInvalidArgument);
    }
    // A read-only file is refused with access denied rather than replaced.
    if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      return platform::win::SystemError("open " + path, ERROR_ACCESS_DENIED);
    }
  }
  // The new file does not carry over the old one's attributes, which is why the kept ones are
  // copied onto it afterward.
  core::Status s = core::WriteFileAtomic(target, data, 0644);
  if (!s.ok()) return s;
  if (exists && attrs != INVALID_FILE_ATTRIBUTES) {
    // Keep the file's own attributes (hidden, system, not indexed) on the new file.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                            FILE_ATTRIBUTE_ARCHIVE;
    DWORD now = ::GetFileAttributesW(Widen(target).c_str());
    // Only the kept bits change: new = (now without kept bits) | (old kept bits). If the old file
    // was hidden and the new one is archive-only, the result is hidden alone.
    if (now != INVALID_FILE_ATTRIBUTES && (now & kKept) != (attrs & kKept)) {
      ::SetFileAttributesW(Widen(target).c_str(), (now & ~kKept) | (attrs & kKept));
    }
  }
  return core::Ok();
}

}  // namespace tavrune::tools::fsys

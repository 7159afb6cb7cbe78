// File-system primitives of the file and search tools, behind one header: listing a
// folder with entry types, reading a small file into a caller's buffer, reading a whole
// file, and replacing a file atomically while keeping its permission bits. The POSIX
// variant is fsys_posix.cc; Windows gets fsys_win.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrune::tools::fsys {

// The path separator of the platform, used to join walk paths.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

enum class EntryType : unsigned char { kUnknown, kFile, kDir, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kUnknown;
};

// The entries of a folder without "." and "..", unsorted. Types come from the listing
// where the file system gives them, else from lstat (a symlink is reported as kSymlink,
// never followed). False when the folder cannot be read.
bool ListDir(const std::string& path, std::vector<DirEntry>& out);
// The same entries, each handed to `each` as it is read (the name is valid during the
// call only), so that a caller keeping few of them copies no others.
bool ScanDir(const std::string& path, const std::function<void(std::string_view name, EntryType type)>& each);

// The type of the path itself (a final symlink not followed); nothing when it is missing.
std::optional<EntryType> LstatType(const std::string& path);
// The type following symlinks; nothing when it (or the link's target) is missing.
std::optional<EntryType> StatType(const std::string& path);

enum class ReadStatus { kOk, kTooLarge, kNotRegular, kError };
// Reads a regular file of at most max_size bytes into buf, which must hold max_size
// bytes. Symlinks are followed; anything but a regular file (folder, pipe, device) is
// kNotRegular and is never read, so a pipe or /dev/zero cannot block or flood the caller.
// A larger file is kTooLarge without being read.
ReadStatus ReadSmallFile(const std::string& path, char* buf, std::size_t max_size,
                         std::size_t* size);

// The whole file. Errors carry the system's text: "open PATH: No such file or directory",
// "read PATH: Is a directory"; a pipe or device is refused ("read PATH: not a regular
// file") instead of being read without end.
core::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at path with data through a temporary file beside it and a rename,
// so a failed write leaves the old content intact. An existing file keeps its permission
// bits (and, where allowed, its owner); a new one gets 0644 less the umask. A symlink is
// written through to its target. A file the caller may not write is refused
// ("open PATH: Permission denied") as an in-place write would be.
core::Status ReplaceFile(const std::string& path, std::string_view data);

// Creates the folder and its missing parents with mode 0755 (less the umask).
core::Status MakeDirs755(const std::string& dir);

}  // namespace tavrune::tools::fsys

// std::filesystem::path from UTF-8 text and back, and opening files by UTF-8 name. Every
// path in the program is UTF-8 in a std::string; std::filesystem::path(std::string) and
// fopen would read it in the C runtime's narrow encoding instead, which on Windows is the
// ANSI code page, not UTF-8. Build paths with U8Path, turn them back into text with
// PathText (PathGenericText for '/' separators) and open files with OpenFile.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrune::core {

inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

inline std::string PathGenericText(const std::filesystem::path& p) {
  std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

// fopen for a UTF-8 path. The mode is fopen's; "x" after "w" (create, fail with EEXIST
// when the file exists) works on every platform. Null with errno set on failure.
std::FILE* OpenFile(const std::string& path, const char* mode);

// remove() for a UTF-8 path: 0 on success, else -1 with errno set.
int RemovePath(const std::string& path);

}  // namespace tavrune::core

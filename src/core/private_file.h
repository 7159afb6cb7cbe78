// Opening the program's own records (logs, captures, traces).
#pragma once

#include <cstdio>
#include <string>

namespace tavrune::core {

// OpenFile (u8path.h) for the program's own records: a file it creates is created readable
// by its owner only (mode 0600; on Windows the profile's access list applies). Modes "a",
// "w" and "w" with "x", each optionally with "b", "+" and "e".
std::FILE* OpenPrivateFile(const std::string& path, const char* mode);

}  // namespace tavrune::core

// The two file writes of the memory files that the atomic replace does not cover: adding
// to the end of a file, and creating a file only when nothing is there yet.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrune::memory {

// Appends data to the file, creating it with `mode` when missing (an existing file keeps
// its mode). One write call: concurrent appenders do not interleave inside a line.
core::Status AppendToFile(const std::string& path, std::string_view data, unsigned mode);

// Creates the file with `mode` and writes data, only when nothing (no file, folder or
// link, not even a dangling one) is at path. Returns false, writing nothing, when
// something is; a write that fails half-way removes the new file.
core::Result<bool> CreateExclusive(const std::string& path, std::string_view data, unsigned mode);

}  // namespace tavrune::memory

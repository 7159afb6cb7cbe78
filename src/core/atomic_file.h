// Crash-safe file replacement: the bytes go to a temporary file in the target's
// folder, are flushed to the disk, and the temporary file is renamed over the
// target, so a reader (or a process killed half-way) sees the old file or the new
// one, never a mix.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace tavrune::core {

// Owner-only modes used for every configuration and secret file and their folders.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Replaces path with data. The parent folder is created (mode 0700) when missing.
// The temporary file is created with `mode` from the start, so its content is never
// readable more widely than the final file. The rename is tried up to 8 times with
// waits of 20, 40, 80, 160 and then 250 ms after each failed attempt; a failure at any
// step removes the temporary file and leaves the previous target untouched.
// Errors: "mkdir parent: ...", "create tmp: ...", "write tmp: ...", "fsync tmp: ...",
// "close tmp: ...", "atomic rename after 8 retries: ...".
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned mode = kPrivateFileMode);
// The same, waiting between rename attempts on `clock` (tests pass a fake one).
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                       Clock& clock);

// Creates dir and its missing parents; every folder it creates gets `mode`.
// Existing folders are left as they are.
Status MakeDirs(const std::string& dir, unsigned mode = kPrivateDirMode);

// An error for a failed system call on a path: "op path: reason", kind kNotFound for
// a missing file.
Error PathError(const std::string& op, const std::string& path, int errnum);

}  // namespace tavrune::core

// Small file helpers shared by the configuration readers and writers. The path
// helpers are portable; the system calls are in file_io_posix.cc.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrune::config {

// a + "/" + b (a alone when b is empty, b alone when a is empty).
std::string JoinPath(const std::string& a, const std::string& b);
// Lexical clean-up: repeated and trailing slashes, "." and ".." are resolved
// without touching the disk ("" becomes ".").
std::string CleanPath(const std::string& path);
// The path made absolute against the current folder, cleaned.
std::string AbsolutePath(const std::string& path);
// The current working folder, or "" when it cannot be found.
std::string CurrentDir();

struct ReadOptions {
  // Refuse a symbolic link in the last component instead of following it.
  bool no_follow = false;
};
// The whole content of a regular file. A missing file gives an error of kind kNotFound.
core::Result<std::string> ReadFileBytes(const std::string& path, ReadOptions options = {});
// True when something (a file, folder or link, even a dangling one) is at path.
bool PathExists(const std::string& path);
// True when both paths name the same existing folder or file.
bool SameFile(const std::string& a, const std::string& b);
// True when nothing is at path or it is a real folder (not a link to one).
bool IsFolderOrMissing(const std::string& path);
// For a file that must be the user's alone (credentials): when others may read it, its
// mode is tightened to 0600 if this user owns it. The result is a notice for the user, or
// "" when there is nothing to say (always "" on Windows, where the profile's access list
// keeps the file private).
std::string TightenPrivateFile(const std::string& path);
// Removes the file (a link itself, never its target); a missing file is success.
core::Status RemoveFile(const std::string& path);

}  // namespace tavrune::config

// `tvr install`: copies the running program (and its highlighting helper, when present)
// into a folder on the user's PATH.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tavrune::app {

// Folders tried in order (the first one that exists or can be created wins).
std::vector<std::string> InstallCandidates();
// The installed program's file name: "tvr.exe" on Windows, "tvr" elsewhere.
const char* InstalledName();
// The syntax-highlighting helper, copied along when it is beside the program.
const char* HighlighterName();
// True when dir is one of the folders of a PATH value.
bool FolderOnPath(const std::string& dir, const std::string& path_env);
// What a successful install prints: the target, and whether the folder is on PATH.
std::string InstalledMessage(const std::string& target, const std::string& dir, const std::string& path_env);
// Uses the first candidate that exists (its mode left as it is) or can be made (0755).
core::Status InstallFrom(const std::string& exe_path, const std::vector<std::string>& candidates);
core::Status runInstall();

}  // namespace tavrune::app

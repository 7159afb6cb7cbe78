// The user's folders, the program's own path and the environment.
// POSIX: HOME, XDG_STATE_HOME (else ~/.local/state); Windows: USERPROFILE, LOCALAPPDATA.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrune::platform {

// The user's profile folder (HOME on POSIX, USERPROFILE on Windows); empty when unknown.
std::string UserHomeDir();

// The per-user application-data folder named by the environment: LOCALAPPDATA when set,
// on POSIX otherwise XDG_STATE_HOME; none when neither is set (or both are empty).
std::optional<std::string> LocalAppDataFromEnv();

// The per-user application-data folder: LocalAppDataFromEnv(), else on POSIX
// ~/.local/state; empty when nothing is known.
std::string LocalAppDataDir();

// The program's arguments in UTF-8, its own name first. POSIX: argv as given. Windows: the
// wide command line, split by the C runtime's rules (the runtime's argv is in the ANSI
// code page, which loses every character outside it).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The absolute path of the running program.
core::Result<std::string> ExecutablePath();

// The value of an environment variable; none when it is not set (an empty value is set).
std::optional<std::string> GetEnv(const std::string& name);
// Sets (overwrites) an environment variable. Not safe against concurrent environment reads:
// call it at start-up or in tests.
core::Status SetEnv(const std::string& name, const std::string& value);
core::Status UnsetEnv(const std::string& name);

}  // namespace tavrune::platform

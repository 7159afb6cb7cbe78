// What the drive tools need of the machine: the folders where the sync application keeps
// its settings, the native form of a drive path, and the names of running processes.
// POSIX: drive_sys_posix.cc; Windows: drive_sys_win.cc.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::tools::drivesys {

// The roaming application-data folder: %APPDATA% on Windows; elsewhere $XDG_CONFIG_HOME,
// else ~/.config. Empty when nothing is known.
std::string RoamingAppDataDir();
// The local application-data folder: %LOCALAPPDATA% on Windows; elsewhere
// $XDG_STATE_HOME, else ~/.local/state. Empty when nothing is known.
std::string LocalAppDataDir();

// A drive folder path ("a/b") as a relative path of this platform (backslashes on Windows).
std::string NativeDrivePath(const std::string& drive_path);

// The names of the running processes, one a line, as the system lists them. Windows: the
// output of PowerShell's "Get-Process | Select-Object -ExpandProperty Name"; Linux: the
// command names of /proc.
core::Result<std::string> RunningProcessNames(const core::Ctx& ctx);

}  // namespace tavrune::tools::drivesys

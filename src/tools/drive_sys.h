// What the drive tools need of the machine: the folders where the sync application keeps
// its settings, the native form of a drive path, and the names of running processes.
// POSIX: drive_sys_posix.cc; Windows: drive_sys_win.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// A download written piece by piece into a temporary file beside its target and put in
// the target's place whole by Commit (replacing what was there, never writing through a
// link). Dropped without Commit, the temporary file goes and the target stays as it was.
// The target's folder must exist. POSIX: the file gets mode 0644.
class PartFile {
 public:
  static core::Result<std::unique_ptr<PartFile>> Create(const std::string& target);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  core::Status Write(std::string_view data);
  core::Status Commit();
  std::uint64_t size() const { return size_; }

 private:
  PartFile() = default;
  void Close();
  std::string target_, tmp_;
  std::intptr_t handle_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows); -1 when closed
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

// A random suffix for temporary file names.
std::string TempSuffix();

}  // namespace tavrune::tools::drivesys

#include <algorithm>
#include <chrono>

#include "platform/home.h"
#include "platform/process.h"
#include "tools/drive_sys.h"

namespace tavrune::tools::drivesys {

std::string RoamingAppDataDir() {
  if (auto v = platform::GetEnv("APPDATA"); v && !v->empty()) return *v;
  std::string home = platform::UserHomeDir();
  return home.empty() ? "" : home + "\\AppData\\Roaming";
}

std::string LocalAppDataDir() { return platform::LocalAppDataDir(); }

std::string NativeDrivePath(const std::string& drive_path) {
  std::string out = drive_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

core::Result<std::string> RunningProcessNames(const core::Ctx& ctx) {
  platform::ProcessSpec spec;
  spec.program = "powershell.exe";
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", "Get-Process | Select-Object -ExpandProperty Name"};
  spec.stderr_mode = platform::StderrMode::kDiscard;
  spec.timeout = std::chrono::seconds(15);
  spec.stdout_cap = 1u << 20;
  auto run = platform::Run(ctx, spec);
  if (!run) return run.error();
  if (run->timed_out || run->cancelled) return core::Error("list processes: powershell did not finish");
  return run->out;
}

}  // namespace tavrune::tools::drivesys

#include "tools/drive_sys.h"

#include <dirent.h>

#include <cctype>
#include <cstdio>

#include "platform/home.h"

namespace tavrune::tools::drivesys {

std::string RoamingAppDataDir() {
  if (auto v = platform::GetEnv("XDG_CONFIG_HOME"); v && !v->empty()) return *v;
  std::string home = platform::UserHomeDir();
  return home.empty() ? "" : home + "/.config";
}

std::string LocalAppDataDir() { return platform::LocalAppDataDir(); }

std::string NativeDrivePath(const std::string& drive_path) { return drive_path; }

core::Result<std::string> RunningProcessNames(const core::Ctx&) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return core::Error("list processes: /proc is not available");
  std::string names;
  while (dirent* e = ::readdir(proc)) {
    bool pid = e->d_name[0] != '\0';
    for (const char* c = e->d_name; *c != '\0' && pid; ++c) pid = std::isdigit(static_cast<unsigned char>(*c)) != 0;
    if (!pid) continue;
    std::string path = std::string("/proc/") + e->d_name + "/comm";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;  // ended meanwhile
    char buf[256];
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    names.append(buf, n);
    if (n == 0 || buf[n - 1] != '\n') names.push_back('\n');
  }
  ::closedir(proc);
  return names;
}

}  // namespace tavrune::tools::drivesys

#include "app/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"

namespace tavrune::app {

namespace fs = std::filesystem;

std::vector<std::string> InstallCandidates() {
  std::vector<std::string> out;
  std::string home = platform::UserHomeDir();
#ifdef _WIN32
  if (auto local = platform::GetEnv("LOCALAPPDATA"); local && !local->empty()) {
    out.push_back(core::PathText(core::U8Path(*local) / "Microsoft" / "WindowsApps"));
  }
#endif
  if (!home.empty()) {
    out.push_back(core::PathText(core::U8Path(home) / ".local" / "bin"));
    out.push_back(core::PathText(core::U8Path(home) / "bin"));
  }
  return out;
}

const char* InstalledName() {
#ifdef _WIN32
  return "tvr.exe";
#else
  return "tvr";
#endif
}

const char* HighlighterName() {
#ifdef _WIN32
  return "tvr-highlight.exe";
#else
  return "tvr-highlight";
#endif
}

core::Status InstallFrom(const std::string& exe_path, const std::vector<std::string>& candidates) {
  std::string chosen;
  for (const auto& dir : candidates) {
    std::error_code ec;
    const fs::path p = core::U8Path(dir);
    fs::create_directories(p, ec);
    if (!ec && fs::is_directory(p, ec)) {
      fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec);
      chosen = dir;
      break;
    }
  }
  if (chosen.empty()) {
    return core::Error(core::Sprintf("설치 가능한 디렉토리를 찾지 못했습니다.\n수동으로 %s 를 PATH에 있는 폴더로 복사하세요.",
                                     exe_path.c_str()));
  }
  std::ifstream in(core::U8Path(exe_path), std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    return core::Error("바이너리 읽기 실패: " + exe_path + ": " + std::strerror(errno));
  }
  std::string target = core::PathText(core::U8Path(chosen) / InstalledName());
  // Written beside the target and renamed over it: a running copy of the old program
  // and a failed write both leave the installed file whole.
  auto st = core::WriteFileAtomic(target, buf.str(), 0755);
  if (!st.ok()) return core::Wrap(core::Sprintf("설치 실패 (%s)", target.c_str()), st.error());
  // The syntax highlighter tvr starts for code views goes along when it is beside us.
  const fs::path helper = core::U8Path(exe_path).parent_path() / HighlighterName();
  std::error_code helper_ec;
  if (fs::is_regular_file(helper, helper_ec)) {
    std::ifstream hin(helper, std::ios::binary);
    std::ostringstream hbuf;
    hbuf << hin.rdbuf();
    std::string helper_target = core::PathText(core::U8Path(chosen) / HighlighterName());
    auto hst = hin ? core::WriteFileAtomic(helper_target, hbuf.str(), 0755)
                   : core::Status(core::Error("read " + core::PathText(helper)));
    if (!hst.ok()) return core::Wrap(core::Sprintf("설치 실패 (%s)", helper_target.c_str()), hst.error());
  }
  std::string msg = core::Sprintf("✓ 설치 완료: %s\n", target.c_str()) +
                    "  새 터미널을 열면 어디서든 tvr 를 사용할 수 있습니다.\n";
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  return core::Ok();
}

core::Status runInstall() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return core::Wrap("실행 파일 경로 확인 실패", exe.error());
  return InstallFrom(*exe, InstallCandidates());
}

}  // namespace tavrune::app

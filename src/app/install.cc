/*
 * Copies the running executable, plus a syntax-highlighter helper when one sits beside it, into
 * the first usable folder of a candidate list. It then reports whether that folder is on PATH.
 * InstallCandidates builds the list from the home directory, with the local app-data folder first
 * on Windows. InstallFrom walks the list, creates a folder only when it is missing, and writes
 * each file atomically with mode 0755. FolderOnPath compares entries by filesystem identity first
 * and falls back to normalized text, so a folder that does not exist yet can still match.
 */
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
  // With no home folder and no Windows folder the list is empty, and InstallFrom then fails with
  // the manual-copy message.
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

bool FolderOnPath(const std::string& dir, const std::string& path_env) {
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  auto same = [](const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // equivalent reports false with ec set when either path does not exist; the text comparison
    // below then decides.
    if (fs::equivalent(a, b, ec)) return true;
    // Trailing separators are trimmed but a lone "/" is kept, so "/home/u/bin/" and "/home/u/bin"
    // compare equal.
    std::string x = core::PathText(a.lexically_normal()), y = core::PathText(b.lexically_normal());
    while (x.size() > 1 && (x.back() == '/' || x.back() == '\\')) x.pop_back();
    while (y.size() > 1 && (y.back() == '/' || y.back() == '\\')) y.pop_back();
#ifdef _WIN32
    // Windows paths compare case-insensitively.
    return core::ToLower(x) == core::ToLower(y);
#else
    return x == y;
#endif
  };
  for (const auto& entry : core::Split(path_env, std::string(1, sep))) {
    // Empty entries, as in "a::b" or a trailing separator, are skipped so they never match.
    if (entry.empty()) continue;
    if (same(core::U8Path(entry), core::U8Path(dir))) return true;
  }
  return false;
}

std::string InstalledMessage(const std::string& target, const std::string& dir, const std::string& path_env) {
  std::string msg = core::Sprintf("✓ 설치 완료: %s\n", target.c_str());
  if (FolderOnPath(dir, path_env)) {
    msg += "  새 터미널을 열면 어디서든 tvr 를 사용할 수 있습니다.\n";
  } else {
    msg += core::Sprintf("  %s 폴더가 PATH에 없습니다. PATH에 추가한 뒤 새 터미널을 열면 어디서든 tvr 를 사용할 수 있습니다.\n",
                         dir.c_str());
  }
  return msg;
}

core::Status InstallFrom(const std::string& exe_path, const std::vector<std::string>& candidates) {
  std::string chosen;
  for (const auto& dir : candidates) {
    // A folder that is already there keeps its mode; a missing one is made with 0755.
    std::error_code ec;
    // The error code keeps is_directory from throwing, and an error counts as not a folder, so
    // MakeDirs is tried next.
    if (fs::is_directory(core::U8Path(dir), ec) || core::MakeDirs(dir, 0755).ok()) {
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
  // A missing or unopenable source leaves in false, so the error reports the errno text of the
  // failed open.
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
  // The helper is optional, but if it exists and cannot be copied the whole install fails, even
  // though the main program is already in place.
  if (fs::is_regular_file(helper, helper_ec)) {
    std::ifstream hin(helper, std::ios::binary);
    std::ostringstream hbuf;
    hbuf << hin.rdbuf();
    std::string helper_target = core::PathText(core::U8Path(chosen) / HighlighterName());
    auto hst = hin ? core::WriteFileAtomic(helper_target, hbuf.str(), 0755)
                   : core::Status(core::Error("read " + core::PathText(helper)));
    if (!hst.ok()) return core::Wrap(core::Sprintf("설치 실패 (%s)", helper_target.c_str()), hst.error());
  }
  // An unset PATH is treated as empty, which yields the not-on-PATH wording.
  std::string msg = InstalledMessage(target, chosen, platform::GetEnv("PATH").value_or(""));
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  return core::Ok();
}

core::Status runInstall() {
  auto exe = platform::ExecutablePath();
  // The install source is the program's own executable path; without it nothing is tried.
  if (!exe.ok()) return core::Wrap("실행 파일 경로 확인 실패", exe.error());
  return InstallFrom(*exe, InstallCandidates());
}

}  // namespace tavrune::app

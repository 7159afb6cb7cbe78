/*
 * Decides whether a project folder's settings may add hooks, MCP servers and allow rules, and
 * removes those parts when the folder is not trusted. Answers are stored in the state file's
 * folderTrust map under FolderTrustKey, so every lookup and every record uses the same canonical
 * path. ApplyProjectTrust builds a summary with TrustOf and returns the settings unchanged when
 * HasGated is false or the folder is trusted. Otherwise it reports through the installed reporter,
 * or through a default that prints to stderr once per folder per process. One mutex guards both
 * the reporter and the set of folders already reported.
 */
#include "config/trust.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "config/config.h"
#include "config/file_io.h"
#include "config/state.h"
#include "core/strings.h"
#include "core/u8path.h"

namespace tavrune::config {

namespace {

std::mutex g_report_mu;
std::function<void(const ProjectTrust&)> g_reporter;
std::set<std::string> g_reported;

void DefaultReport(const ProjectTrust& trust) {
  {
    std::lock_guard lock(g_report_mu);
    // insert returns false for a folder already reported, so the default notice appears at most
    // once per folder per process, and the lock is released before writing.
    if (!g_reported.insert(trust.folder).second) return;
  }
  const std::string text = UntrustedProjectNotice(trust);
  // Flushes stdout first so the notice does not appear out of order with output already buffered
  // there.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::string FolderTrustKey(const std::string& folder) {
  std::error_code ec;
  // An empty folder means the working folder. canonical resolves symlinks and "..", so different
  // spellings of the same folder share one answer; when it fails, for example for a folder that
  // does not exist, the key falls back to AbsolutePath.
  auto real = std::filesystem::canonical(core::U8Path(folder.empty() ? "." : folder), ec);
  if (!ec) return core::PathText(real);
  return AbsolutePath(folder);
}

ProjectTrust TrustOf(const std::string& project_dir, const Settings& project) {
  ProjectTrust t;
  t.folder = FolderTrustKey(project_dir);
  for (const auto& [event, entries] : project.hooks) {
    for (const auto& h : entries) t.hooks.push_back(event + ": " + h.command);
  }
  // Describes a server by the first transport it has: its command with arguments, then its URL,
  // then its pipe name, and otherwise just its name.
  auto describe = [](const std::string& name, const MCPServer& s) {
    if (!s.command.empty()) {
      std::string line = name + ": " + s.command;
      for (const auto& a : s.args) line += " " + a;
      return line;
    }
    if (!s.url.empty()) return name + ": " + s.url;
    if (!s.pipe_name.empty()) return name + ": pipe " + s.pipe_name;
    return name;
  };
  for (const auto& [name, reg] : project.mcps) t.mcp_servers.push_back(describe(name, reg.server));
  for (const auto& [name, server] : project.mcp_servers) {
    // A server in mcp_servers is listed only when mcps has no entry of the same name, so a server
    // named in both appears once.
    if (project.mcps.count(name) == 0) t.mcp_servers.push_back(describe(name, server));
  }
  t.allow_rules = project.permissions.allow;
  // The state file is read fresh on each call. When no answer is recorded, decided and trusted
  // keep their defaults.
  const State state = LoadState();
  if (auto it = state.folder_trust.find(t.folder); it != state.folder_trust.end()) {
    t.decided = true;
    t.trusted = it->second.trusted;
  }
  return t;
}

ProjectTrust QueryProjectTrust(const std::string& project_dir) {
  Settings project;
  // For an empty dir or the home folder, no project file is read and the summary is built from
  // empty Settings.
  if (!project_dir.empty() && !ProjectIsHome(project_dir)) project = ReadSettingsFile(ProjectSettingsPath(project_dir));
  return TrustOf(project_dir, project);
}

core::Status RecordProjectTrust(const std::string& project_dir, bool trusted) {
  State state = LoadState();
  // operator[] creates the entry on the first answer and overwrites any earlier answer; the rest
  // of the loaded state is saved back as it was.
  FolderTrust& t = state.folder_trust[FolderTrustKey(project_dir)];
  t.trusted = trusted;
  t.decided_at = Timestamp::Now();
  // If the folder cannot be ensured, the function returns that status and the answer is not saved.
  if (auto st = EnsureDir(); !st.ok()) return st;
  return SaveState(state);
}

bool IsFolderTrusted(const std::string& project_dir) {
  const State state = LoadState();
  auto it = state.folder_trust.find(FolderTrustKey(project_dir));
  return it != state.folder_trust.end() && it->second.trusted;
}

// Removes exactly the parts that TrustOf lists: hooks, both MCP maps and the allow rules. Deny and
// ask rules are kept.
Settings WithoutGated(const Settings& project) {
  Settings s = project;
  s.hooks.clear();
  s.mcps.clear();
  s.mcp_servers.clear();
  s.permissions.allow.clear();
  return s;
}

Settings ApplyProjectTrust(const std::string& project_dir, const Settings& project) {
  ProjectTrust trust = TrustOf(project_dir, project);
  // A trusted folder is returned unchanged even when it has gated parts. An undecided or refused
  // folder is reported on every call, though the default reporter prints only once per folder.
  if (!trust.HasGated() || trust.trusted) return project;
  std::function<void(const ProjectTrust&)> reporter;
  {
    std::lock_guard lock(g_report_mu);
    // The reporter is copied under the lock and called after the lock is released, so a reporter
    // that calls SetUntrustedProjectReporter does not deadlock on the non-recursive mutex.
    reporter = g_reporter;
  }
  if (reporter) {
    reporter(trust);
  } else {
    DefaultReport(trust);
  }
  return WithoutGated(project);
}

void SetUntrustedProjectReporter(std::function<void(const ProjectTrust&)> reporter) {
  std::lock_guard lock(g_report_mu);
  g_reporter = std::move(reporter);
}

std::string UntrustedProjectNotice(const ProjectTrust& trust) {
  // The notice starts with the folder's settings path, gives each skipped hook, server and allow
  // rule its own line, and ends with a trust command whose folder is quoted by core::Quote.
  std::string out = core::Sprintf("[tavrune/config] 신뢰하지 않은 폴더의 프로젝트 설정 일부를 건너뜁니다: %s\n",
                                  ProjectSettingsPath(trust.folder).c_str());
  for (const auto& h : trust.hooks) out += "  - 훅 " + h + "\n";
  for (const auto& m : trust.mcp_servers) out += "  - MCP 서버 " + m + "\n";
  for (const auto& r : trust.allow_rules) out += "  - 허용 규칙 " + r + "\n";
  out += core::Sprintf("  거부(deny)·확인(ask) 규칙은 그대로 적용됩니다. 이 폴더를 신뢰하려면: tvr trust %s\n",
                       core::Quote(trust.folder).c_str());
  return out;
}

}  // namespace tavrune::config

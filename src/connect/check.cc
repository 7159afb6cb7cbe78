/*
 * Builds the `tvr check` report in a string and prints it in at most two pieces. The envelope
 * section parses the variable's text against the clock's current time. The registration section
 * reads only the user settings' mcps. Then each auto-start registration whose auth resolves is
 * started through a local mcp::Manager under kCheckStartTimeout, and tools are counted per server.
 * Early returns print what was gathered so far; no path reports failure to the caller.
 */
#include "connect/check.h"

#include <cmath>

#include "config/cfg.h"
#include "config/secrets.h"
#include "core/strings.h"
#include "mcp/envelope.h"
#include "mcp/manager.h"

namespace tavrune::connect {

namespace {

using mcp::EscapeControls;

// Whole minutes split into hours and leftover minutes, e.g. 5400 s gives 90 m, shown as "1h 30m".
// Seconds under a minute are dropped. Both callers pass at least 30 minutes.
std::string HoursMinutes(std::chrono::seconds left) {
  const long long m = left.count() / 60;
  return core::Sprintf("%lldh %lldm", m / 60, m % 60);
}

void EnvelopeReport(const std::string& value, const config::Timestamp& now, std::string& out) {
  out += "\n📋 QUILLPAD_AGENT_CONNECTION 환경변수:\n";
  auto parsed = mcp::ParseEnvelope(mcp::EnvironmentEnvelopeText(value), now);
  // A parse error is printed with its control characters escaped. Text that isn't in envelope form
  // gives no value and leaves only the section header.
  if (!parsed) {
    out += "  ✘ 파싱 실패: " + EscapeControls(parsed.error().message()) + "\n";
    return;
  }
  if (!parsed->has_value()) return;
  const mcp::Envelope& env = **parsed;
  out += "  issuer:  " + EscapeControls(env.Issuer) + "\n";
  out += "  name:    " + EscapeControls(env.Name) + "\n";
  if (!env.DisplayTitle.empty()) out += "  title:   " + EscapeControls(env.DisplayTitle) + "\n";
  if (!env.DisplaySubjectID.empty()) out += "  box_id:  " + EscapeControls(env.DisplaySubjectID) + "\n";
  out += "  url:     " + EscapeControls(env.TransportURL) + "\n";
  // Without an expiry the report ends after the url line.
  if (!env.HasExpiry()) return;
  const std::string when = LocalTime(env.Expires, "%H:%M:%S");
  const auto left = env.Expires.ToTimePoint() - now.ToTimePoint();
  // Three bands by time left. Past expiry shows the minutes since, rounded by %.0f. Thirty minutes
  // or more shows hours and minutes. Less shows whole minutes truncated by duration_cast, e.g. 20
  // m 50 s left shows 20.
  if (left < std::chrono::seconds(0)) {
    const double minutes = std::chrono::duration<double>(-left).count() / 60.0;
    out += core::Sprintf("  ⛔ 만료: %s (%.0f분 전 만료)\n", when.c_str(), minutes);
  } else if (left >= std::chrono::minutes(30)) {
    out += "  ✓ 만료: " + when + " (" + HoursMinutes(std::chrono::duration_cast<std::chrono::seconds>(left)) + " 남음)\n";
  } else {
    out += core::Sprintf("  ⚠ 만료: %s (%lld분 후)\n", when.c_str(),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(left).count()));
  }
}

// Empty unless the server names a secret that loads; a missing secret adds no line. It uses the
// same 30-minute split as the envelope expiry, with minutes integer-divided from seconds.
std::string SecretLine(const config::MCPServer& server, const config::Timestamp& now) {
  if (server.secret_ref.empty()) return "";
  auto secret = config::LoadSecret(server.secret_ref);
  if (!secret) return "";
  if (!secret->expires_at) return "    ✓ 토큰 유효 (만료 없음)\n";
  if (secret->HasExpired(now)) return "    ⛔ 토큰 만료됨\n";
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(secret->expires_at->ToTimePoint() - now.ToTimePoint());
  if (left >= std::chrono::minutes(30)) return "    ✓ 토큰 유효 (" + HoursMinutes(left) + " 남음)\n";
  return core::Sprintf("    ⚠ 토큰 %lld분 후 만료\n", static_cast<long long>(left.count() / 60));
}

}  // namespace

void RunCheck(const std::optional<std::string>& env_value, const Print& print, core::Clock& clock) {
  const config::Timestamp now = config::Timestamp::FromTimePoint(clock.Now());
  std::string out = "tvr check — 연결 상태 확인\n";
  for (int i = 0; i < 37; ++i) out += "─";
  out += "\n";
  // An unset and an empty variable take the same branch.
  if (!env_value || env_value->empty()) {
    out += "\n  ℹ QUILLPAD_AGENT_CONNECTION 환경변수 없음\n";
  } else {
    EnvelopeReport(*env_value, now, out);
  }
  auto cfg = config::NewCfg();
  if (!cfg) {
    print(out + "\n✘ 설정 로드 실패: " + cfg.error().message() + "\n");
    return;
  }
  // Only the user settings are read, so registrations elsewhere are neither listed nor tested.
  std::map<std::string, config::MCPRegistration> registrations;
  (*cfg)->Read([&](const config::Settings& user, const config::Settings&, const config::State&, const std::string&) {
    registrations = user.mcps;
  });
  out += core::Sprintf("\n📡 등록된 MCP 서버 (%zu개):\n", registrations.size());
  if (registrations.empty()) {
    print(out + "  (없음) — REPL에서 envelope을 붙여넣거나 QUILLPAD_AGENT_CONNECTION 환경변수를 설정하세요.\n");
    return;
  }
  for (const auto& [name, reg] : registrations) {
    out += "  • " + EscapeControls(name) + (reg.auto_start ? " [auto-start]" : "") + "\n";
    if (!reg.server.url.empty()) out += "    url: " + EscapeControls(reg.server.url) + "\n";
    out += SecretLine(reg.server, now);
  }
  out += "\n🔌 MCP 연결 테스트:\n";
  std::map<std::string, config::MCPServer> servers;
  for (const auto& [name, reg] : registrations) {
    // Only auto-start registrations are tried. An auth failure is noted and that server skipped,
    // while the others are still started.
    if (!reg.auto_start) continue;
    auto resolved = config::ResolveAuth(reg);
    if (!resolved) {
      out += "  ✘ " + EscapeControls(name) + ": 인증 해석 실패: " + resolved.error().message() + "\n";
      continue;
    }
    servers.emplace(name, std::move(*resolved));
  }
  if (servers.empty()) {
    print(out + "  (auto-start 서버 없음)\n");
    return;
  }
  // Shown before the connections are tried: they may take the whole time-out.
  print(out);
  // Cleared so the second print carries only the connection results.
  out.clear();
  mcp::Manager manager;
  auto start = core::WithTimeout(core::Background(), kCheckStartTimeout);
  // All servers share one deadline through start.ctx; cancel releases that context once StartAll
  // returns.
  auto st = manager.StartAll(start.ctx, servers);
  start.cancel();
  // A StartAll error is printed whole, and then no per-server counts appear.
  if (!st) {
    out += "  ✘ 연결 실패: " + mcp::EscapeControls(st.error().message()) + "\n";
  } else {
    std::map<std::string, std::size_t> counts;
    std::size_t total = 0;
    // Counts come from the tools alone, keyed by ServerName in map order, so a started server with
    // no tools gets no line.
    for (const auto& tool : manager.AllTools()) {
      ++counts[tool.ServerName];
      ++total;
    }
    for (const auto& [name, n] : counts) out += core::Sprintf("  ✓ %s — %zu개 도구\n", EscapeControls(name).c_str(), n);
    out += core::Sprintf("\n✓ 총 %zu개 도구 사용 가능. 환경 이상 없음.\n", total);
  }
  // The servers started for the test (child processes among them) end with it.
  manager.StopAll();
  print(out);
}

}  // namespace tavrune::connect

/*
 * Turns a pasted capability envelope into a registered, connected MCP server. tryIngestEnvelope
 * parses the text and turns it away if its issuer is not among the user's trusted issuers or it
 * has expired. Otherwise it shows ConsentScreen, reads a yes/no and passes a yes to
 * persistAndConnect; runPlainEnvelopeIngest runs the same checks without asking. persistAndConnect
 * stores sensitive headers as a secret under SecretRef(name), writes the registration, clears
 * older grants from the same issuer, connects through the session's manager and saves a tool
 * snapshot in the state.
 */
#include "connect/ingest.h"

#include <algorithm>
#include <iostream>

#include "config/secrets.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrune::connect {

namespace {

using mcp::EscapeControls;

// Copies only the user settings' trustedIssuers; the project settings passed to the callback are
// ignored.
std::vector<std::string> UserTrustedIssuers(const config::Cfg& cfg) {
  std::vector<std::string> list;
  cfg.Read([&](const config::Settings& user, const config::Settings&, const config::State&, const std::string&) {
    list = user.trusted_issuers;
  });
  return list;
}

// An envelope without expiry never counts as expired; otherwise it is expired once now is after
// Expires.
bool Expired(const mcp::Envelope& env, const config::Timestamp& now) { return env.HasExpiry() && now.After(env.Expires); }

std::chrono::seconds Left(const config::Timestamp& until, const config::Timestamp& now) {
  return std::chrono::duration_cast<std::chrono::seconds>(until.ToTimePoint() - now.ToTimePoint());
}

// An empty answer counts as yes, the [Y/n] default. "ㅛ" is what the y key types under the Korean
// two-set layout.
bool IsYes(const std::string& answer) {
  const std::string a = core::ToLower(core::TrimSpace(answer));
  return a.empty() || a == "y" || a == "yes" || a == "ㅛ";
}

// End of input or a read error answers "n", so a closed standard input never registers anything.
std::string ReadStdinLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return "n";
  return line;
}

// Removes the user's registrations named prefix + "-" + anything (other than keep) that
// the same issuer made: a grant for one box replaces the grants for the issuer's other
// boxes, never a server the user registered by hand.
std::vector<std::string> RemoveIssuerGrantsByPrefix(config::Cfg& cfg, const std::string& prefix,
                                                    const std::string& issuer, const std::string& keep) {
  std::vector<std::string> removed;
  // With no prefix or no issuer, nothing is matched or removed.
  if (prefix.empty() || issuer.empty()) return removed;
  auto st = cfg.Update([&](config::Mutator& m) {
    // Cleared at the start of the callback so the list holds only the names of the pass that ran
    // last.
    removed.clear();
    for (auto it = m.User.mcps.begin(); it != m.User.mcps.end();) {
      // Example: registering "docs-b7" from issuer X removes "docs-a1" made by X. It keeps
      // "docs-b7" itself, a bare "docs", and a "docs-c3" whose issuer_name differs.
      if (it->first != keep && core::StartsWith(it->first, prefix + "-") && it->second.issuer_name == issuer) {
        removed.push_back(it->first);
        it = m.User.mcps.erase(it);
      } else {
        ++it;
      }
    }
    // The user settings are marked for saving only when something was erased.
    m.UserDirty = !removed.empty();
    return core::Ok();
  });
  // On a failed update nothing counts as removed, so no session is disconnected and no secret
  // deleted on its account.
  if (!st) removed.clear();
  return removed;
}

void CleanUpOlderGrants(const mcp::Envelope& env, config::Cfg& cfg, ConsoleState& state) {
  config::MCPRegistry registry(cfg);
  std::vector<std::string> removed;
  // Two sweeps: by subject id when the envelope has both issuer and subject, and by the name's
  // prefix up to its last dash. A name without a dash, or whose only dash is its first character,
  // skips the prefix sweep.
  if (!env.Issuer.empty() && !env.DisplaySubjectID.empty()) {
    auto stale = registry.RemoveStaleBySubject(env.Issuer, env.DisplaySubjectID, env.Name);
    if (stale) removed = *stale;
  }
  const auto dash = env.Name.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    auto more = RemoveIssuerGrantsByPrefix(cfg, env.Name.substr(0, dash), env.Issuer, env.Name);
    removed.insert(removed.end(), more.begin(), more.end());
  }
  // Both sweeps can find the same name; sorting and unique make each one disconnect and lose its
  // secret once.
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  for (const auto& name : removed) {
    // Live connections are closed only when a session manager exists; errors from disconnecting
    // and from deleting the secret are ignored.
    if (state.Session && state.Session->MCPManager) (void)state.Session->MCPManager->DisconnectOne(name);
    (void)config::DeleteSecret(SecretRef(name));
  }
  if (!removed.empty()) {
    state.print("\n  " + Paint(ansi::kGrey, "이전 등록 정리:") + " " + EscapeControls(core::Join(removed, ", ")) + "\n");
  }
}

// A one-line JSON event shown dimmed after the success message; expires, subject_id and title are
// added only when present.
std::string EventLine(const mcp::Envelope& env, std::size_t tool_count) {
  core::Json event = {{"issuer", env.Issuer},
                      {"name", env.Name},
                      {"scopes", env.Scopes},
                      {"tool_count", tool_count},
                      {"type", "capability_registered"},
                      {"version", 1}};
  if (env.HasExpiry()) event["expires"] = env.Expires.Format();
  if (!env.DisplaySubjectID.empty()) event["subject_id"] = env.DisplaySubjectID;
  if (!env.DisplayTitle.empty()) event["title"] = env.DisplayTitle;
  return "    " + Paint(ansi::kDim, "[tvr:event] " + core::Dump(event)) + "\n";
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The label is "envelope v1" or "legacy v<SchemaVersion>". With under 5 minutes left the whole
// expiry text turns red. The prompt ends without a newline, so the answer is typed on the same
// line.
std::string ConsentScreen(const mcp::Envelope& env, const config::Timestamp& now) {
  const std::string label = env.SourceFormat == mcp::kSourceFormatV1
                                ? "envelope v1"
                                : "legacy v" + std::to_string(env.SchemaVersion);
  std::string out = "\n  " + Paint(ansi::kBold, EscapeControls(env.Issuer)) + "가 임시 capability를 요청합니다 (" +
                    Paint(ansi::kDim, label) + "):\n\n";
  if (!env.DisplayTitle.empty()) out += "    Title:    " + EscapeControls(env.DisplayTitle) + "\n";
  if (!env.DisplaySubjectID.empty()) out += "    Subject:  " + EscapeControls(env.DisplaySubjectID) + "\n";
  out += "    Grants:   " + EscapeControls(core::Join(env.Scopes, ", ")) + "\n";
  out += "    Server:   " + EscapeControls(env.TransportURL) + "\n";
  out += "    Register: " + EscapeControls(env.Name) + "\n";
  if (env.HasExpiry()) {
    const std::string when = LocalTime(env.Expires, "%Y-%m-%d %H:%M %Z");
    const auto left = Left(env.Expires, now);
    if (left >= std::chrono::minutes(5)) {
      out += "    Expires:  " + when + " (남은 시간 " + RemainingText(left) + ")\n";
    } else {
      out += "    Expires:  " + Paint(ansi::kRed, when + " — 남은 시간 " + RemainingText(left) + " (곧 만료)") + "\n";
    }
  }
  if (!env.DisplayNote.empty()) {
    // Trailing line breaks are dropped so the note doesn't end in empty indented lines; each
    // remaining line is indented and escaped on its own.
    std::string note = env.DisplayNote;
    while (!note.empty() && (note.back() == '\n' || note.back() == '\r')) note.pop_back();
    out += "\n";
    for (const auto& line : core::Split(note, "\n")) out += "    " + EscapeControls(line) + "\n";
  }
  out += "\n  이 capability를 등록할까요? [Y/n] ";
  return out;
}

// Returns false only when the text is not in envelope form, leaving it to the caller. Every other
// outcome, failures included, returns true so the text is consumed. The two unnamed callbacks are
// not used.
bool tryIngestEnvelope(const std::string& text, ConsoleState& state, const std::function<void()>&,
                       const std::function<void()>&, const LineReader& read_line) {
  const config::Timestamp now = state.now();
  auto parsed = mcp::ParseEnvelope(text, now);
  if (parsed.ok() && !parsed->has_value()) return false;
  // A malformed envelope is still consumed, since it may carry a token in plain text.
  if (!parsed.ok()) {
    state.print("\n" + RedMark("  capability envelope 형식이지만 검증 실패: " + EscapeControls(parsed.error().message())) +
                "    토큰 평문이 포함된 텍스트라 LLM context에는 전달하지 않았습니다.\n\n");
    return true;
  }
  const mcp::Envelope& env = **parsed;
  auto cfg = config::NewCfg();
  if (!cfg) {
    state.print("\n" + RedMark("  설정 로드 실패: " + cfg.error().message()) + "\n");
    return true;
  }
  if (!mcp::IsTrustedIssuer(env.Issuer, UserTrustedIssuers(**cfg))) {
    state.print("\n" + RedMark("  untrusted issuer: " + EscapeControls(env.Issuer)) +
                "    envelope이 신뢰 목록에 없는 발급자에서 왔습니다. 토큰을 LLM에 전달하지 않고 폐기합니다.\n"
                "    이 발급자를 허용하려면 ~/.tavrune/settings.json의 trustedIssuers를 편집하세요.\n\n");
    return true;
  }
  if (Expired(env, now)) {
    state.print("\n" + RedMark("  envelope 이미 만료됨 (" + LocalTime(env.Expires, "%Y-%m-%d %H:%M:%S %Z") + ")") +
                "    발급자에서 새 token을 받아 다시 paste하세요.\n\n");
    return true;
  }
  state.print(ConsentScreen(env, now));
  // Starts as "n", so a read_line error declines. Without a reader, standard input is read
  // directly.
  std::string answer = "n";
  if (read_line) {
    auto line = read_line("");
    if (line) answer = *line;
  } else {
    answer = ReadStdinLine();
  }
  if (!IsYes(answer)) {
    state.print("\n  취소됨. envelope 폐기 (LLM context 미전달).\n\n");
    return true;
  }
  // Registration errors are printed, not returned; the envelope still counts as handled.
  if (auto st = persistAndConnect(env, **cfg, state); !st) {
    state.print("\n" + RedMark("  등록 실패: " + st.error().message()) + "\n");
  }
  return true;
}

core::Status persistAndConnect(const mcp::Envelope& env, config::Cfg& cfg, ConsoleState& state) {
  const config::Timestamp now = state.now();
  // Sensitive headers go to the secret store and the others stay in the registration. The secret's
  // expiry follows the envelope's.
  auto [sensitive, other] = env.SplitSensitive();
  config::MCPServer server;
  server.url = env.TransportURL;
  server.transport = "http";
  server.headers = other;
  if (!sensitive.empty()) {
    config::Secret secret;
    secret.type = config::kSecretTypeMCP;
    secret.headers = sensitive;
    secret.created_at = now;
    if (env.HasExpiry()) secret.expires_at = env.Expires;
    if (auto st = config::SaveSecret(SecretRef(env.Name), secret); !st) return core::Wrap("save secret", st.error());
    // secret_ref is set only when a secret was saved, so a server without sensitive headers has
    // none.
    server.secret_ref = SecretRef(env.Name);
  }

  config::MCPRegistry registry(cfg);
  config::MCPRegistration reg;
  reg.server = server;
  const auto existing = registry.List();
  // Registering an existing name again keeps its created_at (now if that was zero), persistence
  // and auto_start. A new name starts as runtime with auto-start on.
  if (auto it = existing.find(env.Name); it != existing.end()) {
    reg.created_at = it->second.created_at.IsZero() ? now : it->second.created_at;
    reg.persistence = it->second.persistence;
    reg.auto_start = it->second.auto_start;
  } else {
    reg.created_at = now;
    reg.persistence = config::kPersistenceRuntime;
    reg.auto_start = true;
  }
  reg.issuer_name = env.Issuer;
  reg.subject_id = env.DisplaySubjectID;
  reg.display_title = env.DisplayTitle;
  if (auto st = registry.Add(env.Name, reg); !st) return core::Wrap("register", st.error());

  // Reached only after Add succeeded, so a failed registration leaves the older grants in place.
  CleanUpOlderGrants(env, cfg, state);

  mcp::Manager& manager = state.EnsureManager();
  auto resolved = config::ResolveAuth(reg);
  // Auth or connection failures after Add are printed as warnings and return Ok. The registration
  // and secret stay, and auto_start decides whether a restart retries.
  if (!resolved) {
    state.print("\n" + RedBang("  등록 완료. 다만 ResolveAuth 실패: " + resolved.error().message()) +
                core::Sprintf("    재시작 시 AutoStart=%s로 재시도됩니다.\n", BoolText(reg.auto_start)));
    return core::Ok();
  }
  state.print("\n  연결 중... (서버 첫 응답은 최대 30초 소요될 수 있습니다)\n");
  auto connect = core::WithTimeout(core::Background(), kIngestConnectTimeout);
  auto st = manager.ConnectOne(connect.ctx, env.Name, *resolved);
  connect.cancel();
  if (!st) {
    state.print(RedBang("  등록 완료, 연결 실패: " + st.error().message()) +
                core::Sprintf("    재시작 후 자동 재연결됩니다 (AutoStart=%s).\n", BoolText(reg.auto_start)));
    return core::Ok();
  }

  std::vector<std::string> names;
  // Only this server's tools are kept, sorted by name for the snapshot and the count.
  for (const auto& tool : manager.AllTools()) {
    if (tool.ServerName == env.Name) names.push_back(tool.ToolName);
  }
  std::sort(names.begin(), names.end());
  auto snap = cfg.Update([&](config::Mutator& m) {
    config::ToolSnapshot s;
    s.mcp_name = env.Name;
    s.tool_count = static_cast<std::int64_t>(names.size());
    s.tool_names = names;
    s.connected_at = now;
    // The offset is zeroed before the snapshot is stored.
    s.connected_at.utc_offset = 0;
    m.State.tool_snapshots[env.Name] = std::move(s);
    m.StateDirty = true;
    return core::Ok();
  });
  // A failed snapshot save is shown but does not fail the ingest.
  if (!snap) state.print("  (snapshot 저장 실패: " + snap.error().message() + " — 운영에는 영향 없음)\n");

  std::string out = GreenMark(core::Sprintf("  %s 등록·연결됨 — %zu개 도구 사용 가능", env.Name.c_str(), names.size()));
  if (!env.DisplayTitle.empty()) {
    out += "    대상: " + EscapeControls(env.DisplayTitle);
    if (!env.DisplaySubjectID.empty()) out += "  (" + EscapeControls(env.DisplaySubjectID) + ")";
    out += "\n";
  }
  // The one-box scope note is added only for legacy envelopes from kDocumentServiceIssuer.
  if (env.SourceFormat == mcp::kSourceFormatLegacy && env.Issuer == mcp::kDocumentServiceIssuer) {
    out += "    범위: 이 토큰은 위 박스 하나에만 접근 가능. list_documents 같은 전체 목록 호출은 서버에서 403 거부 — "
           "describe_document, read_context_window 등 박스 내부 도구를 사용.\n";
  }
  out += "    다음 프롬프트부터 LLM이 도구를 호출할 수 있습니다.\n";
  out += EventLine(env, names.size());
  out += "\n";
  state.print(out);
  return core::Ok();
}

// Plain mode runs the same issuer and expiry checks with no consent prompt. Its errors go to
// streams.err, or standard error when that is empty, and are returned as errors, unlike the
// console path.
core::Status runPlainEnvelopeIngest(const mcp::Envelope& env, const PlainStreams& streams) {
  ConsoleState state;
  state.Out = streams.out;
  state.Clock = streams.clock;
  Print err = streams.err ? streams.err : StderrPrint();
  auto cfg = config::NewCfg();
  if (!cfg) return core::Wrap("config load", cfg.error());
  if (!mcp::IsTrustedIssuer(env.Issuer, UserTrustedIssuers(**cfg))) {
    err("untrusted issuer: " + EscapeControls(env.Issuer) + "\n");
    err("  add " + core::Quote(env.Issuer) + " to Settings.TrustedIssuers to allow.\n");
    return core::Error("untrusted issuer");
  }
  if (Expired(env, state.now())) {
    err("envelope already expired (" + LocalTime(env.Expires, "%Y-%m-%d %H:%M:%S %z %Z") + ")\n");
    return core::Error("expired");
  }
  std::string out = "?? envelope (plain mode, auto-accept):\n";
  out += "  issuer:     " + EscapeControls(env.Issuer) + "\n";
  out += "  name:       " + EscapeControls(env.Name) + "\n";
  if (!env.DisplayTitle.empty()) out += "  title:      " + EscapeControls(env.DisplayTitle) + "\n";
  if (!env.DisplaySubjectID.empty()) out += "  subject:    " + EscapeControls(env.DisplaySubjectID) + "\n";
  out += "  expires:    " + env.Expires.Format() + "\n";
  out += "  scopes:     " + EscapeControls(core::Join(env.Scopes, ", ")) + "\n";
  state.print(out);
  // A fresh session and manager for this call, as there is no console session to reuse.
  state.Session = std::make_shared<agent::Session>();
  state.Session->MCPManager = std::make_shared<mcp::Manager>();
  if (auto st = persistAndConnect(env, **cfg, state); !st) return core::Wrap("ingest", st.error());
  state.print("?? registered.\n");
  return core::Ok();
}

}  // namespace tavrune::connect

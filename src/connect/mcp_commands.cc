/*
 * Carries out the console's "/mcp" subcommands: a dispatcher picks add, list or remove, and each
 * prints its outcome on the console instead of returning it. Add first rejoins quoted words and
 * parses the flags, then checks the transport and the name. It sends sensitive headers to a secret
 * record, which is saved before the registration is written, and keeps the other headers in the
 * settings. Only after the registration is stored does it create the session's manager, resolve
 * the credentials and connect with a timeout. List marks a registration live when the session
 * holds any tool of that server, and remove deletes the registration, then the secret record, then
 * the connection.
 */
#include "connect/mcp_commands.h"

#include <set>

#include "config/cfg.h"
#include "config/secrets.h"
#include "core/strings.h"
#include "mcp/envelope.h"

namespace tavrune::connect {

namespace {

// Shown for an empty "/mcp", for an add with fewer than two words and after an unknown subcommand.
void PrintHelp(ConsoleState& state) {
  state.print(
      "\n  /mcp 사용법:\n"
      "    /mcp add <이름> <URL> [--header \"K: V\"] [--transport http]\n"
      "    /mcp list\n"
      "    /mcp remove <이름>\n\n"
      "  예: /mcp add quillpad-box-xxx http://127.0.0.1:3100/mcp \\\n"
      "        --header \"Authorization: Bearer <token>\"\n\n");
}

void Fail(ConsoleState& state, const std::string& text) { state.print("\n" + RedMark("  " + text) + "\n"); }

// The console splits a command line at white space; a quoted header such as
// --header "Authorization: Bearer x" arrives as several words. Words from one that opens a
// quote to the one that closes it are put back together (with single blanks).
std::vector<std::string> JoinQuoted(const std::vector<std::string>& words) {
  // Example: ["--header", "\"Authorization:", "Bearer", "tok\""] becomes ["--header",
  // "\"Authorization: Bearer tok\""]; the quotes stay and stripOuterQuotes removes them later.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const char q = w.empty() ? 0 : w.front();
    // A word that does not open a quote, or one that opens and closes its own quote such as 'X=a',
    // passes as it is; a lone quote character of size one opens a quote.
    if ((q != '"' && q != '\'') || (w.size() >= 2 && w.back() == q)) {
      out.push_back(w);
      continue;
    }
    std::string joined = w;
    std::size_t j = i + 1;
    for (; j < words.size(); ++j) {
      joined += " " + words[j];
      // The group ends at the first later word whose last character is the same quote character.
      if (!words[j].empty() && words[j].back() == q) break;
    }
    if (j == words.size()) {  // never closed: leave the words as they were
      out.push_back(w);
      continue;
    }
    // When the group never closes, only the opening word is pushed, and the loop then looks at
    // each following word again on its own.
    out.push_back(joined);
    // The words folded into the group are skipped.
    i = j;
  }
  return out;
}

std::string PadRight(const std::string& s, std::size_t width) {
  // Counts runes, not bytes, so multibyte names line up. Example: "box" at width 30 gets 27
  // blanks.
  const std::size_t n = core::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string TransportText(const config::MCPServer& s) {
  // The first non-empty field wins, in this order: url, then pipe_name, then command.
  if (!s.url.empty()) return "http " + s.url;
  if (!s.pipe_name.empty()) return "pipe " + s.pipe_name;
  if (!s.command.empty()) return "stdio " + s.command;
  return "(none)";
}

}  // namespace

std::string stripOuterQuotes(const std::string& text) {
  std::string t(core::TrimSpace(text));
  // Example: "  'a b'  " gives "a b", while "\"a'" stays as it is because the two quotes differ,
  // and a lone "\"" stays because it is shorter than two.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return t.substr(1, t.size() - 2);
  }
  return t;
}

bool parseHeaderKV(const std::string& text, std::string& name, std::string& value) {
  auto at = text.find(':');
  // A colon at position 0 does not count, so ":x=y" falls back to the "=" and gives name ":x" and
  // value "y".
  if (at == std::string::npos || at == 0) {
    at = text.find('=');
    if (at == std::string::npos || at == 0) return false;
  }
  // Only the first separator splits: "Accept:a:b" gives value "a:b", and "=x:y" splits at its
  // colon into "=x" and "y".
  name = std::string(core::TrimSpace(std::string_view(text).substr(0, at)));
  value = std::string(core::TrimSpace(std::string_view(text).substr(at + 1)));
  return true;
}

core::Result<MCPAddFlags> parseMCPAddFlags(const std::vector<std::string>& words) {
  MCPAddFlags flags;
  // Every flag takes the next word as its value, so the words are read in pairs; an unknown word
  // fails even when it is the last word.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    const bool has_value = i + 1 < words.size();
    if (flag == "--header" || flag == "-H") {
      if (!has_value) return core::Error("--header missing value", core::ErrorKind::kInvalidArgument);
      const std::string text = stripOuterQuotes(words[i + 1]);
      std::string name, value;
      if (!parseHeaderKV(text, name, value)) {
        return core::Error("--header expects \"Key: Value\" or Key=Value, got " + core::Quote(text),
                           core::ErrorKind::kInvalidArgument);
      }
      // A repeated header replaces the earlier one, so "A: 1" followed by "A: 2" keeps 2.
      flags.headers[name] = value;
    } else if (flag == "--transport") {
      if (!has_value) return core::Error("--transport missing value", core::ErrorKind::kInvalidArgument);
      // The value is stored unchecked here; cmdMCPAdd refuses anything but an empty value or
      // "http".
      flags.transport = words[i + 1];
    } else {
      return core::Error("unknown flag: " + flag, core::ErrorKind::kInvalidArgument);
    }
  }
  return flags;
}

void cmdMCP(const std::vector<std::string>& words, ConsoleState& state) {
  if (words.empty()) {
    PrintHelp(state);
    return;
  }
  // rest holds the words after the subcommand; each handler sees only these.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string& sub = words[0];
  if (sub == "add") {
    cmdMCPAdd(rest, state);
  } else if (sub == "list" || sub == "ls") {
    cmdMCPList(rest, state);
  } else if (sub == "remove" || sub == "rm") {
    cmdMCPRemove(rest, state);
  } else {
    // The typed word is echoed with its control characters escaped.
    state.print("\n  알 수 없는 하위 명령: " + mcp::EscapeControls(sub) + "\n");
    PrintHelp(state);
  }
}

void cmdMCPAdd(const std::vector<std::string>& raw_words, ConsoleState& state) {
  // The rejoining happens before the count, so a quoted header split by the console counts as a
  // single word.
  const std::vector<std::string> words = JoinQuoted(raw_words);
  if (words.size() < 2) {
    PrintHelp(state);
    return;
  }
  const std::string& name = words[0];
  const std::string& url = words[1];
  auto flags = parseMCPAddFlags(std::vector<std::string>(words.begin() + 2, words.end()));
  if (!flags) {
    Fail(state, flags.error().message());
    return;
  }
  // An empty transport passes and is stored as empty.
  if (!flags->transport.empty() && flags->transport != "http") {
    Fail(state, "지원되지 않는 transport: " + core::Quote(flags->transport) +
                    " (현재는 \"http\"만 지원 — see docs/mcp-http-transport-plan.md §3)");
    return;
  }
  // The name becomes a secret file name, a settings key and part of every tool name.
  if (!mcp::ValidServerName(name)) {
    Fail(state, "잘못된 이름: " + core::Quote(name) + " (영문자, 숫자, \".\", \"_\", \"-\"만 사용, \".\"로 시작 불가)");
    return;
  }
  config::MCPServer server;
  server.url = url;
  server.transport = flags->transport;
  std::map<std::string, std::string> sensitive;
  // IsSensitiveHeader picks each header's destination: sensitive ones go to the secret record and
  // the rest go to the settings.
  for (const auto& [k, v] : flags->headers) {
    (config::IsSensitiveHeader(k) ? sensitive : server.headers)[k] = v;
  }
  // The secret is saved before anything is registered, so a failed save leaves no registration
  // behind.
  if (!sensitive.empty()) {
    config::Secret secret;
    secret.type = config::kSecretTypeMCP;
    secret.headers = sensitive;
    // No expiry is set, unlike a secret from an envelope.
    secret.created_at = state.now();
    if (auto st = config::SaveSecret(SecretRef(name), secret); !st) {
      Fail(state, "시크릿 저장 실패: " + st.error().message());
      return;
    }
    server.secret_ref = SecretRef(name);
  }
  auto cfg = config::NewCfg();
  if (!cfg) {
    Fail(state, "설정 로드 실패: " + cfg.error().message());
    return;
  }
  config::MCPRegistration reg;
  reg.server = server;
  // A runtime registration with auto-start.
  reg.persistence = config::kPersistenceRuntime;
  reg.auto_start = true;
  reg.created_at = state.now();
  if (auto st = config::MCPRegistry(**cfg).Add(name, reg); !st) {
    Fail(state, "등록 실패: " + st.error().message());
    return;
  }
  // The session's manager is created only here, after the registration is stored, so every refused
  // add leaves no session behind.
  mcp::Manager& manager = state.EnsureManager();
  auto resolved = config::ResolveAuth(reg);
  // On this path and on a failed connection the stored registration is kept and only reported.
  if (!resolved) {
    state.print("\n  " + Paint(ansi::kRed, "!") + "  ResolveAuth 실패: " + mcp::EscapeControls(resolved.error().message()) + "\n" +
                "    등록은 저장됐습니다. 다음 세션에서 재시도하세요.\n\n");
    return;
  }
  state.print("\n  MCP 서버 연결 중... (" + name + " → " + url + ")\n");
  // kAddConnectTimeout bounds the connection attempt; the context is cancelled as soon as
  // ConnectOne returns.
  auto connect = core::WithTimeout(core::Background(), kAddConnectTimeout);
  auto st = manager.ConnectOne(connect.ctx, name, *resolved);
  connect.cancel();
  if (!st) {
    state.print(RedMark("  연결 실패: " + st.error().message()) + "    등록은 저장됐습니다 (" + Paint(ansi::kDim, name) +
                "). 서버 상태 확인 후 /mcp remove → /mcp add 또는 재시작.\n\n");
    return;
  }
  std::size_t count = 0;
  // The count covers only tools whose ServerName equals the new name, so tools of other servers
  // are left out.
  for (const auto& tool : manager.AllTools()) count += tool.ServerName == name ? 1 : 0;
  state.print(GreenMark(core::Sprintf("  %s 연결됨 — %zu개 도구 사용 가능", name.c_str(), count)) +
              "    다음 프롬프트부터 사용 가능. 토큰 갱신 시 /mcp remove " + name + " 후 재등록.\n\n");
}

void cmdMCPList(const std::vector<std::string>&, ConsoleState& state) {
  auto cfg = config::NewCfg();
  if (!cfg) {
    Fail(state, "설정 로드 실패: " + cfg.error().message());
    return;
  }
  const auto registrations = config::MCPRegistry(**cfg).List();
  if (registrations.empty()) {
    state.print("\n  등록된 MCP 서버가 없습니다. /mcp add 로 추가하세요.\n\n");
    return;
  }
  // A server counts as live only when it has at least one tool in the session, so a connected
  // server that lists no tools is shown idle.
  std::set<std::string> live;
  if (state.Session && state.Session->MCPManager) {
    for (const auto& tool : state.Session->MCPManager->AllTools()) live.insert(tool.ServerName);
  }
  std::string out = "\n";
  for (const auto& [name, reg] : registrations) {
    const std::string mark = live.count(name) != 0 ? Paint(ansi::kGreen, "● live") + " " : Paint(ansi::kIdleGrey, "○ idle") + " ";
    // Example: "runtime" padded to width 9 plus the two-blank separator leaves four blanks before
    // the transport; empty fields still keep their separators.
    out += "  " + mark + PadRight(mcp::EscapeControls(name), 30) + "  " + PadRight(reg.persistence, 9) + "  " +
           mcp::EscapeControls(TransportText(reg.server)) + "  " + (reg.auto_start ? "auto-start" : "") + "  " +
           (reg.server.secret_ref.empty() ? "" : "+secret") + "\n";
  }
  out += "\n";
  state.print(out);
}

void cmdMCPRemove(const std::vector<std::string>& words, ConsoleState& state) {
  if (words.empty()) {
    state.print("\n  사용법: /mcp remove <이름>\n\n");
    return;
  }
  const std::string& name = words[0];
  auto cfg = config::NewCfg();
  if (!cfg) {
    Fail(state, "설정 로드 실패: " + cfg.error().message());
    return;
  }
  // The registry's result alone decides failure; a name that was never registered still ends with
  // the success line.
  if (auto st = config::MCPRegistry(**cfg).Remove(name); !st) {
    Fail(state, "제거 실패: " + st.error().message());
    return;
  }
  // Only a name that could have been registered can have a secret record.
  if (mcp::ValidServerName(name)) (void)config::DeleteSecret(SecretRef(name));
  if (state.Session && state.Session->MCPManager) {
    auto st = state.Session->MCPManager->DisconnectOne(name);
    // kNotConnected is expected when the server was registered but never connected, so it is not
    // reported.
    if (!st && !st.error().Is(core::ErrorKind::kNotConnected)) {
      state.print("\n  " + Paint(ansi::kRed, "!") + "  연결 해제 경고: " + mcp::EscapeControls(st.error().message()) + "\n");
    }
  }
  state.print("\n" + GreenMark("  " + mcp::EscapeControls(name) + " 제거됨.") + "\n");
}

}  // namespace tavrune::connect

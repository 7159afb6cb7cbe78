/*
 * The slash-command layer of the console: a fixed table maps an English and a Korean name to each
 * handler, and Handle splits the typed line into words, resolves the first word and passes the
 * rest as arguments. Handlers return a CommandResult that tells the caller to clear the session,
 * restore a saved one or exit, and they do none of that themselves. Handlers that reach the MCP
 * manager work on a ConsoleState built from ReplState and copy its Session back afterwards. The
 * saved-conversation pickers read the user's number through commandHooks().read_line, and the
 * command picker is reached through commandHooks().slash_picker, so both can be scripted. Pasted
 * connection texts are parsed into a pipe name and a token, and the token is then stored as a
 * secret that the settings refer to.
 */
#include "tui/commands.h"

#include <algorithm>
#include <cstdlib>

#include "config/cfg.h"
#include "config/secrets.h"
#include "connect/console.h"
#include "connect/mcp_commands.h"
#include "core/context.h"
#include "core/strings.h"
#include "mcp/manager.h"
#include "memory/memory.h"
#include "platform/home.h"
#include "render/controls.h"
#include "tui/completer.h"
#include "tui/console_input.h"
#include "tui/pickers.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr std::chrono::seconds kConnectTimeout{10};

// Splits on the six ASCII whitespace characters and drops empty runs, so "  /exit   now " gives
// {"/exit", "now"}; bytes of multibyte characters are never taken for spaces.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Drops only one leading slash, so "//x" becomes "/x".
std::string WithoutSlash(std::string_view s) { return std::string(core::StartsWith(s, "/") ? s.substr(1) : s); }

// Uses "~" only when home ends at a folder boundary (end of text, '/' or '\\'): with home
// /home/dev, "/home/dev/x" gives "~/x" but "/home/devil" is kept whole; an empty home changes
// nothing.
std::string HomeTilde(const std::string& path) {
  const std::string home = platform::UserHomeDir();
  if (!home.empty() && core::StartsWith(path, home) &&
      (path.size() == home.size() || path[home.size()] == '/' || path[home.size()] == '\\')) {
    return "~" + path.substr(home.size());
  }
  return path;
}

// One line of the user's memory text printed as the lists print them. The project's memory
// file comes with the folder (a cloned repository): its control characters are shown, not
// sent to the terminal.
void PrintLines(const std::string& text) {
  std::string out;
  // Each line is indented by two spaces and passed through ShowControls, so an escape byte in the
  // file prints as a visible symbol instead of reaching the terminal.
  for (const auto& line : core::Split(text, "\n")) out += "  " + render::ShowControls(line) + "\n";
  tprint(out);
}

// getTermOut() is called on every write, not captured here, so a writer set later (as tests do)
// still receives the output; callers must copy cs.Session back into state, because the console
// side may create the session.
connect::ConsoleState ToConsole(ReplState& state) {
  connect::ConsoleState cs;
  cs.Session = state.Session;
  cs.Out = [](std::string_view text) { getTermOut()->Write(text); };
  return cs;
}

core::Result<CommandResult> cmdClear(const std::vector<std::string>&, ReplState&) {
  // Only the flag is set here; the caller starts the new conversation.
  tprint("\n");
  CommandResult r;
  r.ClearSession = true;
  return r;
}

core::Result<CommandResult> cmdResume(const std::vector<std::string>&, ReplState&) {
  // front() is taken as the newest save; the tests expect /resume to return the most recently
  // saved conversation.
  const auto list = memory::ListSessions({memory::kSourceCLI});
  CommandResult r;
  if (list.empty()) {
    tprint("\n  저장된 세션이 없습니다.\n\n");
    return r;
  }
  r.Restore = list.front().id;
  return r;
}

core::Result<CommandResult> cmdSessions(const std::vector<std::string>&, ReplState&) {
  // An error is passed on; a cancelled choice changes nothing; an empty id (Enter alone, or
  // nothing saved) starts a new conversation; any other id is restored.
  auto choice = PickSession();
  if (!choice.ok()) return choice.error();
  CommandResult r;
  if (choice->cancelled) return r;
  if (choice->id.empty()) {
    r.ClearSession = true;
  } else {
    r.Restore = choice->id;
  }
  return r;
}

core::Result<CommandResult> cmdInit(const std::vector<std::string>&, ReplState&) {
  // The tests find the file in the current working folder, and a second call keeps an existing
  // file as the user left it.
  auto path = memory::CreateProjectTemplate("");
  if (!path.ok()) return path.error();
  tprintf("\n  \033[38;2;100;220;100m✔\033[0m  %s 생성됨\n\n", path->c_str());
  return CommandResult{};
}

core::Result<CommandResult> cmdSearch(const std::vector<std::string>& args, ReplState&) {
  CommandResult r;
  if (args.empty()) {
    tprint("\n  사용법: /search <키워드>  또는  /검색 <키워드>\n\n");
    return r;
  }
  // The words are rejoined with single spaces, so repeated spaces in the typed line collapse; an
  // empty id that is not cancelled leaves Restore empty, and nothing happens.
  auto choice = PickSessionSearch(core::Join(args, " "));
  if (!choice.ok()) return choice.error();
  if (!choice->cancelled) r.Restore = choice->id;
  return r;
}

core::Result<CommandResult> cmdMemory(const std::vector<std::string>& args, ReplState&) {
  if (!args.empty()) {
    // With arguments the text is added to the account memory and nothing is shown; the tests find
    // it stored as a "- " item.
    if (auto st = memory::AppendGlobal(core::Join(args, " ")); !st.ok()) {
      return core::Wrap("기억 저장 실패", st.error());
    }
    tprint("\n  \033[38;2;52;211;153m✔\033[0m  기억에 추가됐습니다.\n");
    tprintf("  \033[38;2;107;114;128m%s\033[0m\n\n", memory::GlobalMemPath().c_str());
    return CommandResult{};
  }
  const std::string global = memory::LoadGlobal();
  const std::string project = memory::LoadProject("");
  // With no arguments each memory section is printed only when it has text, and a single usage
  // hint replaces both when they are empty.
  if (global.empty() && project.empty()) {
    tprint("\n  저장된 기억이 없습니다.\n  사용법: /memory <기억할 내용>\n\n");
    return CommandResult{};
  }
  tprint("\n");
  if (!global.empty()) {
    tprintf("  \033[1m계정 기억\033[0m  \033[38;2;107;114;128m(%s)\033[0m\n\n", memory::GlobalMemPath().c_str());
    PrintLines(global);
    tprint("\n");
  }
  if (!project.empty()) {
    tprint("  \033[1m프로젝트 기억\033[0m  \033[38;2;107;114;128m(.tavrune.md)\033[0m\n\n");
    PrintLines(project);
    tprint("\n");
  }
  return CommandResult{};
}

core::Result<CommandResult> cmdHelp(const std::vector<std::string>&, ReplState&) {
  printCommandHelp();
  return CommandResult{};
}

core::Result<CommandResult> cmdExit(const std::vector<std::string>&, ReplState&) {
  CommandResult r;
  r.Exit = true;
  return r;
}

core::Result<CommandResult> cmdConnect(const std::vector<std::string>& args, ReplState& state) {
  if (args.empty()) {
    tprint("\n  사용법: /connect <토큰 또는 URI 붙여넣기>\n  Pontiq에서 🔑 클릭 → 복사된 URI를 붙여넣으세요.\n\n");
    return CommandResult{};
  }
  auto [pipe, token] = parseConnectInput(core::Join(args, " "));
  if (token.empty()) {
    tprint("\n  \033[38;2;245;108;108m✘\033[0m  토큰을 인식할 수 없습니다.\n"
           "  형식: pontiq://connect?pipe=...&token=... 또는 8자리 hex\n\n");
    return CommandResult{};
  }
  // With no pipe in the pasted text, the name is the fixed prefix followed by the token.
  const std::string pipe_name = pipe.empty() ? "pontiq-mcp-" + token : pipe;
  connect::ConsoleState cs = ToConsole(state);
  // EnsureManager may create the session, so it is copied back at once; otherwise the manager
  // would live only in cs.
  mcp::Manager& manager = cs.EnsureManager();
  state.Session = cs.Session;

  tprintf("\n  Pontiq 연결 중... (pipe: %s)\n", pipe_name.c_str());
  config::MCPServer server;
  server.pipe_name = pipe_name;
  server.token = token;
  // The attempt is bounded to ten seconds; cancel() releases the timeout context once ConnectOne
  // returns, whether or not it succeeded.
  auto ctx = core::WithTimeout(core::Background(), kConnectTimeout);
  auto st = manager.ConnectOne(ctx.ctx, kCompanionServer, server);
  ctx.cancel();
  if (!st.ok()) {
    tprintf("  \033[38;2;245;108;108m✘\033[0m  연결 실패: %s\n  Pontiq가 실행 중인지 확인하세요.\n\n",
            render::ShowControls(st.error().message()).c_str());  // the peer's words may be in it
    return CommandResult{};
  }
  // The token lives in the secret record; the settings only point at it.
  config::MCPServer stored;
  stored.pipe_name = pipe_name;
  stored.secret_ref = connect::SecretRef(kCompanionServer);
  // The secret is saved before the registration, and the registration is added only when the
  // secret was saved. If the settings cannot be opened, nothing is persisted and nothing is
  // printed, but the connection still works for this session.
  auto cfg = config::NewCfg();
  if (cfg.ok()) {
    config::Secret secret;
    secret.type = config::kSecretTypeMCP;
    secret.tokens["pipe"] = token;
    secret.created_at = cs.now();
    core::Status saved = config::SaveSecret(stored.secret_ref, secret);
    if (saved.ok()) {
      config::MCPRegistration reg;
      reg.server = stored;
      reg.persistence = config::kPersistenceRuntime;
      reg.auto_start = true;
      reg.created_at = cs.now();
      saved = config::MCPRegistry(**cfg).Add(kCompanionServer, reg);
    }
    if (!saved.ok()) {
      tprintf("  \033[38;2;245;108;108m!\033[0m  영속화 실패 (이번 세션만 동작): %s\n", saved.error().message().c_str());
    }
  }
  // The session records the stored form (pipe name and secret reference, with no token set),
  // converted from the settings JSON through a dump and parse.
  state.Session->LastHwpConnection = core::Json::parse(core::Dump(config::MCPServerToJson(stored)));
  tprintf("  \033[38;2;100;220;100m✔\033[0m  Pontiq 연결됨 — %zu개 도구 사용 가능\n", manager.AllTools().size());
  tprint("  다음 프롬프트부터 한글 문서 도구를 사용할 수 있습니다.\n\n");
  return CommandResult{};
}

core::Result<CommandResult> cmdMCPHandler(const std::vector<std::string>& args, ReplState& state) {
  connect::ConsoleState cs = ToConsole(state);
  connect::cmdMCP(args, cs);
  // The registry commands may create the session, so it is copied back as in cmdConnect.
  state.Session = cs.Session;
  return CommandResult{};
}

// '+' becomes a space and %XY becomes one byte (hex in either case), so "tok%2B1" gives "tok+1". A
// '%' without two hex digits after it fails the whole text: for "a%2", i=1 and i+2=3 reaches the
// size, giving nullopt.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first run of eight lower-case hex digits.
std::string FindHexToken(std::string_view s) {
  // The run count resets on any other character, upper-case hex included; a longer run yields its
  // first eight, so "0badc0de9" gives "0badc0de".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      if (++run == 8) return std::string(s.substr(i - 7, 8));
    } else {
      run = 0;
    }
  }
  return "";
}

}  // namespace

// Built once on first use; this order is the order of help, search results and picker lists, and
// lookupCommand returns the first match.
const std::vector<SlashCommand>& Commands() {
  static const std::vector<SlashCommand> table = {
      {"/clear", "/초기화", "새 대화 시작 (현재 세션 자동 저장)", cmdClear},
      {"/resume", "/계속", "가장 최근 세션 바로 이어서 시작", cmdResume},
      {"/sessions", "/세션", "저장된 세션 불러오기", cmdSessions},
      {"/init", "/초기설정", "프로젝트 메모리 파일(.tavrune.md) 생성", cmdInit},
      {"/search", "/검색", "세션 히스토리 키워드 검색", cmdSearch},
      {"/memory", "/기억", "기억 추가: /memory <내용>  또는 현재 기억 보기", cmdMemory},
      {"/help", "/도움말", "명령 목록 표시", cmdHelp},
      {"/exit", "/종료", "타브룬 종료", cmdExit},
      {"/connect", "/연결", "Pontiq MCP 연결 (토큰 붙여넣기)", cmdConnect},
      {"/mcp", "/엠씨피", "외부 MCP 서버 등록·관리 (add / list / remove)", cmdMCPHandler},
  };
  return table;
}

const SlashCommand* lookupCommand(std::string_view word) {
  // Only the English name is compared after ToLower, so "/EXIT" finds "/exit"; the Korean name
  // must match exactly as typed.
  const std::string lower = core::ToLower(word);
  for (const auto& c : Commands()) {
    if (c.Name == lower || c.Korean == word) return &c;
  }
  return nullptr;
}

std::vector<const SlashCommand*> searchCommands(std::string_view query) {
  // Both names are compared without their slash, and the description is compared as is; the test
  // expects "ㅊㄱ" to match /clear, /resume, /init and /memory through their Korean names or
  // descriptions.
  const std::string q = WithoutSlash(query);
  std::vector<const SlashCommand*> out;
  for (const auto& c : Commands()) {
    if (matchJamo(q, WithoutSlash(c.Name)) || matchJamo(q, WithoutSlash(c.Korean)) || matchJamo(q, c.Short)) {
      out.push_back(&c);
    }
  }
  return out;
}

// Width is judged by each character's lead byte: above 126 counts 2, so every non-ASCII character
// counts as wide. "/초기설정" is 1 + 4×2 = 9, and dispPad to 12 adds three spaces. MultiByteLength is
// raised to at least 1, so a malformed byte still advances.
int dispWidth(std::string_view text) {
  int w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    w += c > 126 ? 2 : 1;
    i += std::max<std::size_t>(1, core::MultiByteLength(text, i));
  }
  return w;
}

std::string dispPad(std::string_view text, int width) {
  std::string out(text);
  for (int w = dispWidth(text); w < width; ++w) out += ' ';
  return out;
}

void printCommandHelp() {
  // The widest Korean and English names are measured first, so every description starts in the
  // same column.
  int kw = 0, ew = 0;
  for (const auto& c : Commands()) {
    kw = std::max(kw, dispWidth(c.Korean));
    ew = std::max(ew, dispWidth(c.Name));
  }
  std::string out = "\n  \033[1m명령\033[0m\n\n";
  for (const auto& c : Commands()) {
    out += core::Sprintf("  %s  %s  \033[38;2;156;163;175m%s\033[0m\n", dispPad(c.Korean, kw).c_str(),
                         dispPad(c.Name, ew).c_str(), c.Short.c_str());
  }
  out += "\n";
  tprint(out);
}

CommandHooks& commandHooks() {
  // Static, so a replacement made by a test stays until the test restores the saved hooks.
  static CommandHooks hooks{[](const std::string& q) { return RunSlashPicker(q); }, [] { return cookedReadLine(); }};
  return hooks;
}

core::Result<CommandResult> Handle(const std::string& line, ReplState& state) {
  // A blank line does nothing. An exact name runs at once. Otherwise a query matching exactly one
  // command runs that command ("/clea" gives /clear). Any other count opens the picker pre-filled
  // with the query without its slash ("/초기" matches two commands), and a null pick does nothing.
  const auto words = Words(line);
  if (words.empty()) return CommandResult{};
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (const SlashCommand* c = lookupCommand(words.front())) return c->handler(args, state);
  const std::string query = WithoutSlash(words.front());
  const auto matches = searchCommands(query);
  if (matches.size() == 1) return matches.front()->handler(args, state);
  if (const SlashCommand* picked = commandHooks().slash_picker(query)) return picked->handler(args, state);
  return CommandResult{};
}

core::Result<SessionChoice> PickSession() {
  // An empty list yields an empty, uncancelled choice, which cmdSessions turns into a new
  // conversation.
  const auto list = memory::ListSessions({memory::kSourceCLI});
  if (list.empty()) {
    tprint("\n  저장된 세션이 없습니다. 새 대화를 시작합니다.\n");
    return SessionChoice{};
  }
  return pickSessionFromList(list, "저장된 세션", "새 세션");
}

core::Result<SessionChoice> PickSessionSearch(const std::string& query) {
  const auto list = memory::SearchSessions(query, {memory::kSourceCLI});
  if (list.empty()) {
    tprintf("\n  '%s' 검색 결과가 없습니다.\n\n", query.c_str());
    return SessionChoice{};
  }
  return pickSessionFromList(list, core::Sprintf("검색: %s (%zu개)", query.c_str(), list.size()), "취소");
}

core::Result<SessionChoice> pickSessionFromList(const std::vector<memory::SessionMeta>& list, const std::string& header,
                                                const std::string& enter_label) {
  std::string out = "\n";
  out += core::Sprintf("  \033[1;38;2;130;255;180m%s\033[0m\n\n", header.c_str());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    // Forty columns, not forty characters: a Hangul title takes two per syllable, and the
    // folder column lines up only when the titles are cut and padded by display width.
    std::string title = core::FitColumns(render::ShowControls(m.title), 40);
    // FitColumns can return fewer than 40 columns, for a short title or a wide character that does
    // not fit, so spaces make up the rest; max(0, ...) keeps the count from going negative.
    title += std::string(static_cast<std::size_t>(std::max(0, 40 - core::DisplayWidth(title))), ' ');
    out += core::Sprintf("  \033[38;2;180;180;180m%2zu\033[0m  \033[1m%s\033[0m  \033[38;2;100;100;100m(%s)  %s\033[0m\n", i + 1,
                         title.c_str(), render::ShowControls(HomeTilde(m.cwd)).c_str(),
                         core::Sprintf("[%lld turns]", static_cast<long long>(m.turns)).c_str());
  }
  out += "\n";
  out += core::Sprintf("  번호 선택 (Enter = %s): ", enter_label.c_str());
  tprint(out);
  auto line = commandHooks().read_line();
  if (!line.ok()) return line.error();
  const std::string text(core::TrimSpace(*line));
  if (text.empty()) {
    tprint("\n");
    return SessionChoice{};
  }
  // At most nine digits keeps atol inside a long. Only 1 to the list size picks an entry, so with
  // two entries "1" gives the first, while "0", "3" and "abc" cancel.
  bool digits = text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long n = digits ? std::atol(text.c_str()) : 0;
  if (n >= 1 && static_cast<std::size_t>(n) <= list.size()) {
    tprint("\n");
    return SessionChoice{list[static_cast<std::size_t>(n - 1)].id, false};
  }
  tprint("  잘못된 입력 — 취소합니다.\n\n");
  return SessionChoice{"", true};
}

// Any character outside the set (such as '/' or '\\') fails the name. A name made only of dots,
// such as "." or "..", fails as well.
bool isPlainPipeName(std::string_view name) {
  if (name.empty()) return false;
  bool only_dots = true;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-';
    if (!ok) return false;
    if (c != '.') only_dots = false;
  }
  return !only_dots;
}

std::pair<std::string, std::string> parseConnectInput(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  if (t.size() > 8 && core::StartsWith(t, "pontiq://")) {
    // The URI ends at the first space or tab and the query at '#', so trailing text is ignored. A
    // pair that fails to decode is skipped, and the first value of each key wins:
    // "pipe=p1&pipe=p2" gives p1.
    std::string_view uri = t.substr(0, t.find_first_of(" \t"));
    const std::size_t q = uri.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = uri.substr(q + 1);
      query = query.substr(0, query.find('#'));
      std::optional<std::string> pipe, token;
      for (const auto& pair : core::Split(query, "&")) {
        const std::size_t eq = pair.find('=');
        auto key = PercentDecode(std::string_view(pair).substr(0, eq));
        auto value = eq == std::string::npos ? std::optional<std::string>("")
                                             : PercentDecode(std::string_view(pair).substr(eq + 1));
        if (!key || !value) continue;
        if (*key == "pipe" && !pipe) pipe = *value;
        if (*key == "token" && !token) token = *value;
      }
      if (token && !token->empty()) {
        // A non-plain pipe refuses the whole text even though a token was found: "..%2Fx" decodes
        // to "../x" and yields two empty strings.
        if (pipe && !pipe->empty() && !isPlainPipeName(*pipe)) return {};
        return {pipe.value_or(""), *token};
      }
    }
  }
  // Reached also by a URI without a usable token. The token is the first eight-digit lower-case
  // hex run after the marker, so "0BADC0DE" gives none.
  if (const std::size_t k = t.find("키:"); k != std::string_view::npos) {
    std::string tok = FindHexToken(core::TrimSpace(t.substr(k + std::string_view("키:").size())));
    if (!tok.empty()) return {"", tok};
  }
  // A bare token must be exactly eight bytes, all lower-case hex; "deadbeef0" is refused here.
  if (t.size() == 8) {
    std::string tok = FindHexToken(t);
    if (!tok.empty()) return {"", tok};
  }
  return {};
}

}  // namespace tavrune::tui

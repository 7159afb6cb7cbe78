/*
 * Parses the process's command line and runs what it selects. NormalizeCommandLine first rewrites
 * the arguments so that only a real use of a subcommand reaches CLI11 as one and every task word
 * sits after "--". RunCommandLine then handles help and demo itself, parses the rest, and either
 * lets a subcommand callback record a status through its run lambda or falls back to RunRoot with
 * the task words. The parsed flags live in g_flags and the result cap derived from them in g_cap;
 * both are written during RunCommandLine and read through CommandFlags and CurrentResultCap.
 */
#include "app/root.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/offload.h"
#include "app/install.h"
#include "app/modes.h"
#include "app/plain.h"
#include "app/serve.h"
#include "app/version.h"
#include "connect/check.h"
#include "config/trust.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "login/login.h"
#include "platform/home.h"
#include "tui/demo.h"

namespace tavrune::app {

namespace {
// Bound directly to CLI11 options, so the parse fills it in place; RunRoot and the subcommand
// callbacks read it after parse returns.
Flags g_flags;
// Set by RunRoot before any run mode starts; until then it holds the ResultCap defaults.
ResultCap g_cap;

void PrintErrorLine(const std::string& text) {
  std::string line = text + "\n";
  // Standard output is flushed first so the error follows, and never precedes, output already
  // printed.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Turns a command's status into the process exit status, printing a failure.
int Finish(const core::Status& st) {
  if (st.ok()) return 0;
  PrintErrorLine(st.error().message());
  return 1;
}

// The first word completes to subcommands and root flags; every later word only to --verbose and
// --help.
const char* kCompletionBash = R"(# bash completion for tvr
_tvr() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "auth version install demo serve check trust completion help --verbose --plain --json --printlastsession --connect --max-tool-result --help" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "--verbose --help" -- "$cur"))
  fi
}
complete -F _tvr tvr
)";

const char* kCompletionPowerShell = R"(# PowerShell completion for tvr
Register-ArgumentCompleter -Native -CommandName tvr,tvr.exe -ScriptBlock {
  param($wordToComplete)
  'auth','version','install','demo','serve','check','trust','completion','help','--verbose','--plain','--json','--printlastsession','--connect','--max-tool-result','--help' |
    Where-Object { $_ -like "$wordToComplete*" } |
    ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }
}
)";

}  // namespace

const Flags& CommandFlags() { return g_flags; }

// Only the upper end is clamped; zero and negative values pass through, and ResultCapFor treats
// them as unset.
long long ClampToolResult(long long n) { return std::min(n, kMaxToolResultLimit); }

ResultCap ResultCapFor(long long n) {
  ResultCap cap;
  n = ClampToolResult(n);
  if (n > 0) {
    cap.max = n;
    // Head gets two thirds rounded down and tail the rest, so head + tail always equals max.
    // Example: 10 gives head 6 and tail 4; 9000 gives 6000 and 3000. A value of zero or below
    // keeps the defaults 8000, 4000 and 2000.
    cap.head = 2 * n / 3;
    cap.tail = n - 2 * n / 3;
  }
  return cap;
}

const ResultCap& CurrentResultCap() { return g_cap; }

namespace {

core::Status runTrust(std::string folder, bool trusted) {
  // No folder argument means the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(core::U8Path(folder), ec)) {
    return core::Error("trust: " + core::Quote(folder) + " 는 폴더가 아닙니다");
  }
  if (auto st = config::RecordProjectTrust(folder, trusted); !st.ok()) return core::Wrap("trust", st.error());
  const config::ProjectTrust t = config::QueryProjectTrust(folder);
  std::string out = trusted ? "✓ 신뢰하는 폴더: " + t.folder + "\n" : "✓ 신뢰 취소: " + t.folder + "\n";
  // Gated items are listed only when trusting; revoking prints only the folder.
  if (trusted && t.HasGated()) {
    out += "  이제 이 폴더의 프로젝트 설정에서 다음이 적용됩니다:\n";
    for (const auto& h : t.hooks) out += "  - 훅 " + h + "\n";
    for (const auto& m : t.mcp_servers) out += "  - MCP 서버 " + m + "\n";
    for (const auto& r : t.allow_rules) out += "  - 허용 규칙 " + r + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return core::Ok();
}

core::Status RunRoot(const std::vector<std::string>& words) {
  SetEffectiveVersion(Version());
  // The cap is set before the last-session replay check, so it is in place for every mode that
  // follows.
  g_cap = ResultCapFor(g_flags.max_tool_result);
  agent::SetResultCap(ClampToolResult(g_flags.max_tool_result));
  // Replay returns before the login check and banner, so it works without a stored key.
  if (g_flags.print_last_session) return replayLastSession();

  bool logged_in = !NeedsLogin();
  PrintBanner(logged_in);
  // With --connect the login prompt is skipped and the banner keeps its logged-out form.
  if (!logged_in && g_flags.connect.empty()) {
    auto st = EnsureAuthenticated();
    if (!st.ok()) return st;
    PrintBanner(true);
  }
  if (!words.empty()) {
    std::string task = core::Join(words, " ");
    auto eval = platform::GetEnv("TVR_EVAL");
    // TVR_EVAL selects the eval mode only when it is exactly "1", and it takes precedence over
    // --plain.
    if (eval && *eval == "1") return runEval(task);
    if (g_flags.plain) return runPlain(task, g_flags.json);
    return runOneShot(task);
  }
  // No task words start the interactive mode; an empty connect string is passed on as is.
  return RunREPL(g_flags.connect);
}

// What a subcommand takes after its name: how many plain words (-1: any) and which of its
// flags take a value.
struct SubcommandShape {
  const char* name;
  // -1 lets the subcommand take any number of words.
  int max_words;
  std::vector<std::string> value_flags;
};

const std::vector<SubcommandShape>& Subcommands() {
  static const std::vector<SubcommandShape> shapes = {
      {"auth", 0, {}},       {"version", 0, {}}, {"install", 0, {}},    {"demo", -1, {}},
      {"serve", 0, {"--port"}}, {"check", 0, {}}, {"completion", 1, {}}, {"help", 1, {}},
      {"trust", 1, {}},
  };
  return shapes;
}

const SubcommandShape* FindSubcommand(const std::string& word) {
  for (const auto& s : Subcommands()) {
    if (word == s.name) return &s;
  }
  return nullptr;
}

// A lone "-" is not a flag and counts as a plain word.
bool IsFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

bool TakesValue(const std::string& flag, const std::vector<std::string>& value_flags) {
  return std::find(value_flags.begin(), value_flags.end(), flag) != value_flags.end();
}

// Their values are skipped during scanning so that, for example, "--connect version" never reads
// version as a subcommand.
const std::vector<std::string> kRootValueFlags = {"--connect", "--max-tool-result"};

}  // namespace

// Examples: "tvr trust /x" comes back unchanged; "tvr help me fix" has two words after help, more
// than its 1, so it becomes "tvr -- help me fix"; "tvr -p version" has a root-only flag first, so
// it becomes "tvr -p -- version".
std::vector<std::string> NormalizeCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return args;
  // The first plain word selects a subcommand only when it names one, no flag of the root
  // alone (-p, --json, ...) came before it, and the subcommand takes the words that follow.
  // Anything else is a task, whatever words it holds.
  std::size_t first = 0;
  bool root_only_flag = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A "--" before any plain word leaves first at 0, so the line is always treated as a root
    // command line.
    if (a == "--") break;
    if (IsFlag(a)) {
      // -v and --verbose are accepted with a subcommand as well, so they do not block selecting
      // one.
      if (a == "-v" || a == "--verbose") continue;
      root_only_flag = true;
      if (TakesValue(a, kRootValueFlags)) ++i;
      continue;
    }
    first = i;
    break;
  }
  if (first != 0 && !root_only_flag) {
    if (const SubcommandShape* sub = FindSubcommand(args[first])) {
      // demo takes its arguments unparsed, so the line goes through untouched.
      if (sub->max_words < 0) return args;
      int words = 0;
      bool after_dashes = false;
      for (std::size_t i = first + 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!after_dashes && a == "--") {
          after_dashes = true;
        } else if (!after_dashes && IsFlag(a)) {
          if (TakesValue(a, sub->value_flags)) ++i;
        } else {
          // Words after "--" count too, so "tvr help -- a b" still exceeds help's one word.
          ++words;
        }
      }
      // Too many words fall through to the root form, making the subcommand name the first task
      // word.
      if (words <= sub->max_words) return args;
    }
  }
  // A root command line: its flags first, then every plain word after "--", so that no word
  // of the task is taken for a subcommand.
  std::vector<std::string> flags{args[0]};
  std::vector<std::string> words;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (IsFlag(a)) {
      flags.push_back(a);
      // A value flag at the very end with no value is kept alone and left for the parser to
      // reject.
      if (TakesValue(a, kRootValueFlags) && i + 1 < args.size()) flags.push_back(args[++i]);
      continue;
    }
    words.push_back(a);
  }
  // Without task words no "--" is added, so the parser sees only the root flags.
  if (words.empty()) return flags;
  flags.push_back("--");
  flags.insert(flags.end(), words.begin(), words.end());
  return flags;
}

int RunCommandLine(int argc, char** argv) {
  CLI::App app{"Stowbin 연동 AI 개발 에이전트. 인자 없이 실행하면 대화형 TUI 모드로 진입합니다.", "tavrune"};
  app.footer("Tavrune — AI 코딩 에이전트");
  app.set_help_flag("-h,--help", "도움말 출력");
  // With fallthrough, an option a subcommand does not know is passed up to the root, so root flags
  // still parse after a subcommand name.
  app.fallthrough();
  app.positionals_at_end(false);

  std::vector<std::string> words;
  app.add_flag("-v,--verbose", g_flags.verbose, "상세 출력 모드 (도구 그룹 단위 완료 표시)");
  app.add_flag("-p,--plain", g_flags.plain, "plain 모드: 요청/응답을 TUI 없이 텍스트로 출력");
  app.add_flag("--json", g_flags.json, "JSON 구조화 출력 모드 (plain 모드와 함께 사용)");
  app.add_flag("-d,--printlastsession", g_flags.print_last_session, "이전 세션 터미널 출력 재생 (ANSI 색상 포함, debug)");
  app.add_option("--connect", g_flags.connect, "Pontiq MCP URI로 시작 시 자동 연결 (pontiq://connect?pipe=...&token=...)");
  app.add_option("--max-tool-result", g_flags.max_tool_result,
                 "도구 결과 최대 글자수 (기본 8000; 대형 문서/로그 분석 시 12000~32000 권장)");
  // Zero or more words; a line with none leaves words empty, which RunRoot takes as the
  // interactive mode.
  app.add_option("task", words, "작업 설명")->expected(0, -1);
  bool show_version = false;
  app.add_flag("--version", show_version, "버전 출력");

  core::Status result;
  bool ran = false;
  // Each subcommand callback reports through this lambda; ran tells RunCommandLine afterwards that
  // a subcommand handled the line and RunRoot must not run.
  auto run = [&](core::Status st) {
    ran = true;
    result = std::move(st);
  };

  auto* auth = app.add_subcommand("auth", "Stowbin API 키 설정");
  auto* version = app.add_subcommand("version", "버전 출력");
  auto* install = app.add_subcommand("install", "전역 설치 (PATH에 tvr 등록)");
  auto* demo = app.add_subcommand("demo", "UI 컴포넌트 단독 실행 (개발/디버깅용)");
  // prefix_command makes every word after demo its own, flags included, reachable through
  // remaining().
  demo->prefix_command();
  demo->allow_extras();
  auto* serve = app.add_subcommand(
      "serve",
      "로컬 에이전트 HTTP 서버 (Pontiq/Lox 연동용)\n\ntvr serve --port 7373\n\nPontiq 또는 Lox에서 tvr 에이전트 루프를 HTTP SSE로 "
      "소비할 수 있게 한다.\nStowbin LLM 서버에 연결해 Claude 사용량 제한 없이 에이전트를 실행한다.");
  serve->add_option("--port", g_flags.port, "리스닝 포트")->capture_default_str();
  auto* check = app.add_subcommand(
      "check", "MCP 연결 상태 확인 (dry-run, LLM 미호출)\n\nQUILLPAD_AGENT_CONNECTION 환경변수와 등록된 MCP 서버의 연결 상태를 확인합니다.");
  auto* completion = app.add_subcommand("completion", "셸 자동완성 스크립트 출력 (bash, powershell)");
  std::string shell = "bash";
  completion->add_option("shell", shell, "bash 또는 powershell");
  auto* trust = app.add_subcommand(
      "trust",
      "프로젝트 폴더 신뢰 (프로젝트 설정의 훅·MCP 서버·허용 규칙 사용)\n\n폴더의 .tavrune/settings.json 에 있는 훅, MCP 서버, "
      "허용(allow) 규칙은 신뢰한 폴더에서만 적용됩니다. 거부·확인 규칙은 언제나 적용됩니다.");
  std::string trust_folder;
  bool trust_revoke = false;
  trust->add_option("folder", trust_folder, "프로젝트 폴더 (기본: 현재 폴더)");
  trust->add_flag("--revoke", trust_revoke, "신뢰 취소");
  auto* help = app.add_subcommand("help", "명령 도움말 출력");
  // Every word after "help" is a topic, never a command to run.
  help->prefix_command();
  help->allow_extras();

  auth->callback([&] { run(login::runAuth()); });
  version->callback([&] {
    std::string line = "Tavrune " + Version() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    run(core::Ok());
  });
  install->callback([&] { run(runInstall()); });
  // `demo` takes its words without flag parsing: they are handled before the parse below.
  demo->callback([&] { run(tui::RunDemo(demo->remaining()) == 0 ? core::Ok() : core::Error("demo failed")); });
  serve->callback([&] {
    // 0 asks the system for a free port (the port is printed on the first line).
    if (g_flags.port < 0 || g_flags.port > 65535) {
      run(core::Error(core::Sprintf("serve: --port %d: 포트는 1-65535 범위여야 합니다 (0: 빈 포트 자동 선택)", g_flags.port)));
      return;
    }
    run(runServe(g_flags.port));
  });
  check->callback([&] {
    // The check prints its own report and always returns success, whatever it finds.
    connect::RunCheck(platform::GetEnv("QUILLPAD_AGENT_CONNECTION"), connect::StdoutPrint(), core::SystemClock());
    run(core::Ok());
  });
  trust->callback([&] { run(runTrust(trust_folder, !trust_revoke)); });
  completion->callback([&] {
    if (shell == "bash") {
      std::fputs(kCompletionBash, stdout);
    } else if (shell == "powershell") {
      std::fputs(kCompletionPowerShell, stdout);
    } else {
      // An unknown shell prints nothing on standard output and ends with exit status 1.
      run(core::Error("completion: unknown shell " + core::Quote(shell) + " (bash, powershell)"));
      return;
    }
    run(core::Ok());
  });
  help->callback([&] {
    CLI::App* target = &app;
    const std::vector<std::string> help_topic = help->remaining();
    // More than one topic word is refused rather than taking only the first.
    if (help_topic.size() > 1) {
      run(core::Error("help: one topic at a time (tvr help COMMAND)"));
      return;
    }
    if (!help_topic.empty()) {
      try {
        target = app.get_subcommand(help_topic.front());
      } catch (const CLI::OptionNotFound&) {
        run(core::Error("unknown help topic " + core::Quote(help_topic.front())));
        return;
      }
    }
    std::fputs(target->help().c_str(), stdout);
    run(core::Ok());
  });

  std::vector<std::string> given(argv, argv + argc);
  std::vector<std::string> normalized = NormalizeCommandLine(given);
  // `help [COMMAND]` prints help and nothing else: the topic is never parsed as a command.
  for (std::size_t i = 1; i < normalized.size(); ++i) {
    const std::string& a = normalized[i];
    if (a == "-v" || a == "--verbose") continue;
    if (a != "help") break;
    std::vector<std::string> topic;
    for (std::size_t j = i + 1; j < normalized.size(); ++j) {
      if (!IsFlag(normalized[j])) topic.push_back(normalized[j]);
    }
    CLI::App* target = &app;
    if (topic.size() > 1) return Finish(core::Error("help: one topic at a time (tvr help COMMAND)"));
    if (!topic.empty()) {
      try {
        target = app.get_subcommand(topic.front());
      } catch (const CLI::OptionNotFound&) {
        // get_subcommand throws for a name that is not a subcommand; that becomes an error line
        // and exit status 1.
        return Finish(core::Error("unknown help topic " + core::Quote(topic.front())));
      }
    }
    std::fputs(target->help().c_str(), stdout);
    return 0;
  }
  // `demo WORDS...`: every word after it is the demo's, flags included.
  for (std::size_t i = 1; i < normalized.size(); ++i) {
    const std::string& a = normalized[i];
    if (a == "-v" || a == "--verbose") continue;
    if (a != "demo") break;
    return tui::RunDemo(std::vector<std::string>(normalized.begin() + static_cast<std::ptrdiff_t>(i) + 1, normalized.end()));
  }
  // CLI11 takes argv-style pointers; they point into normalized, which must stay alive and
  // unchanged until parse returns, and end with a null entry like a real argv.
  std::vector<char*> normalized_ptrs;
  for (auto& a : normalized) normalized_ptrs.push_back(a.data());
  normalized_ptrs.push_back(nullptr);
  try {
    app.parse(static_cast<int>(normalized.size()), normalized_ptrs.data());
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the requested help and returns the exit status for it.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Any other parse error prints two lines on standard error and exits with 1.
    PrintErrorLine(std::string("Error: ") + e.what());
    PrintErrorLine("Run 'tavrune --help' for usage.");
    return 1;
  }
  // --version is honoured only when no subcommand ran, so with a subcommand it is ignored.
  if (!ran && show_version) {
    std::string line = "Tavrune " + Version() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  // Subcommand callbacks ran inside parse; only a line that selected none reaches RunRoot, and
  // Finish turns either status into the exit status.
  if (!ran) run(RunRoot(words));
  return Finish(result);
}

}  // namespace tavrune::app

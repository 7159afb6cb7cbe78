/*
 * Runs the Bash tool: checks the command and its time-out, runs it under a shell, and turns the
 * exit status, output and time-outs into the result text. Prepare fills the settings shared by
 * runBash, which pipes stderr apart and joins it after stdout, and runBashStream, which merges
 * both streams and feeds progress lines. RunShell picks the shell; on Windows shellInvocation
 * first rewrites common ls and find calls into PowerShell through adaptShellCommand.
 * isDestructiveCommand drives the confirmation question, and truncateBashOutput caps the final
 * text by lines, then by bytes.
 */
#include "tools/shell.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

#include "core/strings.h"
#include "platform/process.h"
#include "tools/args.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/git.h"
#include "tools/web.h"

namespace tavrune::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Progress reporting starts this long after the process was started.
constexpr std::chrono::seconds kProgressDelay{2};
// Time-outs beyond this are treated as this (about 115 days), so the arithmetic on
// them cannot overflow.
constexpr std::int64_t kMaxTimeoutSec = 10'000'000;

// The six ASCII white-space characters; other bytes, including those of multibyte characters,
// never split a word.
bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// White-space-separated words.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsFieldSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsFieldSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string LongLong(long long v) { return core::Sprintf("%lld", v); }

std::string TimedOut(std::int64_t timeout) {
  return core::Sprintf("Error: timed out (%llds)", static_cast<long long>(timeout));
}

// The system's text for a failed exit, in the form "exit status 3" / "signal: killed".
std::string ExitErrorText(const platform::ExitStatus& st) {
  // A zero signal means a normal exit, e.g. code 3 gives "exit status 3"; a signal with no case
  // below gives "signal 10" for signal 10.
  if (st.signal == 0) return "exit status " + LongLong(st.code);
  switch (st.signal) {
#ifdef SIGKILL
    case SIGKILL: return "signal: killed";
#endif
#ifdef SIGHUP
    case SIGHUP: return "signal: hangup";
#endif
#ifdef SIGPIPE
    case SIGPIPE: return "signal: broken pipe";
#endif
#ifdef SIGQUIT
    case SIGQUIT: return "signal: quit";
#endif
#ifdef SIGBUS
    case SIGBUS: return "signal: bus error";
#endif
    case SIGTERM: return "signal: terminated";
    case SIGINT: return "signal: interrupt";
    case SIGSEGV: return "signal: segmentation fault";
    case SIGABRT: return "signal: aborted";
    case SIGFPE: return "signal: floating point exception";
    case SIGILL: return "signal: illegal instruction";
    default: return "signal " + LongLong(st.signal);
  }
}

// Runs the command under this platform's shell. On POSIX, bash when it is installed, else sh.
core::Result<platform::RunResult> RunShell(const core::Ctx& ctx, const std::string& command,
                                           platform::ProcessSpec spec, Clock::time_point* started) {
#ifdef _WIN32
  ShellCommand inv = shellInvocation(command);
  spec.program = inv.program;
  spec.args = inv.args;
  *started = Clock::now();
  return platform::Run(ctx, spec);
#else
  // sh is tried only when bash cannot be found; any other start error, or a successful start, ends
  // the loop.
  static constexpr std::array<const char*, 2> kShells = {"bash", "sh"};
  core::Result<platform::RunResult> r = core::Error("no shell");
  for (const char* shell : kShells) {
    ShellCommand inv = shellInvocation(command, shell);
    spec.program = inv.program;
    spec.args = inv.args;
    *started = Clock::now();
    r = platform::Run(ctx, spec);
    if (r.ok() || !r.error().Is(core::ErrorKind::kNotFound)) break;
  }
  return r;
#endif
}

// What the plain and the streaming run share: the checked arguments and the process settings.
struct Prepared {
  std::string command;
  std::int64_t timeout = kBashDefaultTimeoutSec;
  platform::ProcessSpec spec;
};

// Returns the early result text when the call cannot run.
std::optional<std::string> Prepare(const core::Ctx& ctx, const Args& args, Prepared& p) {
  // An empty or absent command ends the call before any process starts.
  p.command = strArg(args, "command");
  if (p.command.empty()) return std::string("Error: command is required");
  p.timeout = intArg(args, "timeout", kBashDefaultTimeoutSec);
  // A time-out of zero or less has expired before the process could start.
  if (p.timeout <= 0) return TimedOut(p.timeout);
  // Only the process setting is clamped; time-out messages still show the value the caller gave.
  p.spec.timeout = std::chrono::seconds(std::min(p.timeout, kMaxTimeoutSec));
  // A sandbox root takes precedence over the working folder; an empty value counts as absent.
  if (const std::string* root = ctx->Value(cwdKeyType); root != nullptr && !root->empty()) {
    p.spec.dir = *root;
  } else if (const std::string* workdir = ctx->Value(workdirKey); workdir != nullptr && !workdir->empty()) {
    p.spec.dir = *workdir;
  }
  return std::nullopt;
}

// True when the run ended because its time ran out: its own time-out, or the deadline of
// the caller's context.
bool RanOutOfTime(const core::Ctx& ctx, const platform::RunResult& r) {
  // A cancellation caused by anything other than the context deadline is reported as a failure,
  // not a time-out.
  return r.timed_out || (r.cancelled && ctx->Err().Is(core::ErrorKind::kDeadline));
}

std::string FailureText(const core::Ctx& ctx, const platform::RunResult& r) {
  // A cancelled run reports the context's error instead of the exit status.
  if (r.cancelled) return ctx->Err().message();
  return ExitErrorText(r.status);
}

// The line reader's view of the output: a line end is "\n", with a "\r" before it dropped.
std::string DropCarriageReturns(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb\r" becomes "a\nb\r".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Command adaptation

std::string adaptShellCommand(const std::string& command) {
  // Example: "powershell -NoProfile -Command ls -R" strips to "ls -R", which becomes
  // "Get-ChildItem -Recurse".
  std::string cmd(core::TrimSpace(command));
  std::string lower = core::ToLower(cmd);
  if (lower.size() > 9 && core::StartsWith(lower, "powershell")) {
    std::string rest(core::TrimSpace(std::string_view(cmd).substr(10)));
    // Each flag is checked once, in this order, and only at the front of what remains.
    for (std::string_view flag : {"-noprofile", "-noninteractive", "-command", "-c"}) {
      if (core::StartsWith(core::ToLower(rest), flag)) {
        rest = std::string(core::TrimSpace(std::string_view(rest).substr(flag.size())));
      }
    }
    // The remainder goes through the same adaptation again, so a nested powershell prefix is also
    // removed.
    return adaptShellCommand(rest);
  }
  return translateUnixFlags(cmd);
}

std::string translateUnixFlags(const std::string& command) {
  // The command word is matched case-insensitively; anything other than ls or find is returned
  // unchanged.
  std::size_t sp = command.find(' ');
  std::string first = command.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : command.substr(sp + 1);
  std::string lower = core::ToLower(first);
  if (lower == "ls") return translateLS(rest);
  if (lower == "find") return translateFind(rest);
  return command;
}

std::string translateLS(const std::string& rest) {
  bool recurse = false;
  bool force = false;
  bool dirs_only = false;
  bool names_only = false;
  std::vector<std::string> paths;
  // Letters in a flag group are read one by one, so "-la" sets force and ignores l; names_only
  // needs the group to be exactly "1".
  for (const std::string& word : Fields(rest)) {
    if (core::StartsWith(word, "-")) {
      std::string group = core::ToLower(std::string_view(word).substr(1));
      for (char c : group) {
        if (c == 'r') recurse = true;
        if (c == 'a') force = true;
        if (c == 'd') dirs_only = true;
      }
      if (group == "1") names_only = true;
      continue;
    }
    // Paths are quoted and later joined with commas, e.g. "ls -a foo" becomes Get-ChildItem "foo"
    // -Force.
    paths.push_back("\"" + word + "\"");
  }
  std::string out = "Get-ChildItem";
  if (!paths.empty()) out += " " + core::Join(paths, ", ");
  if (recurse) out += " -Recurse";
  if (force) out += " -Force";
  if (dirs_only) out += " -Directory";
  if (names_only) out += " | Select-Object -ExpandProperty Name";
  return out;
}

std::string translateFind(const std::string& rest) {
  std::vector<std::string> words = Fields(rest);
  std::string start_path;
  std::string pattern;
  bool have_pattern = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first word that is not a flag and comes before -name is the start folder; other find
    // options are dropped.
    if (words[i] == "-name" && i + 1 < words.size()) {
      pattern = words[++i];
      have_pattern = true;
    } else if (!core::StartsWith(words[i], "-") && start_path.empty() && !have_pattern) {
      start_path = words[i];
    }
  }
  // Without -name the command stays a plain find call.
  if (!have_pattern) return "find " + rest;
  // Example: "find src -name *.go" becomes Get-ChildItem "src" -Recurse -Filter "*.go" listing
  // full names.
  if (start_path.empty()) start_path = ".";
  return core::Sprintf("Get-ChildItem \"%s\" -Recurse -Filter \"%s\" | Select-Object -ExpandProperty FullName",
                       start_path.c_str(), pattern.c_str());
}

// ---------------------------------------------------------------------------------------
// Destructive commands

bool isDestructiveCommand(const std::string& command) {
  // Tried in order; the first match decides.
  static const auto* patterns = [] {
    // The list is built once, on first use, and kept for the life of the process.
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (const char* p : {
             R"((?i)git\s+reset\s+--hard)",
             R"((?i)git\s+clean\s+-[a-z]*f)",
             R"((?i)git\s+push\s+(?:[^\s]+\s+)?--force)",
             R"((?i)git\s+push\s+(?:[^\s]+\s+)?-f\b)",
             R"((?i)\brm\s+-rf?\s+[^-])",
             R"((?i)Remove-Item\s+.*-Recurse.*-Force)",
         }) {
      v->push_back(std::make_unique<RE2>(p));
    }
    return v;
  }();
  for (const auto& re : *patterns) {
    // The match can fall anywhere in the text, so a destructive command following other commands,
    // or inside quotes, also counts; e.g. "rm -r build" matches the rm pattern.
    if (RE2::PartialMatch(command, *re)) return true;
  }
  return false;
}

std::optional<AskRequest> bashNeedsConfirm(const Args& args) {
  std::string command = strArg(args, "command");
  // Only commands a pattern matches lead to a confirmation question.
  if (!isDestructiveCommand(command)) return std::nullopt;
  return BashDestructiveQuestion(command);
}

// ---------------------------------------------------------------------------------------
// Output cap

std::string truncateBashOutput(const std::string& text) {
  // Lines are counted as line feeds plus one, so a text ending in a line feed counts an empty last
  // line.
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines > kBashMaxLines) {
    // The first 1000 lines end just before the 1000th line feed.
    std::size_t end = 0;
    // Each pass finds the next line feed after the last one; after kBashMaxLines passes, end sits
    // on the kBashMaxLines-th feed, and the kept text holds exactly that many lines.
    for (std::size_t n = 0; n < kBashMaxLines; ++n) end = text.find('\n', n == 0 ? 0 : end + 1);
    return text.substr(0, end) + core::Sprintf("\n\n[%zu줄 중 %zu줄만 표시됨. 더 구체적인 명령어를 사용하세요.]",
                                               lines, kBashMaxLines);
  }
  if (text.size() <= kBashMaxBytes) return text;
  // Within the byte limit, the cut falls at the last line feed so no line is split.
  std::size_t cut = std::string_view(text).substr(0, kBashMaxBytes).rfind('\n');
  if (cut == std::string::npos || cut == 0) {
    // No line end to cut at: cut at the limit, but not inside a character.
    cut = core::TruncateUTF8(text, kBashMaxBytes).size();
  }
  // The note reports the full size of the text, not the kept size.
  return text.substr(0, cut) +
         core::Sprintf("\n\n[출력이 %zu자를 초과하여 잘렸습니다. 더 구체적인 명령어를 사용하세요.]", text.size());
}

// ---------------------------------------------------------------------------------------
// Running

ShellCommand shellInvocation(const std::string& command, const std::string& shell) {
#ifdef _WIN32
  (void)shell;
  // The command is passed whole to -Command after the ls and find rewriting.
  return {"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", adaptShellCommand(command)}};
#else
  return {shell, {"-c", command}};
#endif
}

std::string runBash(const core::Ctx& ctx, const Args& args) {
  Prepared p;
  if (auto early = Prepare(ctx, args, p)) return *early;
  // stderr is collected apart from stdout and joined after it with a line feed.
  p.spec.stderr_mode = platform::StderrMode::kPipe;

  Clock::time_point started;
  auto run = RunShell(ctx, p.command, p.spec, &started);
  std::string output;
  if (!run.ok()) {
    // A failed start counts as a time-out only when the context's deadline has passed.
    if (ctx->Done() && ctx->Err().Is(core::ErrorKind::kDeadline)) return TimedOut(p.timeout);
    // A start failure is reported with exit code -1 and the start error's message.
    output = "Exit code -1\n" + run.error().message();
  } else {
    const platform::RunResult& r = *run;
    output = r.out;
    if (!r.err.empty()) {
      if (!output.empty()) output += "\n";
      output += r.err;
    }
    if (r.timed_out || r.cancelled || !r.status.ok()) {
      if (RanOutOfTime(ctx, r)) return TimedOut(p.timeout);
      if (!output.empty()) {
        // A failed run keeps its output after an "Exit code" line; with no output, the system's
        // failure text is shown instead.
        output = "Exit code " + LongLong(r.status.code) + "\n" + output;
      } else {
        output = "Exit code " + LongLong(r.status.code) + "\n" + FailureText(ctx, r);
      }
    }
  }
  // Trimming comes before both the empty check and the cap, so output of only white space gives
  // "(no output)".
  std::string trimmed(core::TrimSpace(output));
  if (trimmed.empty()) return "(no output)";
  return truncateBashOutput(trimmed);
}

std::string runBashStream(const core::Ctx& ctx, const Args& args, const ProgressFunc& progress) {
  Prepared p;
  if (auto early = Prepare(ctx, args, p)) return *early;
  // stdout and stderr are merged into one stream, so their lines keep the order in which they were
  // written.
  p.spec.stderr_mode = platform::StderrMode::kMerge;
  p.spec.line_limit = kBashProgressLineLimit;

  // The whole output is kept from the merged stream, so lines of any length stay whole in
  // the result; the line callback only feeds progress.
  Clock::time_point started = Clock::now();
  // The callback captures started by reference, so RunShell's resets move the delay to the real
  // start; lines in the first two seconds are not reported.
  p.spec.on_line = [&](platform::Stream, std::string_view line) {
    if (!progress || Clock::now() - started < kProgressDelay) return;
    // A trailing CR is dropped only for the progress text; the kept output is cleaned by
    // DropCarriageReturns.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    progress(std::string(line));
  };

  auto run = RunShell(ctx, p.command, p.spec, &started);
  if (!run.ok()) {
    if (ctx->Done() && ctx->Err().Is(core::ErrorKind::kDeadline)) return TimedOut(p.timeout);
    // Unlike runBash, a start failure here is reported as an Error line without an exit code.
    return "Error: " + run.error().message();
  }
  const platform::RunResult& r = *run;
  std::string trimmed(core::TrimSpace(DropCarriageReturns(r.out)));
  if (r.timed_out || r.cancelled || !r.status.ok()) {
    if (RanOutOfTime(ctx, r)) return TimedOut(p.timeout);
    // The failure text is returned whole; the result cap downstream still applies.
    if (!trimmed.empty()) return "Exit code " + LongLong(r.status.code) + "\n" + trimmed;
    return "Exit code " + LongLong(r.status.code) + "\n" + FailureText(ctx, r);
  }
  if (trimmed.empty()) return "(no output)";
  return truncateBashOutput(trimmed);
}

void BindShellGitWebTools() {
  // Bash is registered with its plain runner, its streaming runner and its confirmation check,
  // then the git and web tools are registered.
  BindBuiltin("Bash", BuiltinBinding{runBash, runBashStream, bashNeedsConfirm});
  BindGitTools();
  BindWebTools();
}

}  // namespace tavrune::tools

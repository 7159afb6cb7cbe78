// The shell tool "Bash": runs one command line and returns its output, capped to a size
// the model can digest. On Windows the command runs under PowerShell, after a light
// adaptation of what models tend to write (a redundant "powershell -Command" prefix, ls
// and find -name); elsewhere it runs under bash (else sh) exactly as written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// Fixed limits of the shell tool.
inline constexpr int kBashDefaultTimeoutSec = 30;
inline constexpr std::size_t kBashMaxLines = 1000;
inline constexpr std::size_t kBashMaxBytes = 32000;
// Progress lines are handed out in pieces of at most this many bytes.
inline constexpr std::size_t kBashProgressLineLimit = 64 * 1024;

// The PowerShell adaptation: strips "powershell [-NoProfile] [-NonInteractive]
// [-Command|-c]" prefixes (nested ones too) and translates ls and find -name.
std::string adaptShellCommand(const std::string& command);
// ls -> Get-ChildItem, find <path> -name <pattern> -> Get-ChildItem -Filter; others unchanged.
std::string translateUnixFlags(const std::string& command);
// `rest` is what followed "ls ".
std::string translateLS(const std::string& rest);
// `rest` is what followed "find ".
std::string translateFind(const std::string& rest);

// True when the command looks destructive (hard reset, forced clean or push, rm -r,
// Remove-Item -Recurse -Force).
bool isDestructiveCommand(const std::string& command);
// The tool's confirmation hook: a yes/no question for a destructive command, else none.
std::optional<AskRequest> bashNeedsConfirm(const Args& args);

// Keeps at most 1000 lines, else at most 32000 bytes (cut at a line end), with a notice.
std::string truncateBashOutput(const std::string& text);

// How the shell is started on this platform for a command as the model wrote it.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};
// Windows: powershell.exe -NoProfile -NonInteractive -Command <adapted command>.
// POSIX: <shell> -c <command>, the command unchanged.
ShellCommand shellInvocation(const std::string& command, const std::string& shell = "bash");

// The plain handler: standard output and standard error collected separately.
std::string runBash(const core::Ctx& ctx, const Args& args);
// The streaming handler: one merged stream; lines that arrive from 2 s after the start
// on are also handed to progress.
std::string runBashStream(const core::Ctx& ctx, const Args& args, const ProgressFunc& progress);

// Binds Bash, the git tools and the web tools to their built-in definitions.
void BindShellGitWebTools();

}  // namespace tavrune::tools

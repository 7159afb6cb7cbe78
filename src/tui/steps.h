// How a tool call reads on the console: the short argument text of its line, the one-line
// summary of its result, the step label of the window title, the numbers of the closing
// summary line, and the write and diff blocks of a changed file.
//
// Apart from the file blocks, which print through the terminal writer, these are pure
// functions of their arguments, the home folder and the working folder. Arguments and
// results are the model's and the tools' text: the caller shows their control characters
// as stand-ins before printing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace tavrune::tui {

// The colours and glyphs of the console's tool lines.
namespace colors {
inline constexpr char kDim[] = "\x1b[38;2;156;163;175m";
inline constexpr char kGray[] = "\x1b[38;2;107;114;128m";
inline constexpr char kGreen[] = "\x1b[38;2;52;211;153m";
inline constexpr char kLight[] = "\x1b[38;2;229;231;235m";
inline constexpr char kError[] = "\x1b[38;2;220;80;80m";
inline constexpr char kBlue[] = "\x1b[38;2;96;165;250m";
inline constexpr char kSep[] = "\x1b[38;2;55;55;55m";
inline constexpr char kReset[] = "\x1b[0m";
}  // namespace colors

// Bash, Edit, Write and the tools that change documents or commit.
bool isChangingTool(std::string_view name);

// The text inside the parentheses of a tool line; empty without arguments.
std::string formatToolArgs(std::string_view name, const core::Json& args, int max);
// Forward slashes, the home folder as "~", and "..." plus the tail when longer than max
// characters.
std::string shortenPath(std::string_view path, int max);
std::string shortenPathUnder(std::string_view path, int max, std::string_view home);
// Without the scheme; the head plus "..." when longer than max characters.
std::string shortenURL(std::string_view url, int max);
// The program (and for a few tools its sub-command) of a shell command.
std::string bashShortCmd(std::string_view command);

struct ResultSummary {
  std::string summary;
  bool failed = false;
  bool operator==(const ResultSummary&) const = default;
};
ResultSummary shortResultSingle(std::string_view name, std::string_view result);

// The window-title label of a tool call.
std::string extractStepInfo(std::string_view name, const core::Json& args);
std::string bashAction(std::string_view command);

std::string fmtTokens(std::int64_t n);
// The cost estimate in won.
std::string fmtCost(double cost);
std::string commaFormatInt(std::int64_t n);
std::string fmtDuration(std::chrono::duration<double> d);

// The path relative to the working folder with forward slashes; the path unchanged when no
// relative form exists or it leads out of the folder.
std::string displayPath(std::string_view path, std::string_view cwd);
// The working folder of the process (empty when unknown).
std::string currentDir();

// The file blocks; each returns the text it prints (for tests) after printing it.
// meta: {"path", "old_content", "new_content", "is_new"}.
std::string renderFileWriteBlock(const core::Json& meta);
std::string renderNewFilePreview(std::string_view content, std::string_view path);
std::string renderFileDiff(std::string_view oldText, std::string_view newText, std::string_view path);
std::string renderLintBlock(std::string_view text);

// The same blocks as text, for a given working folder and width (no printing).
std::string fileWriteBlockText(const core::Json& meta, std::string_view cwd, int width);
std::string newFilePreviewText(std::string_view content, std::string_view path, int width);
std::string fileDiffText(std::string_view oldText, std::string_view newText, std::string_view path, int width);
std::string lintBlockText(std::string_view text);

// Code points of UTF-8 text; the first n of them.
std::size_t runeCount(std::string_view s);
std::string runePrefix(std::string_view s, std::size_t n);
std::string runeSuffix(std::string_view s, std::size_t n);

}  // namespace tavrune::tui

/*
 * Turns tool calls and results into the short texts the terminal shows for each step: the step's
 * label, its main argument, a one-line result summary, and token, cost and duration figures. The
 * *Text functions build the larger blocks for file writes, new-file previews, diffs and lint
 * output from a given width and directory. The render* wrappers take the current terminal width
 * and working directory, write the block through the terminal writer, and return it. Arguments are
 * read only as string members of a JSON object; anything else counts as empty.
 */
#include "tui/steps.h"

#include <re2/re2.h>

#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"
#include "render/controls.h"
#include "render/diff.h"
#include "render/exit_code.h"
#include "render/highlight.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace {

// Returns "" when args is not an object, the key is missing, or its value is not a string.
std::string str(const core::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// An empty string counts as missing, so the next key is tried.
std::string firstOf(const core::Json& args, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = str(args, k);
    if (!v.empty()) return v;
  }
  return "";
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The first line, cut to 40 characters.
std::string cutLine(std::string_view r) {
  std::string_view line = r.substr(0, r.find('\n'));
  // 37 runes plus "..." keep the cut line at 40 runes.
  if (runeCount(line) > 40) return runePrefix(line, 37) + "...";
  return std::string(line);
}

std::int64_t lineCount(std::string_view r) {
  // This counts lines, not newlines: "" gives 1 and "a\nb" gives 2.
  std::int64_t n = 1;
  for (char c : r) n += c == '\n';
  return n;
}

bool looksLikeError(std::string_view r) {
  if (r.empty()) return false;
  // Only the first five bytes are lowercased, so "ERROR", "Error:" and "errors" all match.
  if (core::StartsWith(core::ToLower(r.substr(0, 5)), "error")) return true;
  if (core::StartsWith(r, "오류") || core::StartsWith(r, "실패")) return true;
  // An HTTP-like status at the start: "404 Not Found", "HTTP 500: x" and a bare "503" match, while
  // "4040" does not, because a blank, a colon or the end must follow the three digits.
  static const RE2 status(R"(^(?:HTTP\s)?[45]\d\d(?:\s|$|:))");
  return RE2::PartialMatch(re2::StringPiece(r.data(), r.size()), status);
}

std::string firstWord(std::string_view command) {
  // This splits only on spaces and skips the empty pieces that repeated spaces leave, so a tab
  // stays inside a word.
  auto words = core::Split(core::TrimSpace(command), " ");
  for (auto& w : words) {
    std::string_view t = core::TrimSpace(w);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::vector<std::string> words(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : command) {
    // Unlike firstWord, this splits on all six ASCII whitespace characters.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void put(const std::string& text) {
  // Empty texts are not written to the terminal.
  if (!text.empty()) getTermOut()->Write(text);
}

}  // namespace

std::size_t runeCount(std::string_view s) { return core::RuneCount(s); }

std::string runePrefix(std::string_view s, std::size_t n) { return core::RunePrefix(s, n); }

// The prefix of total-n runes gives the byte offset where the last n runes begin. Example: "가나다"
// with n 1 keeps "다".
std::string runeSuffix(std::string_view s, std::size_t n) {
  std::size_t total = runeCount(s);
  if (n >= total) return std::string(s);
  std::string head = runePrefix(s, total - n);
  return std::string(s.substr(head.size()));
}

bool isChangingTool(std::string_view name) {
  return name == "Bash" || name == "Edit" || name == "Write" || name == "BoxCreate" || name == "GitCommit" ||
         name == "BoxUpdateText" || name == "BoxWriteMarkdown";
}

std::string shortenPathUnder(std::string_view path, int max, std::string_view home) {
  std::string p = slashes(path);
  std::string h = slashes(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // The home prefix is replaced only at a path boundary. With home "/home/u", "/home/u/a" becomes
  // "~/a", but "/home/u2" stays.
  if (!h.empty() && core::StartsWith(p, h) && (p.size() == h.size() || p[h.size()] == '/')) {
    p = "~" + p.substr(h.size());
  }
  // An over-long path keeps its last max-3 runes behind "...", so the result is max runes long.
  if (max > 3 && runeCount(p) > static_cast<std::size_t>(max)) p = "..." + runeSuffix(p, static_cast<std::size_t>(max - 3));
  return p;
}

std::string shortenPath(std::string_view path, int max) {
  return shortenPathUnder(path, max, platform::UserHomeDir());
}

std::string shortenURL(std::string_view url, int max) {
  std::string u(url);
  if (auto at = u.find("://"); at != std::string::npos) u = u.substr(at + 3);
  if (max > 3 && runeCount(u) > static_cast<std::size_t>(max)) u = runePrefix(u, static_cast<std::size_t>(max - 3)) + "...";
  return u;
}

std::string bashShortCmd(std::string_view command) {
  auto w = words(core::TrimSpace(command));
  if (w.empty()) return "";
  if (w.size() == 1) return w[0];
  static const char* kTwoWord[] = {"go", "py", "git", "npm", "pnpm", "yarn", "python", "python3"};
  for (const char* t : kTwoWord) {
    // These commands keep their subcommand: "git commit -m x" gives "git commit", while "ls -la"
    // gives "ls".
    if (w[0] == t) return w[0] + " " + w[1];
  }
  return w[0];
}

std::string formatToolArgs(std::string_view name, const core::Json& args, int max) {
  if (!args.is_object() || args.empty()) return "";
  if (name == "Read" || name == "Edit" || name == "Write") return shortenPath(firstOf(args, {"path", "file_path"}), max);
  if (name == "Glob") return shortenPath(firstOf(args, {"pattern", "path"}), max);
  if (name == "Grep") {
    std::string pattern = str(args, "pattern");
    // The pattern is cut to 20 runes plus "…". A search path other than "." is appended with half
    // the budget.
    if (runeCount(pattern) > 20) pattern = runePrefix(pattern, 20) + "…";
    std::string path = str(args, "path");
    if (!path.empty() && path != ".") pattern += " in " + shortenPath(path, max / 2);
    return pattern;
  }
  if (name == "Bash") return bashShortCmd(firstOf(args, {"command", "cmd"}));
  if (name == "WebOpen" || name == "WebFetch") return shortenURL(str(args, "url"), max);
  if (name == "WebSearch") {
    std::string q = str(args, "query");
    // Keeps max-1 runes plus "…", so the query stays within max runes.
    if (max > 1 && runeCount(q) > static_cast<std::size_t>(max)) q = runePrefix(q, static_cast<std::size_t>(max - 1)) + "…";
    return q;
  }
  // Tools without a rule of their own show the first non-empty common key, shortened as a path.
  std::string v = firstOf(args, {"path", "file_path", "file", "command", "query", "url", "pattern"});
  return v.empty() ? "" : shortenPath(v, max);
}

ResultSummary shortResultSingle(std::string_view name, std::string_view result) {
  std::string_view r = core::TrimSpace(result);
  // The error check comes before the per-tool rules, so a Write result such as "Error: disk" is
  // marked as an error and not as "saved".
  if (looksLikeError(r)) return {cutLine(r), true};
  auto count = [&](const char* unit) { return std::to_string(lineCount(r)) + " " + unit; };
  const bool noMatches = r.empty() || r == "No matches found.";
  if (name == "Bash") {
    if (r.empty()) return {"(no output)", false};
    auto [code, found] = render::parseExitCode(r);
    static const RE2 onlyExit(R"((?i)exit\s*code[:\s]+(\d+))");
    // bareOne is true only when the whole result is an "exit code 1" form, matched
    // case-insensitively. That case falls through to the generic end and shows as a plain one-line
    // result.
    const bool bareOne = code == 1 && RE2::FullMatch(re2::StringPiece(r.data(), r.size()), onlyExit);
    // A non-zero exit code that was found turns into "exit N" and is marked as an error.
    if (found && code != 0 && !bareOne) return {core::Sprintf("exit %d", code), true};
    if (!bareOne) {
      if (lineCount(r) > 1) return {count("lines"), false};
      return {cutLine(r), false};
    }
    // A bare "exit code 1" reads like any other tool's one-line result.
  } else if (name == "Edit" || name == "Write") {
    return {"saved", false};
  } else if (name == "Read") {
    return {r.empty() ? "(empty)" : count("lines"), false};
  } else if (name == "Grep") {
    return {noMatches ? "(no matches)" : count("lines"), false};
  } else if (name == "Glob") {
    return {noMatches ? "(no matches)" : count("items"), false};
  } else if (name == "WebFetch" || name == "WebSearch") {
    return {r.empty() ? "(no output)" : "fetched", false};
  }
  if (r.empty()) return {"(no output)", false};
  // JSON-looking output of another tool reads "ok" on one line and "N lines" otherwise.
  if (r.front() == '{' || r.front() == '[') return {lineCount(r) == 1 ? "ok" : count("lines"), false};
  return {cutLine(r), false};
}

std::string bashAction(std::string_view command) {
  // Only an exact first word matches, so "python3.11" or "/usr/bin/git" falls through to the
  // generic label.
  const std::string w = firstWord(command);
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (w == n) return true;
    }
    return false;
  };
  if (is({"py", "python", "python3"})) return "Python 실행";
  if (is({"rm", "rd", "del", "rmdir"})) return "파일 삭제";
  if (is({"rg", "grep", "findstr"})) return "문자열 검색";
  if (is({"ls", "dir"})) return "파일 목록 조회";
  if (is({"md", "mkdir"})) return "디렉터리 생성";
  if (is({"mv", "move"})) return "파일 이동";
  if (is({"cp", "copy"})) return "파일 복사";
  if (is({"go"})) return "Go 실행";
  if (is({"git"})) return "Git";
  if (is({"npm", "pnpm", "yarn"})) return "패키지 관리";
  if (is({"cat", "type"})) return "파일 읽기";
  if (is({"wget", "curl"})) return "HTTP 요청";
  if (is({"echo", "printf"})) return "출력";
  if (is({"find"})) return "파일 탐색";
  return "실행";
}

std::string extractStepInfo(std::string_view name, const core::Json& args) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"Glob", "파일 탐색"},        {"Grep", "문자열 검색"},      {"Read", "파일 읽기"},
      {"Edit", "파일 수정"},        {"Write", "파일 작성"},       {"BoxGet", "문서 열기"},
      {"GitLog", "커밋 로그"},      {"Search", "전체 검색"},      {"BoxList", "문서 목록"},
      {"GitDiff", "변경 확인"},     {"WebOpen", "URL 열기"},      {"DriveGet", "드라이브 다운로드"},
      {"WebFetch", "페이지 읽기"},  {"GitCommit", "커밋"},        {"GitStatus", "상태 확인"},
      {"WebSearch", "검색"},        {"BoxCreate", "문서 생성"},   {"DriveList", "드라이브 목록"},
      {"DriveRecent", "드라이브 최근"}, {"DriveSearch", "드라이브 검색"}, {"BoxGetOutline", "문서 목차"},
      {"BoxUpdateText", "문서 저장"}, {"BoxWriteMarkdown", "문서 저장"},
  };
  // For Bash the label depends on the command's first word, not on the tool name.
  if (name == "Bash") return bashAction(firstOf(args, {"command", "cmd"}));
  for (const auto& [tool, label] : kLabels) {
    if (name == tool) return label;
  }
  // Tools missing from the table are shown under their own name.
  return std::string(name);
}

std::string fmtTokens(std::int64_t n) {
  // Examples: 999 gives "999 tok", 1500 gives "1.5k tok", 12345 gives "12k tok" (truncated), and
  // 2500000 gives "2.50M tok".
  if (n < 1000) return core::Sprintf("%lld tok", static_cast<long long>(n));
  if (n < 10000) return core::Sprintf("%.1fk tok", static_cast<double>(n) / 1000);
  if (n > 999999) return core::Sprintf("%.2fM tok", static_cast<double>(n) / 1000000);
  return core::Sprintf("%lldk tok", static_cast<long long>(n / 1000));
}

std::string commaFormatInt(std::int64_t n) {
  const bool neg = n < 0;
  // The absolute value of the smallest number does not fit: work on the unsigned form.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(u);
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  // The sign is added back in front of the grouped digits: -1234567 gives "-1,234,567".
  return (neg ? "-" : "") + out;
}

std::string fmtCost(double cost) {
  // Example: a cost of 0.5 gives 1450, which is not below 1000, so it prints as "₩1,450".
  const double won = cost * 1450 * 2;
  if (won < 1) return core::Sprintf("₩%.2f", won);
  if (won < 10) return core::Sprintf("₩%.1f", won);
  // Rounding is half-up: 12.5 gives 13.
  const auto rounded = static_cast<std::int64_t>(std::floor(won + 0.5));
  if (won < 1000) return core::Sprintf("₩%lld", static_cast<long long>(rounded));
  return "₩" + commaFormatInt(rounded);
}

std::string fmtDuration(std::chrono::duration<double> d) {
  // Rounding comes before the split: 59.6 s gives 60 and "1m", and 125 s gives "2m 5s".
  const auto secs = static_cast<std::int64_t>(std::llround(d.count()));
  if (secs < 60) return core::Sprintf("%llds", static_cast<long long>(secs));
  const auto m = secs / 60, s = secs % 60;
  if (s == 0) return core::Sprintf("%lldm", static_cast<long long>(m));
  return core::Sprintf("%lldm %llds", static_cast<long long>(m), static_cast<long long>(s));
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  // An error gives "", and displayPath then returns paths unchanged.
  return ec ? std::string() : core::PathText(p);
}

std::string displayPath(std::string_view path, std::string_view cwd) {
  if (cwd.empty() || path.empty()) return std::string(path);
  std::error_code ec;
  auto base = core::U8Path(cwd);
  auto p = core::U8Path(path);
  if (p.is_relative()) p = base / p;
  // lexically_relative gives an empty path when no relative form exists, for example on a
  // different root name.
  auto rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return std::string(path);
  std::string text = core::PathGenericText(rel);
  // Paths outside cwd keep their given form. With cwd "/w", "/w/src/a.c" shows as "src/a.c" while
  // "/x/a" stays as is.
  if (core::StartsWith(text, "..")) return std::string(path);
  return slashes(text);
}

std::string newFilePreviewText(std::string_view content, std::string_view path, int width) {
  std::int64_t lines = 0;
  for (char c : content) lines += c == '\n';
  // A final unterminated line counts too: "a\nb" gives 2 lines, "a\n" gives 1, and "" gives 0.
  if (!content.empty() && content.back() != '\n') ++lines;
  using namespace colors;
  std::string out = std::string("  ") + kGray + "⎿" + kReset + "  " + kDim + "Added " +
                    (lines == 1 ? std::string("1 line") : std::to_string(lines) + " lines") + kReset + "\n";
  for (const auto& l : render::Preview(content, 30, "     ", false, path, width)) out += l + "\n";
  return out;
}

std::string fileDiffText(std::string_view oldText, std::string_view newText, std::string_view path, int width) {
  using namespace colors;
  auto hunks = render::ComputePatch(oldText, newText, 3);
  std::string connector = std::string("  ") + kGray + "⎿" + kReset + "  " + kDim;
  // Identical texts give no hunks and only the "No changes" line.
  if (hunks.empty()) return connector + "No changes" + kReset + "\n";
  std::string out = connector + render::Summary(hunks) + kReset + "\n";
  render::RenderOptions opts;
  opts.maxHunkLines = 40;
  opts.maxHunks = 4;
  opts.indent = "     ";
  opts.path = std::string(path);
  // Highlighting needs a path to choose the language, so an empty path renders without it.
  if (!path.empty()) opts.highlighted = render::HighlightLines(newText, path);
  opts.width = width;
  for (const auto& l : render::Render(hunks, opts)) out += l + "\n";
  return out;
}

std::string fileWriteBlockText(const core::Json& meta, std::string_view cwd, int width) {
  using namespace colors;
  const std::string path = str(meta, "path");
  // A file counts as new only when is_new is a boolean true. Otherwise the block is an Update
  // diff, and a missing old_content diffs against an empty text.
  const bool isNew = meta.is_object() && meta.contains("is_new") && meta["is_new"].is_boolean() && meta["is_new"].get<bool>();
  // The path is the model's text: no control character of it reaches the terminal.
  std::string out = std::string("\n") + kGreen + "●" + kReset + " " + (isNew ? "Write" : "Update") + "(" +
                    render::ShowControls(displayPath(path, cwd)) + ")\n";
  if (isNew) return out + newFilePreviewText(str(meta, "new_content"), path, width);
  return out + fileDiffText(str(meta, "old_content"), str(meta, "new_content"), path, width);
}

std::string lintBlockText(std::string_view text) {
  using namespace colors;
  std::string_view t = core::TrimSpace(text);
  // Empty or whitespace-only lint output draws no block at all.
  if (t.empty()) return "";
  std::string rule = std::string("  ") + kDim;
  for (int i = 0; i < 22; ++i) rule += "─";
  rule += std::string(kReset) + "\n";
  std::string out = "\n" + rule + "  " + kDim + "⚠ Lint" + kReset + "\n" + rule;
  // Each lint line passes through ShowControls, like the path above, so its control characters are
  // shown rather than sent to the terminal.
  for (const auto& line : core::Split(t, "\n")) out += std::string("  ") + kDim + render::ShowControls(line) + kReset + "\n";
  return out;
}

std::string renderFileWriteBlock(const core::Json& meta) {
  // The current directory and terminal width are read at each call, so the block follows a resize
  // or a directory change.
  std::string text = fileWriteBlockText(meta, currentDir(), termWidth());
  put(text);
  return text;
}

std::string renderNewFilePreview(std::string_view content, std::string_view path) {
  std::string text = newFilePreviewText(content, path, termWidth());
  put(text);
  return text;
}

std::string renderFileDiff(std::string_view oldText, std::string_view newText, std::string_view path) {
  std::string text = fileDiffText(oldText, newText, path, termWidth());
  put(text);
  return text;
}

std::string renderLintBlock(std::string_view text) {
  std::string out = lintBlockText(text);
  put(out);
  return out;
}

}  // namespace tavrune::tui

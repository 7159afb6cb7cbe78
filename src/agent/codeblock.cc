/*
 * Turns fenced code blocks of a model answer into Write calls. extractCodeBlocks reads each
 * block's language, body and line count. inferFilename builds a name from the first non-blank
 * line, the fence label and task keywords in the request. forceWriteFromBlocks de-duplicates those
 * names against each other and against the disk, then passes one batch to the dispatcher.
 * simulatesStowbinTools checks blocks for imitated drive and box tools, and PivotDetector keeps
 * per-run state across recordTool calls and warns at most once.
 */
#include "agent/codeblock.h"

#include <re2/re2.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/strings.h"
#include "core/u8path.h"
#include "tools/paths.h"

namespace tavrune::agent {

namespace {

// Counts newlines plus one for a last line without one: "print(1)\nprint(2)\n" gives 2, "no
// newline at end" gives 1, and "" gives 0.
int CountLines(const std::string& body) {
  int lines = 0;
  for (char c : body) lines += c == '\n';
  if (!body.empty() && body.back() != '\n') ++lines;
  return lines;
}

struct TaskKeyword {
  std::array<const char*, 2> keywords;
  const char* base;
};

// Tried in this order; the first keyword found wins.
constexpr TaskKeyword kTaskKeywords[] = {
    {{"지뢰찾기", "minesweeper"}, "minesweeper"},
    {{"주사위", "dice"}, "dice"},
    {{"테트리스", "tetris"}, "tetris"},
    {{"스네이크", "snake"}, "snake"},
    {{"퐁", "pong"}, "pong"},
    {{"카드", "카드게임"}, "cards"},
    {{"계산기", "calculator"}, "calculator"},
    {{"타이머", "timer"}, "timer"},
    {{"시계", "clock"}, "clock"},
    {{"메모", "memo"}, "memo"},
    {{"todo", "할일"}, "todo"},
    {{"채팅", "chat"}, "chat"},
    {{"로그인", "login"}, "login"},
    {{"대시보드", "dashboard"}, "dashboard"},
    {{"게임", "game"}, "game"},
    {{"서버", "server"}, "server"},
    {{"클라이언트", "client"}, "client"},
    {{"스크립트", "script"}, "script"},
};

struct LanguageExt {
  const char* language;
  const char* ext;
};

// Each entry is matched exactly against the lowercased fence label, so "C++" finds "c++"; labels
// not listed end in ".txt".
constexpr LanguageExt kLanguageExts[] = {
    {"c", ".c"},          {"sh", ".sh"},         {"bash", ".sh"},     {"shell", ".sh"},   {"ts", ".ts"},
    {"typescript", ".ts"}, {"py", ".py"},        {"python", ".py"},   {"rb", ".rb"},      {"ruby", ".rb"},
    {"rs", ".rs"},        {"rust", ".rs"},       {"kt", ".kt"},       {"kotlin", ".kt"},  {"md", ".md"},
    {"markdown", ".md"},  {"go", ".go"},         {"golang", ".go"},   {"js", ".js"},      {"javascript", ".js"},
    {"sql", ".sql"},      {"tsx", ".tsx"},       {"yml", ".yaml"},    {"yaml", ".yaml"},  {"lua", ".lua"},
    {"php", ".php"},      {"css", ".css"},       {"cxx", ".cpp"},     {"c++", ".cpp"},    {"cpp", ".cpp"},
    {"jsx", ".jsx"},      {"toml", ".toml"},     {"java", ".java"},   {"json", ".json"},  {"html", ".html"},
    {"swift", ".swift"},
};

std::string FirstNonBlankLine(const std::string& content) {
  for (const auto& line : core::Split(content, "\n")) {
    std::string_view trimmed = core::TrimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Gives the base used when the request names no task. Only ".go" looks at the first line, giving
// main for "package main" and code otherwise; unlisted extensions get "script".
std::string BaseForExt(const std::string& ext, const std::string& first) {
  if (ext == ".go") return core::StartsWith(first, "package main") ? "main" : "code";
  if (ext == ".md") return "README";
  if (ext == ".sh") return "run";
  if (ext == ".css") return "styles";
  if (ext == ".txt") return "output";
  if (ext == ".yml" || ext == ".yaml" || ext == ".toml") return "config";
  if (ext == ".html") return "index";
  if (ext == ".json") return "data";
  return "script";
}

}  // namespace

// Something is already at the place a Write of `name` would write to (a dangling link
// counts: writing through it would create a file elsewhere).
bool ExistsOnDisk(const core::Ctx& ctx, const std::string& name) {
  // A name cwdAbs rejects is reported as taken, so DedupeWith moves on to another variant or gives
  // up.
  auto resolved = tools::cwdAbs(ctx, name);
  if (!resolved.ok()) return true;  // not writable there anyway
  // symlink_status does not follow the link, so a dangling link reads as a symlink; a failed
  // lookup other than not-found sets ec and yields none, which also counts as taken.
  std::error_code ec;
  // Anything but a clear "not found" (a link, a file, an unreadable folder) counts as taken.
  return std::filesystem::symlink_status(core::U8Path(*resolved), ec).type() != std::filesystem::file_type::not_found;
}

std::string PasteOnlyPrompt(int large_blocks) {
  return core::Sprintf(
      "앞 응답은 %d개의 큰 코드 블록만 포함하고 Write를 호출하지 않았습니다. 사용자가 복붙해야 실행되는 상태입니다. 해당 "
      "코드를 Write 툴로 즉시 저장하세요.",
      large_blocks);
}

std::string HarnessSavedPrompt(int calls) {
  return core::Sprintf(
      "[harness가 %d개 코드 블록을 자동으로 파일에 저장했습니다. 파일명은 추론한 값입니다 — 필요하면 다음 턴에서 "
      "이름/경로를 조정하거나 내용을 수정하세요.]",
      calls);
}

// FindAndConsume moves input past each closing fence, so a closing fence does not open the next
// block, and the lazy body stops at the first later fence. A label with other characters, or one
// not followed directly by a newline, gives no match there.
std::vector<CodeBlock> extractCodeBlocks(const std::string& text) {
  if (text.find("```") == std::string::npos) return {};  // no fence: the pattern is not compiled
  static const re2::RE2 kBlock("(?s)```([a-zA-Z0-9_+-]*)\n(.*?)```");
  std::vector<CodeBlock> out;
  re2::StringPiece input(text);
  std::string language;
  std::string body;
  while (re2::RE2::FindAndConsume(&input, kBlock, &language, &body)) {
    language = core::ToLower(language);
    // Only the exact prefix {"tool" after trimming counts as a tool call; a json block such as
    // {"name": "data"} stays in the list.
    if (language == "json" && core::StartsWith(core::TrimSpace(body), "{\"tool\"")) continue;
    out.push_back(CodeBlock{language, body, CountLines(body)});
  }
  return out;
}

bool simulatesStowbinTools(const std::vector<CodeBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.Language != "html" && b.Language != "javascript" && !b.Language.empty()) continue;
    if (core::Contains(b.Content, "DriveRecent") || core::Contains(b.Content, "/api/drive") ||
        core::Contains(b.Content, "/api/v1/boxes")) {
      return true;
    }
  }
  return false;
}

// Shebangs are checked first and in this order, so "#!/usr/bin/env python3" wins over a bash
// label; a shebang matching none of them, such as zsh, falls through to the label.
std::string extForContent(const std::string& first, const std::string& language) {
  if (core::StartsWith(first, "#!")) {
    std::string lower = core::ToLower(first);
    if (core::Contains(lower, "python")) return ".py";
    if (core::Contains(lower, "node")) return ".js";
    if (core::Contains(lower, "bash") || core::Contains(lower, "/sh")) return ".sh";
    if (core::Contains(lower, "ruby")) return ".rb";
    if (core::Contains(lower, "perl")) return ".pl";
  }
  // The html test ignores case, while "package " and "import React" are case-sensitive, and
  // "import React" gives ".tsx" under any label.
  std::string lower_first = core::ToLower(first);
  if (core::StartsWith(lower_first, "<!doctype html") || core::StartsWith(lower_first, "<html")) return ".html";
  if (core::StartsWith(first, "package ")) return ".go";
  if (core::Contains(first, "import React")) return ".tsx";
  std::string lang = core::ToLower(language);
  for (const auto& entry : kLanguageExts) {
    if (lang == entry.language) return entry.ext;
  }
  return ".txt";
}

// The first row in table order with any hit wins: "카드게임 서버" gives "cards" before the server row is
// tried.
std::string inferBaseFromTask(const std::string& request) {
  std::string lower = core::ToLower(request);
  for (const auto& row : kTaskKeywords) {
    for (const char* keyword : row.keywords) {
      if (core::Contains(lower, keyword)) return row.base;
    }
  }
  return "";
}

// A task base overrides the extension's default base: python under "계산기 만들어줘" becomes
// "calculator.py", and with no request it becomes "script.py".
std::string inferFilename(const std::string& content, const std::string& language, const std::string& request) {
  std::string first = FirstNonBlankLine(content);
  std::string ext = extForContent(first, language);
  std::string base = inferBaseFromTask(request);
  if (base.empty()) base = BaseForExt(ext, first);
  return base + ext;
}

namespace {

// dedupeFilename with an extra test of whether a name is taken.
template <class Taken>
std::optional<std::string> DedupeWith(const std::string& name, std::set<std::string>& used, const Taken& taken) {
  if (!taken(name)) {
    used.insert(name);
    return name;
  }
  // The name is split at the last dot, so "index.html" gives index-2.html and a dotless "README"
  // gives README-2.
  std::string stem = name;
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // There are 98 variants; only the chosen name goes into used, and nullopt means all of them were
  // taken.
  for (int d = 2; d <= 99; ++d) {
    std::string candidate = stem + "-" + std::to_string(d) + ext;
    if (!taken(candidate)) {
      used.insert(candidate);
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string dedupeFilename(const std::string& name, std::set<std::string>& used) {
  auto out = DedupeWith(name, used, [&](const std::string& n) { return used.count(n) != 0; });
  return out ? *out : name;
}

int forceWriteFromBlocks(const core::Ctx& ctx, const std::vector<CodeBlock>& blocks, const DispatchFunc& dispatch,
                         const std::string& request) {
  // The calls are dispatched only after the loop, so names picked earlier in this batch are not on
  // disk yet; used keeps two blocks from getting the same name.
  std::set<std::string> used;
  auto taken = [&](const std::string& n) { return used.count(n) != 0 || ExistsOnDisk(ctx, n); };
  std::vector<ToolCall> calls;
  for (const auto& block : blocks) {
    auto name = DedupeWith(inferFilename(block.Content, block.Language, request), used, taken);
    if (!name) continue;  // every variant exists already: leave the files alone
    calls.push_back(ToolCall{"Write", core::Json{{"path", *name}, {"content", block.Content}}});
  }
  // The whole batch goes out in one dispatch. Without a dispatch function the calls are still
  // counted, and the count does not depend on what dispatch returns.
  if (!calls.empty() && dispatch) dispatch(calls);
  return static_cast<int>(calls.size());
}

// Any copy word anywhere in the lowercased request sets copy_intent_; without it recordTool never
// warns.
PivotDetector::PivotDetector(const std::string& request) {
  std::string lower = core::ToLower(request);
  for (const char* word : {"복제", "copy", "duplicate", "복사", "사본"}) {
    if (core::Contains(lower, word)) copy_intent_ = true;
  }
}

// A copy tool, matched case-insensitively so "BoxCreate" counts, turns counting off for the rest
// of the run.
std::optional<Event> PivotDetector::recordTool(const std::string& tool) {
  if (!copy_intent_ || warned_) return std::nullopt;
  std::string lower = core::ToLower(tool);
  if (core::Contains(lower, "copy_box") || core::Contains(lower, "boxcreate")) {
    copy_tool_called_ = true;
    return std::nullopt;
  }
  // Edits are matched by substring, so "batch_update" counts as one edit and "read_block" counts
  // as none.
  bool edits = false;
  for (const char* word : {"update", "insert", "delete", "batch", "set_block"}) {
    if (core::Contains(lower, word)) edits = true;
  }
  if (!edits || copy_tool_called_) return std::nullopt;
  // The warning fires on exactly the second edit; warned_ then makes every later call return at
  // once.
  if (++write_calls_ == 2) {
    warned_ = true;
    return Event{events::kWarning, kPivotWarning, core::Json::object()};
  }
  return std::nullopt;
}

PivotDetector newPivotDetector(const std::string& request) { return PivotDetector(request); }

}  // namespace tavrune::agent

/*
 * Screens a tool call before it runs and returns either a refusal text, which the model receives
 * as the call's result, or "" to let it run. preflightCheck routes by tool: Bash commands are
 * searched for destructive git substrings, refused until the session reports its git pre-checks
 * done; Edit, Write, InsertAfter and InsertBefore first meet the session's mutation budget, then
 * their own argument checks. Write compares the new text with the file on disk by line similarity
 * and line count. Boolean force flags in the arguments skip the matching checks; every other tool
 * passes.
 */
#include "agent/preflight.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "core/strings.h"
#include "core/u8path.h"

namespace tavrune::agent {

namespace {

// Refusal texts. They reach the model as the call's result.
constexpr char kMutationBudgetText[] = "Error: MUTATION_BUDGET_EXCEEDED — 이 태스크에서 이미 %d회 상태 변경이 발생했습니다.\n지금까지의 변경을 검토하고 사용자에게 현재 상황을 보고하세요.\n추가 수정이 반드시 필요하다면 args에 {\"force_mutations\":true}를 추가하세요.";
constexpr char kDestructiveGitText[] = "Error: DESTRUCTIVE_GIT_BLOCKED — \"%s\" 실행 전 안전 점검이 필요합니다.\n\n아래 순서로 먼저 실행하세요:\n  1. git status              ← 현재 변경 파일 목록 확인\n  2. git rev-parse HEAD      ← 현재 커밋 해시 기록\n  3. git stash push -m \"pre-op-backup\"  ← 작업 내용 보존\n\n위 3단계 완료 후 다시 시도하세요.";
constexpr char kEditEmptyText[] = "Error: new_string is empty — this would delete code.\nIf you want to delete, set new_string to a comment or blank line.\nIf you intended to use a <content> block, ensure it is not empty.";
constexpr char kEditNewTooLongText[] = "Error: new_string is %d lines (max 40). Split into smaller edits or use InsertAfter.";
constexpr char kEditOldTooLongText[] = "Error: old_string is %d lines (max 50). Use a shorter unique snippet.";
constexpr char kEditIdenticalText[] = "Error: old_string and new_string are identical — nothing to change.";
constexpr char kAnchorGenericText[] = "Error: anchor %s is too generic — matches too many lines.\nUse a specific anchor like a function signature or unique comment.\nExample: \"public void OpenInWindowsTerminal\"";
constexpr char kInsertEmptyText[] = "Error: content is empty — nothing to insert.";
constexpr char kAnchorOpenTagText[] = "Error: anchor %s appears to be inside an unclosed XML tag.\nInsertAfter would break the tag's attribute list.\nUse an anchor that ends with '>' or '/>', e.g. a complete tag or a closing tag.";
constexpr char kUnbalancedText[] = "Error: content has unmatched braces (balance=%d). InsertAfter should add complete code blocks with balanced { }.";
constexpr char kWriteEmptyText[] = "Error: content is empty — would create an empty file.";
// Filled by checkDiffSize with the path, the replaced percentage, old and new line counts, and the
// similarity percentage, in that order.
constexpr char kFullRewriteText[] = "Error: FULL_FILE_REWRITE — %s의 %.0f%%가 교체됩니다 (기존 %d줄 → 새 %d줄, 유사도 %.0f%%).\n복구 작업이라면 Write 대신 git checkout <hash> -- <path> 로 원본을 복원하세요.\n신규 파일 의도라면 Edit(부분 수정) 또는 InsertAfter로 나눠서 변경하세요.\n전체 교체가 반드시 필요하다면 args에 {\"force_rewrite\":true}를 추가하세요.";
constexpr char kLargeDiffText[] = "Error: LARGE_DIFF — 변경 크기 %+d줄 (기존 %d줄 → 새 %d줄).\nEdit 또는 InsertAfter로 필요한 부분만 변경하세요.\n의도적인 대규모 변경이라면 args에 {\"force_large\":true}를 추가하세요.";

// Plain substrings, tried in this order. "git push -f" counts only with a blank after it.
constexpr const char* kDestructiveGit[] = {"git reset --hard", "git clean -f", "git push --force", "git push -f ",
                                           "git push -f\t"};

// The Edit limits count newlines, not lines: a new_string with 40 newlines (41 lines) still
// passes. The rewrite check applies to files of more than 50 lines, and the large-diff limit is on
// the change in newline count either way.
constexpr int kMaxNewStringNewlines = 40;
constexpr int kMaxOldStringNewlines = 50;
constexpr int kMaxBraceBalance = 2;
constexpr int kRewriteCheckMinLines = 50;
constexpr double kRewriteSimilarity = 0.3;
constexpr long kLargeDiffLines = 200;

// Non-object args, a missing key and a non-string value all read as "", so every check treats them
// as empty.
std::string Str(const core::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool Flag(const core::Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

long CountNewlines(const std::string& s) { return static_cast<long>(std::count(s.begin(), s.end(), '\n')); }

// Refuses once the session's MutationCount has reached kMutationBudget, unless force_mutations is
// true.
std::string checkMutationBudget(const core::Json& args, const Session& session) {
  if (Flag(args, "force_mutations")) return "";
  if (session.MutationCount < kMutationBudget) return "";
  return core::Sprintf(kMutationBudgetText, static_cast<int>(session.MutationCount));
}

// Plain substring matches, so "git push --force-with-lease" also matches "git push --force"; the
// first pattern found is named in the refusal, and any match passes once GitPreChecksOK() returns
// true. A missing command reads as "" and matches nothing.
std::string checkDestructiveGit(const core::Json& args, const Session& session) {
  std::string command = Str(args, "command");
  for (const char* text : kDestructiveGit) {
    if (core::Contains(command, text)) {
      if (session.GitPreChecksOK()) return "";
      return core::Sprintf(kDestructiveGitText, text);
    }
  }
  return "";
}

// Checks in order: whitespace-only new_string, then the two size limits, then identity, which
// compares the untrimmed strings.
std::string preflightEdit(const core::Json& args) {
  std::string new_string = Str(args, "new_string");
  std::string old_string = Str(args, "old_string");
  if (core::TrimSpace(new_string).empty()) return kEditEmptyText;
  if (long n = CountNewlines(new_string); n > kMaxNewStringNewlines) {
    return core::Sprintf(kEditNewTooLongText, static_cast<int>(n));
  }
  if (long n = CountNewlines(old_string); n > kMaxOldStringNewlines) {
    return core::Sprintf(kEditOldTooLongText, static_cast<int>(n));
  }
  if (old_string == new_string) return kEditIdenticalText;
  return "";
}

// Takes the text from the last dot and lowercases it, so "Main.XAML" counts; a path without a dot
// is never markup.
bool IsMarkupPath(const std::string& path) {
  static const std::set<std::string> kMarkup = {".xaml", ".xml",    ".xsd",    ".xslt",    ".csproj",
                                                ".vbproj", ".fsproj", ".props",  ".targets", ".config",
                                                ".svg",  ".html",   ".htm",    ".xhtml"};
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  return kMarkup.count(core::ToLower(path.substr(dot))) != 0;
}

// Called with the trimmed anchor: an empty anchor, one under 3 characters, or one of only blanks,
// brackets and semicolons such as "});" would match too many lines.
bool IsGenericAnchor(std::string_view anchor) {
  if (anchor.size() < 3) return true;
  return anchor.find_first_not_of(" \t\n();[]{}") == std::string_view::npos;
}

std::string preflightInsert(const core::Json& args) {
  std::string anchor(core::TrimSpace(Str(args, "anchor")));
  std::string content = Str(args, "content");
  if (IsGenericAnchor(anchor)) return core::Sprintf(kAnchorGenericText, core::Quote(anchor).c_str());
  if (core::TrimSpace(content).empty()) return kInsertEmptyText;
  // The open-tag check applies only to markup paths, so the same anchor passes for a source file.
  if (IsMarkupPath(Str(args, "path")) && looksLikeOpenTag(anchor)) {
    return core::Sprintf(kAnchorOpenTagText, core::Quote(anchor).c_str());
  }
  // A small imbalance is tolerated: "}}" gives -2 and passes, "{{{" gives 3 and is refused.
  long balance = static_cast<long>(std::count(content.begin(), content.end(), '{')) -
                 static_cast<long>(std::count(content.begin(), content.end(), '}'));
  if (balance < -kMaxBraceBalance || balance > kMaxBraceBalance) {
    return core::Sprintf(kUnbalancedText, static_cast<int>(balance));
  }
  return "";
}

// The file's text, or nothing when it is not a regular file that can be read (a new file;
// a pipe or device is never opened, so the check cannot block on it).
std::optional<std::string> ReadRegularFile(const std::string& path) {
  std::error_code ec;
  // A stat error counts as not a regular file, so the diff checks are skipped rather than failing
  // the call.
  if (!std::filesystem::is_regular_file(core::U8Path(path), ec) || ec) return std::nullopt;
  // Binary mode keeps line endings as stored, so newline counts match the file's bytes.
  std::ifstream in(core::U8Path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A file that cannot be read, such as a new one, passes. The rewrite check runs first, so a
// 60-line file whose new text reuses 20% of its distinct lines is refused as an 80% rewrite even
// if the size change is small; otherwise growing from 10 to 250 newlines (+240) is refused as a
// large diff.
std::string checkDiffSize(const std::string& path, const std::string& content) {
  auto old_text = ReadRegularFile(path);
  if (!old_text) return "";
  const long o = CountNewlines(*old_text);
  const long n = CountNewlines(content);
  if (o + 1 > kRewriteCheckMinLines) {
    double s = calcLineSimilarity(*old_text, content);
    if (s < kRewriteSimilarity) {
      return core::Sprintf(kFullRewriteText, path.c_str(), (1 - s) * 100, static_cast<int>(o + 1),
                           static_cast<int>(n + 1), s * 100);
    }
  }
  if (n - o > kLargeDiffLines || n - o < -kLargeDiffLines) {
    return core::Sprintf(kLargeDiffText, static_cast<int>(n - o), static_cast<int>(o + 1), static_cast<int>(n + 1));
  }
  return "";
}

std::string preflightWrite(const core::Json& args) {
  std::string content = Str(args, "content");
  if (core::TrimSpace(content).empty()) {
    // Bytes given as content_base64 are the content (a binary file): the line checks
    // below are about text and do not apply.
    if (!core::TrimSpace(Str(args, "content_base64")).empty()) return "";
    return kWriteEmptyText;
  }
  std::string path = Str(args, "path");
  // Either force flag skips both diff checks, and an empty path skips them too.
  if (!Flag(args, "force_rewrite") && !Flag(args, "force_large") && !path.empty()) {
    return checkDiffSize(path, content);
  }
  return "";
}

}  // namespace

// Counts each non-blank trimmed line of the new text, repeats included, that also occurs among the
// distinct old lines, over the number of distinct old lines. Old lines a, b, c, d and new lines a,
// a, x give 2/4 = 0.5; repeats can exceed the count, hence the cap at 1. Old text with no
// non-blank line gives 1.0, so the rewrite check never fires on it.
double calcLineSimilarity(const std::string& old_text, const std::string& new_text) {
  std::set<std::string, std::less<>> old_lines;
  for (const auto& line : core::Split(old_text, "\n")) {
    std::string_view t = core::TrimSpace(line);
    if (!t.empty()) old_lines.emplace(t);
  }
  if (old_lines.empty()) return 1.0;
  std::size_t shared = 0;
  for (const auto& line : core::Split(new_text, "\n")) {
    std::string_view t = core::TrimSpace(line);
    if (!t.empty() && old_lines.find(t) != old_lines.end()) ++shared;
  }
  return std::min(1.0, static_cast<double>(shared) / static_cast<double>(old_lines.size()));
}

// Text without '<' is never a tag. More '<' than '>' means an unclosed tag, as in <Button
// Text="x"; otherwise an '=' with no closing '>' at the end, as in <Grid> Width="5", still reads
// as inside an attribute list.
bool looksLikeOpenTag(const std::string& anchor) {
  std::string_view a = core::TrimSpace(anchor);
  if (a.find('<') == std::string_view::npos) return false;
  long opens = static_cast<long>(std::count(a.begin(), a.end(), '<'));
  long closes = static_cast<long>(std::count(a.begin(), a.end(), '>'));
  if (closes < opens) return true;
  return a.find('=') != std::string_view::npos && !core::EndsWith(a, ">");
}

// The budget check runs before the per-tool checks, so its refusal wins; without a session neither
// the budget nor the git check applies and Bash always passes.
std::string preflightCheck(const std::string& tool, const core::Json& args, const Session* session) {
  if (tool == "Bash") return session != nullptr ? checkDestructiveGit(args, *session) : "";
  const bool edit = tool == "Edit";
  const bool write = tool == "Write";
  const bool insert = tool == "InsertAfter" || tool == "InsertBefore";
  if (!edit && !write && !insert) return "";
  if (session != nullptr) {
    if (std::string refusal = checkMutationBudget(args, *session); !refusal.empty()) return refusal;
  }
  if (edit) return preflightEdit(args);
  if (write) return preflightWrite(args);
  return preflightInsert(args);
}

}  // namespace tavrune::agent

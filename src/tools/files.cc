/*
 * Implements the Read, Write and Edit handlers and binds them, together with the insertion, Glob
 * and Grep handlers, as built-ins. Each handler resolves its path with cwdAbs against the context
 * and reads whole files with fsys::ReadWholeFile. A failure is returned as an "Error: ..." text,
 * not a status. Write and Edit repair the incoming content (Base64, whole-literal unquoting, CRLF,
 * HTML) and clear leftover temporaries in the target folder. They then replace the file through
 * fsys::ReplaceFile; Edit hands matching and splicing to ApplyEdit and reports a shortened diff.
 */
#include "tools/files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

#include <re2/re2.h>

#include "core/json.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "tools/args.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/edit_text.h"
#include "tools/fsys.h"
#include "tools/htmlfix.h"
#include "tools/insert.h"
#include "tools/paths.h"
#include "tools/search.h"

namespace tavrune::tools {

namespace {

std::string ErrorText(const core::Error& err) { return "Error: " + err.message(); }

// Whether a name is one of the temporary files a replacing write makes: NAME.tmp. and
// sixteen lower-case hex digits.
bool IsWriteTemporary(std::string_view name) {
  // rfind checks the last ".tmp.", and a dot at 0 rejects a name that is only the suffix. Example:
  // "notes.md.tmp.0123456789abcdef" has its dot at 8 and size 29, and 29 - 8 - 5 = 16.
  std::size_t dot = name.rfind(".tmp.");
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 5 != 16) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 5, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A write killed half-way leaves its temporary file (up to the whole file's size) where a
// file system has no unnamed files. The next write to the folder removes them: at once
// for the file being written (this write replaces it anyway), after ten minutes for other
// names (another write may still be busy with one).
void RemoveStaleTemporaries(const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = core::U8Path(target);
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  // For target "notes.md" this is "notes.md.tmp.", the prefix of temporaries that this write may
  // remove at once.
  const std::string own = core::PathText(file.filename()) + ".tmp.";
  const auto now = fs::file_time_type::clock::now();
  int budget = 4096;  // entries looked at: a huge folder is not listed whole on every write
  // An iteration error just ends the loop; cleanup never makes the write itself fail.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && budget-- > 0; it.increment(ec)) {
    const std::string name = core::PathText(it->path().filename());
    if (!IsWriteTemporary(name)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so the is_symlink test is what leaves symlinks carrying a
    // temporary's name in place.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    // The exact length plus the prefix ties a temporary to this very file name; "xnotes.md.tmp.<16
    // hex>" does not count as this write's own.
    bool mine = name.size() == own.size() + 16 && core::StartsWith(name, own);
    if (!mine) {
      auto written = it->last_write_time(type_ec);
      // A temporary whose time cannot be read is kept, as is any temporary younger than ten
      // minutes.
      if (type_ec || now - written < std::chrono::minutes(10)) continue;
    }
    // Removal errors are ignored, like the other steps of this cleanup.
    fs::remove(it->path(), type_ec);
  }
}

// The extension from the last dot after the last forward or back slash, or "".
std::string_view Extension(std::string_view path) {
  // Example: "dir.cs/readme" has its last dot before the slash and gives ""; "a.tar.gz" gives
  // ".gz"; "/x/.bashrc" gives ".bashrc".
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

// The extension is lower-cased before lookup, so "main.GO" counts as Go.
constexpr std::array<std::string_view, 17> kCodeExtensions = {
    ".cs", ".go", ".py", ".ts", ".tsx", ".js", ".jsx", ".java", ".kt",
    ".swift", ".c", ".cpp", ".h", ".rs", ".rb", ".xaml", ".xml"};

// The vector is built on first use and never destroyed, so the references it hands out stay valid
// until the process exits.
const std::vector<std::unique_ptr<re2::RE2>>& AnchorPatterns() {
  static const auto* patterns = [] {
    const char* const sources[] = {
        R"((?m)^\s*(public|private|protected|internal|static|abstract|override|virtual|async|partial)\s+.{5,80}$)",
        R"((?m)^(func\s|type\s)\S.{5,80}$)",
        R"((?m)^(class\s|def\s|async\s+def\s)\S.{5,80}$)",
        R"((?m)^\s*<\w+\s+x:Name=".+?".*$)",
        R"((?m)^(class\s|def\s|module\s)\S.{3,80}$)",
    };
    auto* list = new std::vector<std::unique_ptr<re2::RE2>>();
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    for (const char* s : sources) list->push_back(std::make_unique<re2::RE2>(s, opts));
    return list;
  }();
  return *patterns;
}

// Standard Base64 with padding; line breaks are ignored. The error names the offset of
// the first bad input byte.
core::Result<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return core::Error(core::Sprintf("illegal base64 data at input byte %zu", at),
                       core::ErrorKind::kDecode);
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // symbols in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  std::size_t quantum_start = 0;
  bool finished = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Line breaks are skipped anywhere, even inside a quantum, so "aG\nkA" decodes like "aGkA".
    if (c == '\r' || c == '\n') continue;
    // After a padded quantum has been completed, any further symbol is an error.
    if (finished) return bad(i);
    if (have == 0) quantum_start = i;
    if (c == '=') {
      // Padding only in the last two places of a quantum that has at least two symbols.
      if (have < 2) return bad(i);
      ++padding;
      ++have;
      acc <<= 6;
    } else {
      int v = value(c);
      // A symbol after "=" in the same quantum is rejected, so "ab=c" fails at the "c".
      if (v < 0 || padding > 0) return bad(i);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      ++have;
    }
    // Example: "aGkA" packs 26, 6, 36 and 0 into 24 bits and emits the bytes "h", "i" and a NUL.
    // Each "=" drops one trailing byte.
    if (have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      if (padding < 2) out += static_cast<char>((acc >> 8) & 0xFF);
      if (padding < 1) out += static_cast<char>(acc & 0xFF);
      finished = padding > 0;
      acc = 0;
      have = 0;
      padding = 0;
    }
  }
  // A quantum left incomplete is reported at its first byte: "abc" fails at byte 0.
  if (have != 0) return bad(quantum_start);
  return out;
}

std::string Lower(std::string_view s) { return core::ToLower(s); }

// The first free "NAME_vN.EXT" (N = 2..99) beside an existing file, else the path itself.
std::string AutoVersionPath(const std::string& path) {
  // Example: an existing "report.txt" yields "report_v2.txt", or "report_v3.txt" once v2 exists. A
  // path that does not exist is returned as it is.
  if (!fsys::LstatType(path)) return path;
  std::string_view ext = Extension(path);
  std::string stem = path.substr(0, path.size() - ext.size());
  for (int n = 2; n <= 99; ++n) {
    // %.*s is needed because ext is a view into path, not a NUL-terminated string.
    std::string candidate = core::Sprintf("%s_v%d%.*s", stem.c_str(), n, static_cast<int>(ext.size()), ext.data());
    if (!fsys::LstatType(candidate)) return candidate;
  }
  // When every name up to _v99 is taken, the original path is returned and gets written.
  return path;
}

std::string ParentDir(const std::string& path) {
  // Example: "/x" gives "/", "a/b" gives "a", and a bare "x" gives "", meaning no folder has to be
  // made.
  std::size_t cut = path.find_last_of(fsys::kSeparator);
  if (cut == std::string::npos) return "";
  if (cut == 0) return std::string(1, fsys::kSeparator);
  return path.substr(0, cut);
}

}  // namespace

std::optional<std::string> UnquoteWhole(std::string_view content) {
  if (content.size() < 2 || content.front() != '"' || content.back() != '"') return std::nullopt;
  // The literal must end at the last character: content such as "a","b" (a CSV line)
  // is two literals and stays as it is.
  std::size_t i = 1;
  // A backslash skips the next character, so an escaped quote does not end the scan; the loop
  // stops at the first unescaped quote.
  for (; i < content.size(); ++i) {
    if (content[i] == '\\') {
      ++i;
      continue;
    }
    if (content[i] == '"') break;
  }
  // For "\"a\",\"b\"" the scan stops at index 2, not at the last character, so the content is left
  // alone.
  if (i != content.size() - 1) return std::nullopt;
  // The JSON parser validates the escapes: "\"a\\qb\"" fails here and stays unchanged.
  auto parsed = core::ParseJson(content);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

std::string AnchorSuggestions(std::string_view path, std::string_view text) {
  std::string ext = Lower(Extension(path));
  if (std::find(kCodeExtensions.begin(), kCodeExtensions.end(), ext) == kCodeExtensions.end()) return "";
  std::vector<std::string> entries;
  const re2::StringPiece whole(text.data(), text.size());
  for (const auto& re : AnchorPatterns()) {
    std::size_t pos = 0;
    // At most 50 matches per pattern. pos moves past each match, so matches are taken left to
    // right without overlap.
    for (int taken = 0; taken < 50 && pos <= text.size(); ++taken) {
      re2::StringPiece m;
      if (!re->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
      std::size_t start = static_cast<std::size_t>(m.data() - text.data());
      // An empty match would leave pos where it was, so it is stepped one byte forward.
      pos = m.empty() ? start + 1 : start + m.size();
      std::string entry(core::TrimSpace(std::string_view(m.data(), m.size())));
      if (entry.size() > 100) entry.resize(100);
      // Duplicates are dropped across all patterns, and entries keep the order in which they were
      // first found.
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return "";
  std::string block = "[Suggested anchors for InsertAfter]\n";
  // Up to 20 entries are listed, even though more may have been collected.
  for (std::size_t i = 0; i < entries.size() && i < 20; ++i) {
    if (i > 0) block += '\n';
    block += "  - " + entries[i];
  }
  return block;
}

std::string readFile(const core::Ctx& ctx, const Args& args) {
  const std::string path = strArg(args, "path");
  if (path.empty()) return "Error: path is required";
  auto resolved = cwdAbs(ctx, path);
  if (!resolved.ok()) return ErrorText(resolved.error());
  auto text = fsys::ReadWholeFile(*resolved);
  if (!text.ok()) return ErrorText(text.error());
  // The defaults, offset 1 and limit 0, mean no range was asked for; a limit of 0 or below means
  // no limit.
  const std::int64_t offset = intArg(args, "offset", 1);
  const std::int64_t limit = intArg(args, "limit", 0);

  std::string body;
  // Only the exact defaults return the raw text. offset 0 or any limit still produces a "[Lines
  // ...]" header.
  if (offset == 1 && limit == 0) {
    body = *text;
  } else {
    // A final newline yields a last empty line, so "a\r\nb\n" counts 3 lines, the first still
    // ending in "\r".
    std::vector<std::string> lines = core::Split(*text, "\n");
    const auto n = static_cast<std::int64_t>(lines.size());
    const std::int64_t s = offset >= 2 ? offset - 1 : 0;
    if (s >= n) {
      return core::Sprintf("Error: offset %lld is beyond the end of the file (%lld lines)",
                           static_cast<long long>(offset), static_cast<long long>(n));
    }
    const std::int64_t e = limit > 0 && limit < n - s ? s + limit : n;
    body = core::Sprintf("[Lines %lld-%lld of %lld]\n", static_cast<long long>(offset >= 2 ? offset : 1),
                         static_cast<long long>(e), static_cast<long long>(n));
    for (std::int64_t i = s; i < e; ++i) {
      if (i > s) body += '\n';
      body += lines[static_cast<std::size_t>(i)];
    }
  }
  // Anchors come from the whole file, not just the range that was shown.
  std::string anchors = AnchorSuggestions(*resolved, *text);
  if (anchors.empty()) return body;
  return body + "\n\n" + anchors;
}

std::string writeFile(const core::Ctx& ctx, const Args& args) {
  const std::string path = strArg(args, "path");
  if (path.empty()) return "Error: path is required";
  auto resolved = cwdAbs(ctx, path);
  if (!resolved.ok()) return ErrorText(resolved.error());
  std::string target = *resolved;
  // With the auto-version key in the context, an existing target is kept and the write goes to the
  // next free _vN name.
  if (ctx && ctx->Value(autoVersionKey) != nullptr) target = AutoVersionPath(target);

  std::string content;
  // A non-empty content_base64 wins, and content is then ignored.
  if (std::string b64 = strArg(args, "content_base64"); !b64.empty()) {
    auto decoded = DecodeBase64(b64);
    if (!decoded.ok()) return "Error: content_base64 decode failed: " + decoded.error().message();
    content = std::move(*decoded);
  } else {
    content = strArg(args, "content");
  }
  // Unquoting runs after the Base64 step, so decoded content that forms one JSON string literal is
  // unwrapped too.
  if (auto unquoted = UnquoteWhole(content)) content = std::move(*unquoted);

  // This looks at the file being replaced (after auto-versioning) and converts only content that
  // has no "\r\n" of its own.
  if (auto old = fsys::ReadWholeFile(target); old.ok() && core::Contains(*old, "\r\n") &&
                                               !core::Contains(content, "\r\n")) {
    content = ReplaceAll(content, "\n", "\r\n");
  }
  // The test is on the lower-cased path, so ".HTML" pages are repaired too.
  if (core::EndsWith(Lower(target), ".html")) content = Repair(content);

  if (std::string parent = ParentDir(target); !parent.empty()) {
    if (core::Status s = fsys::MakeDirs755(parent); !s.ok()) return ErrorText(s.error());
  }
  // Leftovers are cleared before ReplaceFile, so a temporary for this file that an earlier killed
  // write left behind is gone before the new one is made.
  RemoveStaleTemporaries(target);
  if (core::Status s = fsys::ReplaceFile(target, content); !s.ok()) return ErrorText(s.error());
  // The count is newlines plus one after any CRLF conversion: "" gives 1, and "x\ny\n" gives 3.
  const auto lines = std::count(content.begin(), content.end(), '\n') + 1;
  return core::Sprintf("Created %s (%lld lines)", target.c_str(), static_cast<long long>(lines));
}

std::string editFile(const core::Ctx& ctx, const Args& args) {
  const std::string path = strArg(args, "path");
  const std::string old_string = strArg(args, "old_string");
  const std::string new_string = strArg(args, "new_string");
  const bool replace_all = boolArg(args, "replace_all");
  // new_string may be missing or empty, which deletes the matched text.
  if (path.empty() || old_string.empty()) return "Error: path and old_string are required";
  auto resolved = cwdAbs(ctx, path);
  if (!resolved.ok()) return ErrorText(resolved.error());
  const std::string& file = *resolved;
  auto original = fsys::ReadWholeFile(file);
  // Any read failure is reported as "file not found", whatever its cause.
  if (!original.ok()) return "Error: file not found: " + file;

  EditOutcome edit = ApplyEdit(*original, old_string, new_string, replace_all);
  if (edit.count == 0) {
    return core::Sprintf(
        "Error: old_string not found in %s\n\nHint:\n  - Check indentation and whitespace exactly\n"
        "  - Searched for: %s\n  - Use Read to verify the exact content first",
        file.c_str(), core::Quote(HintSnippet(core::TrimSpace(edit.searched))).c_str());
  }
  const std::size_t count = edit.count;
  if (!edit.applied) {
    return core::Sprintf(
        "Error: %zu matches found for old_string in %s\n\nHint:\n  - Include more surrounding lines to make it "
        "unique\n  - Or use replace_all=true to replace all %zu occurrences",
        count, file.c_str(), count);
  }
  const std::string& updated = edit.updated;
  // The diff compares the original bytes with the spliced result before anything is written.
  DiffSummary diff = SummarizeDiff(unifiedDiff(file, *original, updated));
  RemoveStaleTemporaries(file);
  if (core::Status s = fsys::ReplaceFile(file, updated); !s.ok()) return ErrorText(s.error());
  // "all N" appears only when replace_all actually replaced more than one occurrence.
  std::string how = replace_all && count > 1 ? core::Sprintf("all %zu", count) : "1";
  // The diff holds file bytes (maybe NULs): appended, not formatted.
  return core::Sprintf("Edited %s: %s replacement(s), -%d +%d lines\n\n", file.c_str(), how.c_str(),
                       diff.removed, diff.added) +
         diff.shown;
}

void BindFileTools() {
  BindBuiltin("Read", BuiltinBinding{readFile, nullptr, nullptr});
  BindBuiltin("Write", BuiltinBinding{writeFile, nullptr, nullptr});
  BindBuiltin("Edit", BuiltinBinding{editFile, nullptr, nullptr});
  BindBuiltin("InsertAfter", BuiltinBinding{insertAfterFile, nullptr, nullptr});
  BindBuiltin("InsertBefore", BuiltinBinding{insertBeforeFile, nullptr, nullptr});
  BindBuiltin("Glob", BuiltinBinding{globFiles, nullptr, nullptr});
  BindBuiltin("Grep", BuiltinBinding{grepTool, nullptr, nullptr});
}

}  // namespace tavrune::tools

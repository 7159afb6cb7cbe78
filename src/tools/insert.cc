/*
 * Implements the InsertAfter and InsertBefore tools. insertAnchor reads the arguments and resolves
 * the path against the context's working directory. It switches CRLF text, anchor and content to
 * LF, finds anchor lines strictly and then loosely, picks one by occurrence, and re-indents the
 * content to the anchor line. It then splices the block in, restores CRLF, and writes the file
 * with a diff summary. Every failure is returned as an "Error: ..." string.
 */
#include "tools/insert.h"

#include "core/strings.h"
#include "tools/args.h"
#include "tools/edit_text.h"
#include "tools/fsys.h"
#include "tools/paths.h"

namespace tavrune::tools {

namespace {

// ASCII only: bytes of multibyte UTF-8 characters count as non-identifier.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// At most one index per line, and lines are split on "\n", so an anchor containing a line break
// never matches. Strict example: "id" fails in "width" (a "w" before it) and passes in "(id)".
std::vector<std::size_t> anchorMatch(const std::vector<std::string>& lines, std::string_view anchor, bool strict) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::size_t at = line.find(anchor);
    if (at == std::string::npos) continue;
    if (strict) {
      // Only the first occurrence counts, even when a later one is properly delimited.
      std::size_t end = at + anchor.size();
      bool open_ok = at == 0 || !IsIdentChar(line[at - 1]);
      bool close_ok = end >= line.size() || !IsIdentChar(line[end]);
      if (!open_ok || !close_ok) continue;
    }
    out.push_back(i);
  }
  return out;
}

std::vector<std::string> applyIndentToBlock(std::string_view content, std::string_view indent) {
  // Example: content "  a\n    b\n" with indent "\t" gives "\ta" and "\t  b". The base is the
  // first non-blank line's indentation, deeper lines keep what they have beyond it, and shallower
  // lines get just indent.
  std::vector<std::string> pieces = core::Split(content, "\n");
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  std::string_view base;
  for (const auto& p : pieces) {
    if (LeadingBlank(p).size() != p.size()) {
      base = LeadingBlank(p);
      break;
    }
  }
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    std::string_view lead = LeadingBlank(p);
    if (lead.size() == p.size()) {
      out.emplace_back();
      continue;
    }
    std::string line(indent);
    if (lead.size() > base.size()) line.append(lead.substr(base.size()));
    line.append(std::string_view(p).substr(lead.size()));
    out.push_back(std::move(line));
  }
  return out;
}

std::string insertAnchor(const core::Ctx& ctx, const Args& args, bool after) {
  const std::string path = strArg(args, "path");
  std::string anchor = strArg(args, "anchor");
  std::string content = strArg(args, "content");
  // 0 means no occurrence was given.
  const std::int64_t occurrence = intArg(args, "occurrence", 0);
  if (path.empty() || anchor.empty() || content.empty()) return "Error: path, anchor, and content are required";
  auto resolved = cwdAbs(ctx, path);
  if (!resolved.ok()) return "Error: " + resolved.error().message();
  const std::string& file = *resolved;
  auto original = fsys::ReadWholeFile(file);
  if (!original.ok()) return "Error: file not found: " + file;

  // One "\r\n" anywhere marks the whole file as CRLF, and on writing every "\n" in the result
  // becomes "\r\n".
  const bool crlf = core::Contains(*original, "\r\n");
  std::string text = *original;
  if (crlf) {
    text = ReplaceAll(text, "\r\n", "\n");
    anchor = ReplaceAll(anchor, "\r\n", "\n");
    content = ReplaceAll(content, "\r\n", "\n");
  }
  std::vector<std::string> lines = core::Split(text, "\n");
  std::vector<std::size_t> matches = anchorMatch(lines, anchor, true);
  // Loose matching is tried only when strict matching finds nothing.
  if (matches.empty()) matches = anchorMatch(lines, anchor, false);

  if (matches.empty()) {
    return core::Sprintf(
        "Error: anchor not found in %s\n\nHint:\n  - Searched for: %s\n  - Use Read to verify the exact content first",
        file.c_str(), core::Quote(HintSnippet(anchor)).c_str());
  }
  // Several matches with no occurrence given is refused rather than picking the first.
  if (matches.size() > 1 && occurrence == 0) {
    return core::Sprintf(
        "Error: anchor %s matched %zu times in %s\n\nHint:\n  - Specify occurrence (1-%zu) to select which match\n"
        "  - Or use a more specific anchor string",
        core::Quote(anchor).c_str(), matches.size(), file.c_str(), matches.size());
  }
  std::size_t target = matches[0];
  if (occurrence > 0) {
    if (static_cast<std::uint64_t>(occurrence) > matches.size()) {
      return core::Sprintf("Error: occurrence %lld out of range (found %zu matches)",
                           static_cast<long long>(occurrence), matches.size());
    }
    target = matches[static_cast<std::size_t>(occurrence - 1)];
  }

  // The trimmed content is searched in the whole text, and any occurrence skips the insert.
  std::string_view trimmed = core::TrimSpace(content);
  if (!trimmed.empty() && core::Contains(text, trimmed)) {
    return "Skipped " + file + ": content already exists near anchor";
  }

  std::string indent(LeadingBlank(lines[target]));
  std::vector<std::string> block = applyIndentToBlock(content, indent);
  // After the anchor means the block starts one line below it; before means at its index.
  std::size_t at = after ? target + 1 : target;
  std::vector<std::string> result;
  result.reserve(lines.size() + block.size());
  result.insert(result.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
  result.insert(result.end(), block.begin(), block.end());
  result.insert(result.end(), lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
  std::string updated = core::Join(result, "\n");
  if (crlf) updated = ReplaceAll(updated, "\n", "\r\n");

  // The diff is taken from the original bytes before writing, so it reflects the whole change. A
  // failed write still returns an error.
  DiffSummary diff = SummarizeDiff(unifiedDiff(file, *original, updated));
  if (core::Status s = fsys::ReplaceFile(file, updated); !s.ok()) return "Error: " + s.error().message();
  // The reported line is the 1-based number of the anchor line.
  return core::Sprintf("Inserted %s %s [", after ? "after" : "before", file.c_str()) + anchor +
         core::Sprintf("] (line %zu): +%zu lines\n\n", target + 1, block.size()) + diff.shown;
}

std::string insertAfterFile(const core::Ctx& ctx, const Args& args) { return insertAnchor(ctx, args, true); }
std::string insertBeforeFile(const core::Ctx& ctx, const Args& args) { return insertAnchor(ctx, args, false); }

}  // namespace tavrune::tools

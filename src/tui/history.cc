/*
 * Prepares prompt history for storage and stores it. Entries are flattened to one line with "↵"
 * marks and screened by HoldsCredentials. They are read back oldest first, with repeats and
 * oversized lines dropped, and written as a whole file by an atomic write. Reading screens again,
 * so the credential check also covers what is already on disk.
 */
#include "tui/history.h"

#include <fstream>

#include "core/atomic_file.h"
#include "core/strings.h"

namespace tavrune::tui {

namespace {

constexpr std::string_view kBreak = "\xE2\x86\xB5";  // ↵
constexpr std::size_t kMaxLine = 1 << 20;

bool IsEnvelopeHeader(std::string_view line) {
  // The name before the suffix must be non-empty, start with A–Z and hold only A–Z, digits and
  // underscores. So "X_AGENT_CONNECTION" counts, and a lower-case header fails the case-sensitive
  // suffix match.
  for (std::string_view suffix : {std::string_view("_AGENT_CAPABILITY"), std::string_view("_AGENT_CONNECTION")}) {
    if (line.size() <= suffix.size() || !core::EndsWith(line, suffix)) continue;
    std::string_view name = line.substr(0, line.size() - suffix.size());
    if (!(name[0] >= 'A' && name[0] <= 'Z')) continue;
    bool ok = true;
    for (char c : name) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (ok) return true;
  }
  return false;
}

}  // namespace

std::string encodeHistoryEntry(std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '\r' followed by '\n' is skipped so the pair gives one mark. A lone '\r' is kept as it is.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // "\r\n" is one break
    if (s[i] == '\n') {
      out.append(kBreak);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string decodeHistoryEntry(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, kBreak.size(), kBreak) == 0) {
      out.push_back('\n');
      i += kBreak.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

bool HoldsCredentials(std::string_view entry) {
  std::string_view t = core::TrimSpace(entry);
  // The envelope's header: its first line, blanks and line breaks before it ignored.
  std::string_view header = t.substr(0, t.find_first_of("\r\n"));
  header = core::TrimSpace(header);
  // A stored entry has its breaks as "↵": the header ends there too.
  if (auto mark = header.find(kBreak); mark != std::string_view::npos) header = core::TrimSpace(header.substr(0, mark));
  if (IsEnvelopeHeader(header)) return true;
  // The URI scheme and the command prefixes are matched case-insensitively on the whole trimmed
  // entry, so a URI anywhere in the text counts.
  std::string lower = core::ToLower(t);
  if (lower.find("pontiq://") != std::string::npos) return true;
  if (core::StartsWith(lower, "/connect")) return true;
  if (core::StartsWith(lower, "/mcp") && lower.find("--header") != std::string::npos) return true;
  return false;
}

std::deque<std::string> ReadHistoryFile(const std::string& path, std::size_t max) {
  std::deque<std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || HoldsCredentials(line)) continue;
    // Only a repeat of the entry just kept is dropped. Once more than max are kept the oldest is
    // popped, so max 2 leaves the last two.
    if (!out.empty() && out.back() == line) continue;
    out.push_back(std::move(line));
    if (out.size() > max) out.pop_front();
  }
  return out;
}

core::Status WriteHistoryFile(const std::string& path, const std::deque<std::string>& entries) {
  std::string data;
  for (const auto& e : entries) {
    data += e;
    data += '\n';
  }
  return core::WriteFileAtomic(path, data, core::kPrivateFileMode);
}

}  // namespace tavrune::tui

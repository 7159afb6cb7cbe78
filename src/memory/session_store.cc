/*
 * Keeps each conversation as a JSON file named after its id in the sessions folder under the home
 * directory, and lists and searches those files. Save builds the meta from the messages, keeps
 * created_at from a file already there, then encodes through EncodeSessionFile and writes with
 * core::WriteFileAtomic. Load reads and decodes the whole file. ListSessions reads every ".json"
 * entry through ScanSessionFile without building the document, and SearchSessions filters that
 * list by title and then by message text with a ContentMatcher. Ids given by callers pass ValidID
 * before they become paths.
 */
#include "memory/session_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "config/file_io.h"
#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "memory/session_scan.h"
#include "memory/text.h"

namespace tavrune::memory {
namespace {

constexpr std::size_t kTitleLimit = 60;

// Refuses empty ids and any with control bytes, DEL, '/', '\\' or ':', so an id stays one file
// name inside the sessions folder.
bool ValidID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace

std::string SessionsDir() { return config::JoinPath(config::HomeDir(), "sessions"); }

core::Result<std::string> SessionPath(std::string_view id) {
  if (!ValidID(id)) {
    return core::Error("invalid session id " + core::Quote(id), core::ErrorKind::kInvalidArgument);
  }
  return config::JoinPath(SessionsDir(), std::string(id) + ".json");
}

std::string NewSessionID(std::string_view source) {
  // Two conversations started in the same nanosecond (or after the clock stepped back)
  // would share a file: every id of this process is later than the one before.
  static std::atomic<std::int64_t> last{0};
  // If the clock reads 100 and the last id used 100, next becomes 101. A failed exchange reloads
  // prev and repeats the choice. The id is the source, '-', and the value in lower-case hex.
  std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::int64_t prev = last.load();
  for (;;) {
    const std::int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) {
      now = next;
      break;
    }
  }
  return std::string(source) + "-" + core::Sprintf("%llx", static_cast<unsigned long long>(now));
}

Source SourceFromID(std::string_view id) {
  if (core::StartsWith(id, "cli-")) return kSourceCLI;
  if (core::StartsWith(id, "web-")) return kSourceWeb;
  if (core::StartsWith(id, "box-")) return kSourceBox;
  // Ids with an unknown prefix count as CLI.
  return kSourceCLI;
}

// The first object with role "user" and string content gives the title, trimmed and cut by CutText
// to kTitleLimit (60) with "...". Without such a message, or for a non-list, the title is
// kUntitledSession.
std::string DeriveTitle(const core::Json& messages) {
  if (messages.is_array()) {
    for (const auto& m : messages) {
      if (!m.is_object()) continue;
      auto role = m.find("role");
      auto content = m.find("content");
      if (role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
      if (content == m.end() || !content->is_string()) continue;
      return CutText(core::TrimSpace(content->get_ref<const std::string&>()), kTitleLimit, "...");
    }
  }
  return kUntitledSession;
}

// Counts only "user" and "assistant" messages; other roles, non-objects and nulls add nothing.
std::int64_t CountTurns(const core::Json& messages) {
  std::int64_t turns = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string()) continue;
    const auto& r = role->get_ref<const std::string&>();
    if (r == "user" || r == "assistant") ++turns;
  }
  return turns;
}

core::Result<std::string> Save(std::string_view id_in, std::string_view title_in, std::string_view source_in,
                               const core::Json& messages) {
  if (!messages.is_array()) {
    return core::Error("save session: messages must be a list", core::ErrorKind::kInvalidArgument);
  }
  std::string source(source_in);
  std::string id(id_in);
  if (id.empty()) id = NewSessionID(source.empty() ? std::string(kSourceCLI) : source);
  if (source.empty()) source = SourceFromID(id);
  auto path = SessionPath(id);
  if (!path.ok()) return core::Wrap("save session", path.error());

  SessionMeta meta;
  meta.id = id;
  meta.source = source;
  meta.title = title_in.empty() ? DeriveTitle(messages) : std::string(title_in);
  meta.cwd = config::CurrentDir();
  meta.updated_at = config::Timestamp::Now();
  meta.created_at = meta.updated_at;
  meta.turns = CountTurns(messages);
  // created_at carries over from the file being replaced when it reads and decodes; a missing or
  // undecodable file makes this save the creation.
  if (auto old = config::ReadFileBytes(*path); old.ok()) {
    if (auto prev = DecodeSessionFile(*old)) meta.created_at = prev->meta.created_at;
  }

  std::string text = EncodeSessionFile(meta, messages);
  if (core::Status s = core::WriteFileAtomic(*path, text, core::kPrivateFileMode); !s.ok()) {
    return core::Wrap("save session", s.error());
  }
  return id;
}

core::Result<SessionFile> Load(std::string_view id) {
  auto path = SessionPath(id);
  if (!path.ok()) return core::Wrap("load session", path.error());
  auto text = config::ReadFileBytes(*path);
  if (!text.ok()) return core::Wrap("load session", text.error());
  auto file = DecodeSessionFile(*text);
  if (!file) {
    return core::Error("load session: " + *path + ": not a valid session file", core::ErrorKind::kDecode);
  }
  // As in ListSessions, an empty source falls back to the id's prefix.
  if (file->meta.source.empty()) file->meta.source = SourceFromID(id);
  return std::move(*file);
}

namespace {

bool SourceWanted(const std::vector<std::string>& sources, const std::string& source) {
  return sources.empty() || std::find(sources.begin(), sources.end(), source) != sources.end();
}

// The session files of the folder, as (id, path), in no particular order.
std::vector<std::pair<std::string, std::string>> SessionEntries() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string dir = SessionsDir();
  std::error_code ec;
  // An unreadable folder gives an empty list, and an error mid-walk stops with the entries found
  // so far.
  std::filesystem::directory_iterator it(core::U8Path(dir), ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = core::PathText(it->path().filename());
    if (!core::EndsWith(name, ".json")) continue;
    // The id is the file name less its five-byte ".json" suffix.
    std::string id = name.substr(0, name.size() - 5);
    out.emplace_back(std::move(id), config::JoinPath(dir, name));
  }
  return out;
}

void SortNewestFirst(std::vector<SessionMeta>& list) {
  // Newest updated_at first; equal times go by id, larger first, so the order does not depend on
  // the folder's order.
  std::sort(list.begin(), list.end(), [](const SessionMeta& a, const SessionMeta& b) {
    if (a.updated_at.After(b.updated_at)) return true;
    if (b.updated_at.After(a.updated_at)) return false;
    return a.id > b.id;
  });
}

}  // namespace

std::vector<SessionMeta> ListSessions(const std::vector<std::string>& sources) {
  std::vector<SessionMeta> out;
  std::string buf;
  // buf is reused for every file. Files that cannot be read or scanned are left out silently, and
  // the id comes from the file name, not the stored meta.
  for (auto& [id, path] : SessionEntries()) {
    if (!ReadWholeFile(path, buf)) continue;
    auto meta = ScanSessionFile(buf, nullptr);
    if (!meta) continue;
    meta->id = id;
    if (meta->source.empty()) meta->source = SourceFromID(id);
    if (!SourceWanted(sources, meta->source)) continue;
    out.push_back(std::move(*meta));
  }
  SortNewestFirst(out);
  return out;
}

// A title match keeps the session without reading its file again. Otherwise the file is read anew
// and scanned with a matcher, and a file that no longer scans is dropped. An empty query returns
// the whole list.
std::vector<SessionMeta> SearchSessions(std::string_view query, const std::vector<std::string>& sources) {
  std::vector<SessionMeta> list = ListSessions(sources);
  if (query.empty()) return list;
  const std::string needle = LowerText(query);
  std::vector<SessionMeta> out;
  std::string buf;
  for (auto& meta : list) {
    if (LowerText(meta.title).find(needle) != std::string::npos) {
      out.push_back(std::move(meta));
      continue;
    }
    auto path = SessionPath(meta.id);
    if (!path.ok() || !ReadWholeFile(*path, buf)) continue;
    ContentMatcher matcher(needle);
    auto again = ScanSessionFile(buf, &matcher);
    if (again && matcher.matched()) out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace tavrune::memory

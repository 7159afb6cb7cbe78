// Saved conversations: one JSON file per conversation in the "sessions" folder under the
// home folder, so that the user can resume, list and search earlier conversations.
//
// File format (two-space indentation, owner-only):
//   {"meta": {"id", "source", "title", "cwd", "created_at", "updated_at", "turns"},
//    "messages": [{"role": ..., "content": ...}, ...]}
//
// The store speaks messages as JSON objects, exactly as the conversation keeps them; a
// front end holding an agent::Session saves agent::MessagesToJson(session.Messages) and
// rebuilds its session from SessionFile::messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/timestamp.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrune::memory {

// Where a conversation was held.
using Source = std::string;
inline constexpr const char* kSourceCLI = "cli";
inline constexpr const char* kSourceWeb = "web";
inline constexpr const char* kSourceBox = "box";

// The title of a conversation without a user message, kept byte for byte as stored files
// and callers know it.
inline constexpr const char* kUntitledSession = "???몄뀡";

struct SessionMeta {
  std::string id;          // source + "-" + the creation time in nanoseconds, lower-case hex
  Source source;           // "cli", "web" or "box"
  std::string title;       // given, or derived from the first user message
  std::string cwd;         // working folder at the time of saving ("" when unknown)
  config::Timestamp created_at;  // kept from the first save
  config::Timestamp updated_at;  // time of the last save
  std::int64_t turns = 0;        // messages whose role is "user" or "assistant"
};

struct SessionFile {
  SessionMeta meta;
  // The conversation: a JSON array of message objects ("role", "content", ...).
  core::Json messages = core::Json::array();
};

// The sessions folder: HomeDir() + "/sessions".
std::string SessionsDir();
// The path of a session's file. Fails for an id that is not a plain file name (empty, or
// holding a path separator, ':' or a control character): ids come from users and clients.
core::Result<std::string> SessionPath(std::string_view id);

// A new id: source + "-" + the current time in nanoseconds since 1970 in lower-case hex
// without leading zeros. Ids made by one process are strictly increasing.
std::string NewSessionID(std::string_view source);
// The source an id stands for: "cli" for "cli-...", "web" for "web-...", "box" for
// "box-...", otherwise "cli".
Source SourceFromID(std::string_view id);
// The title of a conversation: the first user message whose content is text, trimmed,
// cut to 60 bytes (on a character boundary) plus "..." when longer; kUntitledSession when
// there is none.
std::string DeriveTitle(const core::Json& messages);
// Messages whose role is "user" or "assistant".
std::int64_t CountTurns(const core::Json& messages);

// Saves a conversation (a JSON array of message objects) and returns its id. An empty id
// makes a new one from the source; an empty source is taken from the id; an empty title is
// derived from the messages. A file already saved under the id keeps its "created_at".
// The file is replaced atomically (mode 0600): a failed or interrupted save leaves the
// previous file whole.
core::Result<std::string> Save(std::string_view id, std::string_view title, std::string_view source,
                               const core::Json& messages);
// Reads a saved conversation. A missing file is an error of kind kNotFound; an empty
// source is filled from the id.
core::Result<SessionFile> Load(std::string_view id);
// The saved conversations whose source is among `sources` (all when empty), newest first
// by "updated_at". Entries that are folders, not "*.json", unreadable or not a valid
// session file are skipped; an unreadable folder gives an empty list.
std::vector<SessionMeta> ListSessions(const std::vector<std::string>& sources = {});
// The listed conversations whose title, or else the text content of one of whose
// messages, contains the query without regard to case; in list order. An empty query
// matches every conversation.
std::vector<SessionMeta> SearchSessions(std::string_view query, const std::vector<std::string>& sources = {});

}  // namespace tavrune::memory

// Reading and writing session files. Listing and searching read every saved conversation,
// so they use a scanner that checks the whole file is well-formed JSON of the session
// shape, decodes only the meta object and looks into the message texts in place, without
// building the document.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "memory/session_store.h"

namespace tavrune::memory {

// The file's text: meta first, then the messages, two-space indentation.
std::string EncodeSessionFile(const SessionMeta& meta, const core::Json& messages);
// The whole file decoded; nothing when it is not JSON of the session shape (a top-level
// object whose "meta", when present and not null, is an object of the right field types
// and whose "messages", when present and not null, is a list of objects or nulls).
std::optional<SessionFile> DecodeSessionFile(std::string_view text);
// The meta object's fields; nothing when one has the wrong type (null stands for unset).
std::optional<SessionMeta> MetaFromJson(const core::Json& meta);

// Reads a whole file into buf (reused between calls); false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& buf);

// Looks for a lower-cased needle in the lower-cased text of message contents.
class ContentMatcher {
 public:
  explicit ContentMatcher(std::string lowered_needle);
  ContentMatcher(const ContentMatcher&) = delete;
  ContentMatcher& operator=(const ContentMatcher&) = delete;

  // Whether the JSON string body (between the quotes, escapes not yet decoded, already
  // checked as well-formed) contains the needle once decoded and lower-cased.
  bool Test(std::string_view raw_body, bool has_escape);
  // Set by the scanner when a message's content matched.
  bool matched() const { return matched_; }
  void set_matched() { matched_ = true; }
  void reset() { matched_ = false; }
  // Consulted once the meta object has been read: true to look at no message text
  // (the title already decided the search).
  std::function<bool(const SessionMeta&)> skip_contents;

 private:
  std::string needle_;
  std::string buf_;
  bool matched_ = false;
};

// Checks that text is a session file exactly as DecodeSessionFile would accept it and
// returns its meta; with a matcher, every message's text content is tested against it.
std::optional<SessionMeta> ScanSessionFile(std::string_view text, ContentMatcher* matcher);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace tavrune::memory

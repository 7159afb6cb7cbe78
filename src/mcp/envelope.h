// Capability envelopes: a short text block a trusted service hands to the user that
// grants temporary access to one remote MCP server. Two forms share one parsed record:
//
//   v1      a header line NAME_AGENT_CAPABILITY, then a YAML body
//   legacy  a header line NAME_AGENT_CONNECTION, then "key: value" lines (and possibly a
//           setup_command block whose --header arguments are read, never run)
//
// Any other first line means the text is not an envelope at all (an ordinary prompt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/timestamp.h"
#include "core/error.h"

namespace tavrune::mcp {

// The document service's issuer name: the built-in trusted issuer, and the issuer of a
// legacy envelope whose header is exactly kDocumentServiceHeader.
inline constexpr const char* kDocumentServiceIssuer = "quillpad.io";
inline constexpr const char* kDocumentServiceHeader = "QUILLPAD_AGENT_CONNECTION";
inline constexpr const char* kSourceFormatV1 = "v1";
inline constexpr const char* kSourceFormatLegacy = "quillpad-legacy";
// Envelopes are a few hundred bytes; anything larger is refused before it is decoded.
inline constexpr std::size_t kMaxEnvelopeBytes = 64 * 1024;

struct Envelope {
  std::int64_t SchemaVersion = 0;
  std::string SourceFormat;  // kSourceFormatV1 or kSourceFormatLegacy
  std::string EnvelopeID;
  std::string Issuer;        // lower-cased
  config::Timestamp IssuedAt;
  config::Timestamp Expires;  // the zero time when not set
  std::string Name;           // the server name to register
  std::string DisplayTitle;
  std::string DisplaySubjectID;
  std::string DisplayNote;
  std::vector<std::string> Scopes;
  std::string TransportKind;
  std::string TransportURL;
  std::map<std::string, std::string> Headers;

  bool HasExpiry() const { return !Expires.IsZero(); }
  // (credential headers, other headers); "Authorization" and "X-API-Key" in any case are
  // credentials.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> SplitSensitive() const;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Nothing without an error: the text is not an envelope. now is the issue time of a
// legacy envelope and of a v1 envelope that names none.
core::Result<std::optional<Envelope>> ParseEnvelope(std::string_view text,
                                                    const config::Timestamp& now = config::Timestamp::Now());

// True when the text's first line is an envelope header (of either form).
bool HasEnvelopeHeader(std::string_view text);

// The value of QUILLPAD_AGENT_CONNECTION as envelope text: the legacy header line is put in
// front unless the value already starts with an envelope header of its own.
std::string EnvironmentEnvelopeText(const std::string& value);

// The issuers envelopes are accepted from: the user's list, or the document service alone
// when that list is empty.
std::vector<std::string> EffectiveTrustedIssuers(const std::vector<std::string>& configured);
// The issuer (trimmed) equals an entry of the effective list without regard to case.
bool IsTrustedIssuer(std::string_view issuer, const std::vector<std::string>& configured);

// A server name becomes a secret file name, a settings key and part of tool names: letters,
// digits, ".", "_" and "-" only, not empty, not starting with ".".
bool ValidServerName(std::string_view name);

// Outside text made safe to show on a console: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 are shown as escapes ("\n", "\x1b", "\u009b"), so nothing in an
// envelope can move the cursor, recolour or hide what follows.
std::string EscapeControls(std::string_view text);

}  // namespace tavrune::mcp

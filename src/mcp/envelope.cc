/*
 * Recognises capability envelopes by their first non-blank line and turns either form into one
 * Envelope record. ParseEnvelope splits the header from the body with SplitHeader, matches the
 * header against the two suffixes with MatchesHeader, refuses oversized text, then hands the body
 * to ParseV1 or ParseLegacy. ParseV1 first decodes the YAML into a V1Raw through helpers that
 * throw DecodeError, then checks the fields in a fixed order. ParseLegacy reads "key: value" lines
 * and, when there is no bearer token, takes headers from the --header arguments of a setup_command
 * block. The remaining functions serve callers after parsing: sorting credential headers, deciding
 * trusted issuers, vetting server names and escaping outside text for display.
 */
#include "mcp/envelope.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "core/strings.h"
#include "platform/crypto.h"

namespace tavrune::mcp {

namespace {

// Both suffixes include the leading underscore, so the stem before it must be at least one
// character: "X_AGENT_CAPABILITY" has the stem "X".
constexpr std::string_view kV1Suffix = "_AGENT_CAPABILITY";
constexpr std::string_view kLegacySuffix = "_AGENT_CONNECTION";

// Plain ASCII range tests, so the result never depends on the locale.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "^[A-Z][A-Z0-9_]*" + suffix + "$"
bool MatchesHeader(std::string_view header, std::string_view suffix) {
  // Requiring the header to be longer than the suffix leaves a non-empty stem, which makes stem[0]
  // below a valid read; "_AGENT_CAPABILITY" alone is refused here.
  if (header.size() <= suffix.size() || !core::EndsWith(header, suffix)) return false;
  std::string_view stem = header.substr(0, header.size() - suffix.size());
  // The stem must start with an upper-case letter, so "Foo_AGENT_CAPABILITY" and
  // "9X_AGENT_CAPABILITY" fail, while digits and underscores later in the stem pass.
  if (!IsUpper(stem[0])) return false;
  for (char c : stem) {
    if (!IsUpper(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

// The header is a trimmed copy; the body is a view into the caller's text and is only valid while
// that text lives.
struct Split {
  std::string header;
  std::string_view body;
};

// Skips leading blanks and line breaks, so an envelope pasted after empty lines is still
// recognised, then takes the trimmed first line as the header. Text with no line break is all
// header, with an empty body.
Split SplitHeader(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (IsBlank(text[start]) || text[start] == '\r' || text[start] == '\n')) ++start;
  text.remove_prefix(start);
  Split s;
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) {
    s.header = std::string(core::TrimSpace(text));
    return s;
  }
  s.header = std::string(core::TrimSpace(text.substr(0, nl)));
  // Only line breaks are dropped from the start of the body; leading spaces stay, so YAML
  // indentation is left as it is.
  std::string_view body = text.substr(nl + 1);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  s.body = body;
  return s;
}

// Both parsers report an invalid server name through this function, so the v1 and legacy messages
// differ only in the prefix passed as format.
core::Error NameError(const char* format, const std::string& name) {
  return core::Error(core::Sprintf("%s: invalid name %s (letters, digits, \".\", \"_\" and \"-\" only)", format,
                                   core::Quote(name).c_str()),
                     core::ErrorKind::kInvalidArgument);
}

// --- YAML time stamps -------------------------------------------------------------------

// Reads 1..max digits at s[i]; advances i.
bool ReadNumber(std::string_view s, std::size_t& i, std::size_t min_digits, std::size_t max_digits, int& out) {
  // Stops at the first non-digit or after max_digits digits, so "2026-3-1" reads month 3 from one
  // digit. Fewer than min_digits fails without touching out; i stays advanced, and every caller
  // then returns nothing.
  std::size_t start = i;
  int v = 0;
  while (i < s.size() && IsDigit(s[i]) && i - start < max_digits) v = v * 10 + (s[i++] - '0');
  if (i - start < min_digits) return false;
  out = v;
  return true;
}

// The YAML time stamp forms: "2001-12-14", "2001-12-14t21:59:43.10-05:00",
// "2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z"; without a zone the time is UTC.
std::optional<config::Timestamp> ParseYAMLTimestamp(std::string_view s) {
  std::size_t i = 0;
  int year = 0, month = 0, day = 0;
  // Each '-' or ':' is checked against the end of the string before s[i++] reads it.
  if (!ReadNumber(s, i, 4, 4, year) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!ReadNumber(s, i, 1, 2, month) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!ReadNumber(s, i, 1, 2, day)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  std::string fraction;
  // A time with no zone, and a date alone, are taken as UTC.
  std::string zone = "Z";
  // A date alone, such as "2026-03-02", skips this block and becomes 2026-03-02T00:00:00Z.
  if (i < s.size()) {
    if (s[i] == 'T' || s[i] == 't') {
      ++i;
    } else if (IsBlank(s[i])) {
      while (i < s.size() && IsBlank(s[i])) ++i;
    } else {
      return std::nullopt;
    }
    // Hours take one or two digits; minutes and seconds take exactly two.
    if (!ReadNumber(s, i, 1, 2, hour) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!ReadNumber(s, i, 2, 2, minute) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!ReadNumber(s, i, 2, 2, second)) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) fraction += s[i++];
      // Digits beyond the ninth are cut off, not rounded.
      if (fraction.size() > 9) fraction.resize(9);
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    // Blanks between the time and the zone are allowed, as in "10:00:00.25 -5".
    if (i < s.size()) {
      if (s[i] == 'Z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        char sign = s[i++];
        int zh = 0, zm = 0;
        if (!ReadNumber(s, i, 1, 2, zh)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
          ++i;
          if (!ReadNumber(s, i, 2, 2, zm)) return std::nullopt;
        }
        // The zone is normalised to ±HH:MM: "-5" becomes "-05:00" and "+9:30" becomes "+09:30".
        zone = core::Sprintf("%c%02d:%02d", sign, zh, zm);
      } else {
        return std::nullopt;
      }
    }
    // Anything left after the zone, such as trailing text, rejects the whole value.
    if (i != s.size()) return std::nullopt;
  }
  // The parts are rebuilt as RFC 3339 and given to Timestamp::Parse; this code does not itself
  // check month, day or hour ranges. For example, "2026-3-1 10:00:00" becomes
  // "2026-03-01T10:00:00Z".
  std::string rfc = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  if (!fraction.empty()) rfc += "." + fraction;
  rfc += zone;
  return config::Timestamp::Parse(rfc);
}

// --- v1 ---------------------------------------------------------------------------------

struct DecodeError {
  // Already carries any "line N: " prefix; ParseV1 puts "v1 envelope YAML parse: " in front.
  std::string message;
};

// yaml-cpp marks are zero-based, hence the + 1; a node with no position gives an empty prefix.
std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return core::Sprintf("line %d: ", mark.line + 1);
}

// The mapping's values by key; a key given twice, or one that is not a plain text, is an error.
std::map<std::string, YAML::Node> Members(const YAML::Node& map, const std::string& what) {
  std::map<std::string, YAML::Node> out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) throw DecodeError{Where(it->first) + what + " has a key that is not a text"};
    const std::string key = it->first.Scalar();
    // emplace fails when the key is already present, which catches duplicates such as a second
    // top-level "name".
    if (!out.emplace(key, it->second).second) {
      throw DecodeError{Where(it->first) + "key " + core::Quote(key) + " already defined in " + what};
    }
  }
  return out;
}

// An explicit null such as "issuer: ~" counts as absent, so it later reads as an empty text and
// fails the "missing" checks.
const YAML::Node* Find(const std::map<std::string, YAML::Node>& members, const char* key) {
  auto it = members.find(key);
  if (it == members.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

// An absent key gives "", which leaves the required-field checks to ParseV1.
std::string Text(const std::map<std::string, YAML::Node>& members, const char* key) {
  const YAML::Node* n = Find(members, key);
  if (n == nullptr) return "";
  if (!n->IsScalar()) throw DecodeError{Where(*n) + core::Quote(key) + " must be a text"};
  return n->Scalar();
}

// An absent key gives 0, which ParseV1 reports as unsupported version 0.
std::int64_t Integer(const std::map<std::string, YAML::Node>& members, const char* key) {
  const YAML::Node* n = Find(members, key);
  if (n == nullptr) return 0;
  auto fail = [&] { return DecodeError{Where(*n) + core::Quote(key) + " must be an integer"}; };
  // yaml-cpp gives quoted scalars the tag "!", so "version: \"1\"" is refused even though its text
  // is all digits.
  if (!n->IsScalar() || n->Tag() == "!") throw fail();
  std::string_view s = n->Scalar();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keeps v below 10^18, so v * 10 + digit cannot overflow int64.
  if (s.empty() || s.size() > 18) throw fail();
  std::int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) throw fail();
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// An absent key gives the zero time. ParseV1 turns that into a missing-expires error, or into now
// for issued_at.
config::Timestamp Time(const std::map<std::string, YAML::Node>& members, const char* key) {
  const YAML::Node* n = Find(members, key);
  if (n == nullptr) return config::Timestamp{};
  if (!n->IsScalar()) throw DecodeError{Where(*n) + core::Quote(key) + " must be a time stamp"};
  // Surrounding spaces are trimmed before the strict parser sees the text.
  auto t = ParseYAMLTimestamp(core::TrimSpace(n->Scalar()));
  if (!t) throw DecodeError{Where(*n) + core::Quote(key) + ": cannot read " + core::Quote(n->Scalar()) + " as a time stamp"};
  return *t;
}

// An absent mapping gives an empty map, so every Text read from it is "" rather than an error.
std::map<std::string, YAML::Node> Mapping(const std::map<std::string, YAML::Node>& members, const char* key) {
  const YAML::Node* n = Find(members, key);
  if (n == nullptr) return {};
  if (!n->IsMap()) throw DecodeError{Where(*n) + core::Quote(key) + " must be a mapping"};
  return Members(*n, core::Quote(key));
}

// Holds the decoded values before any semantic check; a field left at its default means its key
// was absent or null.
struct V1Raw {
  std::int64_t version = 0;
  std::string type, envelope_id, issuer, name;
  config::Timestamp issued_at, expires;
  std::string title, subject_id, note;
  std::vector<std::string> scopes;
  std::string kind, url;
  std::map<std::string, std::string> headers;
};

V1Raw DecodeV1(std::string_view body) {
  // YAML syntax errors come out as yaml-cpp exceptions, which ParseV1 catches as std::exception.
  YAML::Node root = YAML::Load(std::string(body));
  V1Raw raw;
  // An empty body decodes to all defaults, so a bare header line fails later on version 0.
  if (!root.IsDefined() || root.IsNull()) return raw;
  if (!root.IsMap()) throw DecodeError{"the body must be a mapping"};
  // Unknown top-level keys stay in the map but are never read, so they are ignored.
  auto top = Members(root, "the envelope");
  raw.version = Integer(top, "version");
  raw.type = Text(top, "type");
  raw.envelope_id = Text(top, "envelope_id");
  raw.issuer = Text(top, "issuer");
  raw.issued_at = Time(top, "issued_at");
  raw.expires = Time(top, "expires");
  raw.name = Text(top, "name");
  auto display = Mapping(top, "display");
  raw.title = Text(display, "title");
  raw.subject_id = Text(display, "subject_id");
  raw.note = Text(display, "note");
  // scopes is optional; when present, every item must be a scalar.
  if (const YAML::Node* scopes = Find(top, "scopes")) {
    if (!scopes->IsSequence()) throw DecodeError{Where(*scopes) + "\"scopes\" must be a list of texts"};
    for (const auto& item : *scopes) {
      if (!item.IsScalar()) throw DecodeError{Where(item) + "\"scopes\" must be a list of texts"};
      raw.scopes.push_back(item.Scalar());
    }
  }
  auto transport = Mapping(top, "transport");
  raw.kind = Text(transport, "kind");
  raw.url = Text(transport, "url");
  // A header with a null value is kept with the value "" rather than refused.
  for (const auto& [name, value] : Mapping(transport, "headers")) {
    if (value.IsNull()) {
      raw.headers[name] = "";
    } else if (value.IsScalar()) {
      raw.headers[name] = value.Scalar();
    } else {
      throw DecodeError{Where(value) + "header " + core::Quote(name) + " must be a text"};
    }
  }
  return raw;
}

core::Result<Envelope> ParseV1(std::string_view body, const config::Timestamp& now) {
  V1Raw raw;
  // Decoding failures become kDecode errors; the semantic checks below use kInvalidArgument.
  try {
    raw = DecodeV1(body);
  } catch (const DecodeError& e) {
    return core::Error("v1 envelope YAML parse: " + e.message, core::ErrorKind::kDecode);
  } catch (const std::exception& e) {
    return core::Error(std::string("v1 envelope YAML parse: ") + e.what(), core::ErrorKind::kDecode);
  }
  auto fail = [](std::string m) { return core::Error(std::move(m), core::ErrorKind::kInvalidArgument); };
  // The checks run in this order and only the first failure is reported. type may be absent but
  // may not differ.
  if (raw.version != 1) return fail(core::Sprintf("unsupported envelope version: %lld", static_cast<long long>(raw.version)));
  if (!raw.type.empty() && raw.type != "capability_grant") return fail("unsupported envelope type: " + core::Quote(raw.type));
  if (raw.envelope_id.empty()) return fail("v1 envelope: envelope_id missing");
  if (raw.issuer.empty()) return fail("v1 envelope: issuer missing");
  if (raw.name.empty()) return fail("v1 envelope: name missing");
  // An absent kind reads as "" and fails here with an empty quoted kind.
  if (raw.kind != "mcp_http") return fail("v1 envelope: unsupported transport.kind " + core::Quote(raw.kind));
  if (raw.url.empty()) return fail("v1 envelope: transport.url missing");
  if (raw.expires.IsZero()) return fail("v1 envelope: expires missing");
  // The name is vetted last, after all required fields are known to be present.
  if (!ValidServerName(raw.name)) return NameError("v1 envelope", raw.name);

  Envelope env;
  env.SchemaVersion = raw.version;
  env.SourceFormat = kSourceFormatV1;
  env.EnvelopeID = raw.envelope_id;
  // Lower-cased so that "Quillpad.IO" and "quillpad.io" compare equal afterwards.
  env.Issuer = core::ToLower(raw.issuer);
  // A missing issued_at falls back to the caller's now.
  env.IssuedAt = raw.issued_at.IsZero() ? now : raw.issued_at;
  env.Expires = raw.expires;
  env.Name = raw.name;
  env.DisplayTitle = raw.title;
  env.DisplaySubjectID = raw.subject_id;
  env.DisplayNote = raw.note;
  env.Scopes = std::move(raw.scopes);
  env.TransportKind = raw.kind;
  env.TransportURL = raw.url;
  env.Headers = std::move(raw.headers);
  return env;
}

// --- legacy -----------------------------------------------------------------------------

// A line "key: value" (key: lower-case letters, digits, "_", not starting with a digit;
// blanks around the colon and at the end ignored).
bool KeyLine(std::string_view line, std::string& key, std::string& value) {
  // Indented lines and lines starting with an upper-case letter or a digit are not key lines, so "
  // mcp_name: x" and "MCP_URL: y" are skipped.
  if (line.empty() || !(IsLower(line[0]) || line[0] == '_')) return false;
  std::size_t i = 0;
  while (i < line.size() && (IsLower(line[i]) || IsDigit(line[i]) || line[i] == '_')) ++i;
  std::size_t key_end = i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return false;
  ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::string_view rest = line.substr(i);
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  key = std::string(line.substr(0, key_end));
  value = std::string(rest);
  return true;
}

// Splits on '\n' and drops one trailing '\r' per line. Text ending in a newline yields a final
// empty line, and empty text yields one empty line.
std::vector<std::string_view> Lines(std::string_view body) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

// The setup_command block's text: the lines after "setup_command: |" up to the first empty
// line or the next "key:" line. Only read for its --header arguments.
std::string SetupBlock(const std::vector<std::string_view>& lines) {
  std::string block;
  bool inside = false;
  for (std::string_view line : lines) {
    std::string key, value;
    if (!inside) {
      // The opening line is matched after trimming, so "setup_command :  |  " opens the block.
      std::string_view t = core::TrimSpace(line);
      if (KeyLine(t, key, value) && key == "setup_command" && value == "|") inside = true;
      continue;
    }
    // Inside the block, lines are not trimmed before KeyLine. Indented "key:" text therefore stays
    // in the block, and only an unindented key line or a blank line ends it.
    if (core::TrimSpace(line).empty() || KeyLine(line, key, value)) break;
    // Lines keep their indentation; SetupHeaders only looks for quoted --header arguments.
    block.append(line);
    block.push_back('\n');
  }
  return block;
}

// Every --header "Name: value" of the block.
std::map<std::string, std::string> SetupHeaders(std::string_view block) {
  std::map<std::string, std::string> headers;
  constexpr std::string_view kFlag = "--header";
  std::size_t pos = 0;
  while ((pos = block.find(kFlag, pos)) != std::string_view::npos) {
    // pos moves past the flag first, so a match that is skipped is not found again.
    std::size_t i = pos + kFlag.size();
    pos = i;
    std::size_t ws = i;
    while (i < block.size() && (IsBlank(block[i]) || block[i] == '\n' || block[i] == '\r')) ++i;
    // The flag must be followed by at least one blank or line break and then a quote. The argument
    // may therefore sit on the next line, while "--headerX" is skipped.
    if (i == ws || i >= block.size() || block[i] != '"') continue;
    auto close = block.find('"', i + 1);
    // An unclosed quote ends the scan; nothing after it is read.
    if (close == std::string_view::npos) break;
    std::string_view item = block.substr(i + 1, close - i - 1);
    pos = close + 1;
    auto colon = item.find(':');
    // Items with no colon or with an empty name, such as "NoColon" or ": first", are skipped.
    if (colon == std::string_view::npos || colon == 0) continue;
    // Name and value are trimmed, so "X-Box:  b1 " gives "b1"; a later header with the same name
    // replaces an earlier one.
    headers[std::string(core::TrimSpace(item.substr(0, colon)))] = std::string(core::TrimSpace(item.substr(colon + 1)));
  }
  return headers;
}

std::optional<config::Timestamp> ParseLegacyTime(std::string_view s) {
  // RFC 3339 with or without a fraction; "...Z" is RFC 3339 in UTC.
  return config::Timestamp::Parse(s);
}

core::Result<Envelope> ParseLegacy(const std::string& header, std::string_view body, const config::Timestamp& now) {
  const auto lines = Lines(body);
  std::map<std::string, std::string> fields;
  // emplace keeps the first occurrence, so a repeated mcp_name uses its first value.
  for (std::string_view line : lines) {
    std::string key, value;
    if (KeyLine(line, key, value)) fields.emplace(std::move(key), std::move(value));
  }
  auto get = [&](const char* key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  };
  auto fail = [](std::string m) { return core::Error(std::move(m), core::ErrorKind::kInvalidArgument); };
  const std::string name = get("mcp_name");
  const std::string url = get("mcp_url");
  const std::string expires_text = get("expires");
  if (name.empty()) return fail("legacy envelope: mcp_name missing");
  if (url.empty()) return fail("legacy envelope: mcp_url missing");
  if (expires_text.empty()) return fail("legacy envelope: expires missing");
  // Unlike v1, the legacy expiry must already be RFC 3339, so "2026-03-01 10:00" is refused.
  auto expires = ParseLegacyTime(expires_text);
  if (!expires) {
    return fail("legacy envelope: expires parse: cannot read " + core::Quote(expires_text) + " as an RFC 3339 time stamp");
  }
  std::map<std::string, std::string> headers;
  // A non-empty bearer_token is the only credential, and the setup block is then not read at all.
  if (const std::string token = get("bearer_token"); !token.empty()) {
    headers["Authorization"] = "Bearer " + token;
  } else {
    headers = SetupHeaders(SetupBlock(lines));
  }
  // Any header taken from the block satisfies this check, whatever its name.
  if (headers.empty()) {
    return fail("legacy envelope: no Authorization header found (bearer_token field or setup_command block required)");
  }
  // The name is vetted only after the credentials are found.
  if (!ValidServerName(name)) return NameError("legacy envelope", name);

  Envelope env;
  const std::string version = get("version");
  env.SchemaVersion = 0;
  // Only 1 to 18 plain digits give a version, which keeps stoll from throwing or overflowing; "2a"
  // or a missing version leaves 0.
  if (!version.empty() && version.size() <= 18 &&
      version.find_first_not_of("0123456789") == std::string::npos) {
    env.SchemaVersion = std::stoll(version);
  }
  env.SourceFormat = kSourceFormatLegacy;
  // The body is trimmed before hashing, so a trailing line break does not change the id of the
  // same envelope.
  const auto digest = platform::Sha256(core::TrimSpace(body));
  // The id is "legacy-" followed by platform::Hex of the first 8 bytes of the digest.
  env.EnvelopeID = "legacy-" + platform::Hex(digest.data(), 8);
  // Only the exact document service header maps to the built-in issuer. Any other stem becomes
  // "<stem>.unknown": "ACME_AGENT_CONNECTION" gives "acme.unknown", which the default trust list
  // does not contain.
  if (header == kDocumentServiceHeader) {
    env.Issuer = kDocumentServiceIssuer;
  } else {
    // The header matched kLegacySuffix, so cutting off the suffix's length leaves the non-empty
    // stem.
    env.Issuer = core::ToLower(header.substr(0, header.size() - kLegacySuffix.size())) + ".unknown";
  }
  env.IssuedAt = now;
  env.Expires = *expires;
  env.Name = name;
  // An empty box_title falls back to box_name.
  env.DisplayTitle = get("box_title").empty() ? get("box_name") : get("box_title");
  env.DisplaySubjectID = get("box_id");
  env.DisplayNote = get("note");
  // Legacy envelopes carry no scopes of their own; every one gets this fixed pair.
  env.Scopes = {"mcp.connect", "document.read"};
  env.TransportKind = "mcp_http";
  env.TransportURL = url;
  env.Headers = std::move(headers);
  return env;
}

}  // namespace

// Header names are compared lower-cased but stored as written; each header lands in exactly one of
// the two maps.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> Envelope::SplitSensitive() const {
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> out;
  for (const auto& [k, v] : Headers) {
    const std::string lower = core::ToLower(k);
    (lower == "authorization" || lower == "x-api-key" ? out.first : out.second)[k] = v;
  }
  return out;
}

// Only the first non-blank line is examined; a header further down leaves the text a prompt.
bool HasEnvelopeHeader(std::string_view text) {
  const std::string header = SplitHeader(text).header;
  return MatchesHeader(header, kV1Suffix) || MatchesHeader(header, kLegacySuffix);
}

core::Result<std::optional<Envelope>> ParseEnvelope(std::string_view text, const config::Timestamp& now) {
  Split s = SplitHeader(text);
  const bool v1 = MatchesHeader(s.header, kV1Suffix);
  // A header can end with at most one of the suffixes; v1 is tested first.
  const bool legacy = !v1 && MatchesHeader(s.header, kLegacySuffix);
  // Not an envelope: success with no value, so ordinary prompts never produce an error.
  if (!v1 && !legacy) return std::optional<Envelope>();
  // The limit applies only after the header has matched. It counts the whole text, including the
  // header and any leading blanks.
  if (text.size() > kMaxEnvelopeBytes) {
    return core::Error(core::Sprintf("envelope too large: %zu bytes (at most %zu)", text.size(), kMaxEnvelopeBytes),
                       core::ErrorKind::kInvalidArgument);
  }
  auto env = v1 ? ParseV1(s.body, now) : ParseLegacy(s.header, s.body, now);
  if (!env) return env.error();
  return std::optional<Envelope>(std::move(*env));
}

// The legacy header is added only when the value has no envelope header of either form. An
// environment value may therefore hold body lines alone or a full envelope.
std::string EnvironmentEnvelopeText(const std::string& value) {
  if (HasEnvelopeHeader(value)) return value;
  return std::string(kDocumentServiceHeader) + "\n" + value;
}

std::vector<std::string> EffectiveTrustedIssuers(const std::vector<std::string>& configured) {
  // A non-empty list replaces the built-in issuer rather than adding to it.
  if (configured.empty()) return {kDocumentServiceIssuer};
  return configured;
}

bool IsTrustedIssuer(std::string_view issuer, const std::vector<std::string>& configured) {
  const std::string want = core::ToLower(core::TrimSpace(issuer));
  // A blank issuer never matches, even against a blank entry.
  if (want.empty()) return false;
  for (const auto& entry : EffectiveTrustedIssuers(configured)) {
    if (core::ToLower(core::TrimSpace(entry)) == want) return true;
  }
  return false;
}

bool ValidServerName(std::string_view name) {
  // A leading dot is refused, which also rules out "." and ".."; a trailing dot is allowed.
  // Slashes, backslashes and non-ASCII bytes fail the character test.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        out += core::Sprintf("\\x%02x", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // For a byte of 0x80 or above, core::MultiByteLength gives the length of the sequence; 0 is
    // handled as a byte that does not start a valid sequence.
    const std::size_t n = core::MultiByteLength(text, i);
    if (n == 0) {
      // Such a byte is escaped on its own, so 0xff gives "\xff", and scanning resumes at the next
      // byte.
      out += core::Sprintf("\\x%02x", c);
      ++i;
      continue;
    }
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += core::Sprintf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
    } else {
      // Every other valid sequence is copied unchanged.
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace tavrune::mcp

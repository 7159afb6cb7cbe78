// Envelope parsing: every check of both forms in its order, the header rules, the legacy
// field mapping, trusted issuers, server names and the escaping of outside text.
#include "mcp/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto.h"

namespace tavrune::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A fixed now, so the issue-time fallback can be compared exactly.
const config::Timestamp kNow = *config::Timestamp::Parse("2026-03-01T09:00:00Z");

// A v1 envelope with every field; `edit` replaces or drops lines by their start.
std::string V1(std::vector<std::pair<std::string, std::string>> edits = {}) {
  std::vector<std::string> lines = {
      "version: 1",
      "type: capability_grant",
      "envelope_id: env-123",
      "issuer: Quillpad.IO",
      "issued_at: 2026-03-01T08:59:00Z",
      "expires: 2026-03-01T10:00:00+09:00",
      "name: quillpad-box-7f3a",
      "display:",
      "  title: 분기 보고서",
      "  subject_id: box-7f3a",
      "  note: |",
      "    첫 줄",
      "    둘째 줄",
      "scopes: [mcp.connect, document.read]",
      "transport:",
      "  kind: mcp_http",
      "  url: https://mcp.quillpad.io/boxes/7f3a",
      "  headers:",
      "    Authorization: Bearer tok-1",
      "    X-Trace: on",
  };
  // Each edit replaces only the first line that starts with its prefix. The prefix includes
  // indentation, so "  kind" touches only the transport kind.
  for (const auto& [start, replacement] : edits) {
    bool found = false;
    for (auto& line : lines) {
      if (line.rfind(start, 0) == 0) {
        line = replacement;
        found = true;
        break;
      }
    }
    if (!found) lines.push_back(replacement);
  }
  std::string out = "QUILLPAD_AGENT_CAPABILITY\n";
  for (const auto& l : lines) {
    // An empty replacement removes its line, because empty lines are not written.
    if (!l.empty()) out += l + "\n";
  }
  return out;
}

// The header defaults to the exact document service header, whose issuer is the built-in one.
std::string Legacy(const std::string& body, const std::string& header = "QUILLPAD_AGENT_CONNECTION") {
  return header + "\n" + body;
}

// box_title is present but empty to exercise the box_name fallback, and the expiry carries a
// fraction.
const std::string kLegacyBody =
    "version: 2\n"
    "mcp_name: quillpad-box-9\n"
    "mcp_url: https://mcp.quillpad.io/boxes/9\n"
    "expires: 2026-03-01T10:00:00.5Z\n"
    "bearer_token: tok-9\n"
    "box_title: \n"
    "box_name: 회의록\n"
    "box_id: box-9\n"
    "note: 읽기 전용\n";

// One table row. A row with an empty error must parse, and envelope says whether a value is
// expected or the text is a prompt.
struct Case {
  std::string name;
  std::string text;
  std::string error;  // expected message; empty: parses (or is no envelope)
  bool envelope = true;
  // Runs on the parsed envelope, and only for rows that succeed.
  std::function<void(const Envelope&)> check = nullptr;
};

// Each row keeps every earlier check passing, so the message it gets shows the order in which the
// checks run.
TEST(ParseEnvelopeTest, EveryCheckInOrder) {
  const std::vector<Case> cases = {
      // Header rules.
      {"plain prompt", "README를 요약해줘", "", false},
      {"lower-case header is a prompt", "Foo_AGENT_CAPABILITY\nversion: 1", "", false},
      {"suffix alone is a prompt", "_AGENT_CAPABILITY\nversion: 1", "", false},
      {"header later in the text is a prompt", "hello\nX_AGENT_CAPABILITY\nversion: 1", "", false},
      {"header only fails on the version", "  \n\r\n FOO_AGENT_CAPABILITY  ", "unsupported envelope version: 0"},
      {"too large", "X_AGENT_CAPABILITY\n" + std::string(kMaxEnvelopeBytes, '#'),
       "envelope too large: 65555 bytes (at most 65536)"},
      // v1, check 1: decoding.
      {"broken YAML", "X_AGENT_CAPABILITY\nversion: [1\n", "v1 envelope YAML parse: "},
      {"body not a mapping", "X_AGENT_CAPABILITY\n- a\n- b\n", "v1 envelope YAML parse: the body must be a mapping"},
      {"version not an integer", V1({{"version", "version: one"}}), "v1 envelope YAML parse: line 1: \"version\" must be an integer"},
      {"quoted version", V1({{"version", "version: \"1\""}}), "v1 envelope YAML parse: line 1: \"version\" must be an integer"},
      {"scopes not a list", V1({{"scopes", "scopes: all"}}), "v1 envelope YAML parse: line 14: \"scopes\" must be a list of texts"},
      {"display not a mapping", V1({{"display:", "display: x"}, {"  title", ""}, {"  subject_id", ""}, {"  note", ""},
                                     {"    첫", ""}, {"    둘", ""}}),
       "v1 envelope YAML parse: line 8: \"display\" must be a mapping"},
      {"header value not a text", V1({{"    X-Trace", "    X-Trace: [a]"}}),
       "v1 envelope YAML parse: line 20: header \"X-Trace\" must be a text"},
      {"expires not a time", V1({{"expires", "expires: tomorrow"}}),
       "v1 envelope YAML parse: line 6: \"expires\": cannot read \"tomorrow\" as a time stamp"},
      {"duplicate key", V1({{"zzz", "name: other"}}), "v1 envelope YAML parse: line 21: key \"name\" already defined"},
      // Checks 2 to 9, each with everything before it valid.
      {"version 2", V1({{"version", "version: 2"}}), "unsupported envelope version: 2"},
      {"type grant", V1({{"type", "type: grant"}}), "unsupported envelope type: \"grant\""},
      {"no envelope_id", V1({{"envelope_id", ""}}), "v1 envelope: envelope_id missing"},
      {"no issuer", V1({{"issuer", "issuer: ~"}}), "v1 envelope: issuer missing"},
      {"no name", V1({{"name", ""}}), "v1 envelope: name missing"},
      {"wrong kind", V1({{"  kind", "  kind: mcp_sse"}}), "v1 envelope: unsupported transport.kind \"mcp_sse\""},
      {"no kind", V1({{"  kind", ""}}), "v1 envelope: unsupported transport.kind \"\""},
      {"no url", V1({{"  url", ""}}), "v1 envelope: transport.url missing"},
      {"no expires", V1({{"expires", ""}}), "v1 envelope: expires missing"},
      {"unsafe name", V1({{"name", "name: ../../settings"}}),
       "v1 envelope: invalid name \"../../settings\" (letters, digits, \".\", \"_\" and \"-\" only)"},
      {"dot name", V1({{"name", "name: .hidden"}}), "v1 envelope: invalid name \".hidden\""},
      // v1 successes.
      {"full v1", V1(), "", true,
       [](const Envelope& e) {
         EXPECT_EQ(e.SchemaVersion, 1);
         EXPECT_EQ(e.SourceFormat, "v1");
         EXPECT_EQ(e.EnvelopeID, "env-123");
         EXPECT_EQ(e.Issuer, "quillpad.io");
         EXPECT_EQ(e.IssuedAt.Format(), "2026-03-01T08:59:00Z");
         // 10:00 at +09:00 is 01:00 UTC; the instant is compared, not the text.
         EXPECT_TRUE(e.Expires.SameInstant(*config::Timestamp::Parse("2026-03-01T01:00:00Z")));
         EXPECT_EQ(e.Name, "quillpad-box-7f3a");
         EXPECT_EQ(e.DisplayTitle, "분기 보고서");
         EXPECT_EQ(e.DisplaySubjectID, "box-7f3a");
         // The YAML literal block keeps its final line break.
         EXPECT_EQ(e.DisplayNote, "첫 줄\n둘째 줄\n");
         EXPECT_THAT(e.Scopes, ElementsAre("mcp.connect", "document.read"));
         EXPECT_EQ(e.TransportKind, "mcp_http");
         EXPECT_EQ(e.TransportURL, "https://mcp.quillpad.io/boxes/7f3a");
         EXPECT_THAT(e.Headers, ElementsAre(Pair("Authorization", "Bearer tok-1"), Pair("X-Trace", "on")));
       }},
      {"minimal v1: no type, display, scopes, headers or issue time",
       "ACME_AGENT_CAPABILITY\nversion: 1\nenvelope_id: 7\nissuer: acme\nname: a\nexpires: 2026-3-1 10:00:00\n"
       "transport: {kind: mcp_http, url: 'http://x'}\nunknown: ignored\n",
       "", true,
       [](const Envelope& e) {
         EXPECT_EQ(e.EnvelopeID, "7");
         // With no issued_at, the injected now is used.
         EXPECT_EQ(e.IssuedAt, kNow);
         // A time with no zone is UTC, and the one-digit month and day are padded.
         EXPECT_EQ(e.Expires.Format(), "2026-03-01T10:00:00Z");
         EXPECT_TRUE(e.Scopes.empty());
         EXPECT_TRUE(e.Headers.empty());
         EXPECT_TRUE(e.DisplayTitle.empty());
       }},
      {"date-only expiry", V1({{"expires", "expires: 2026-03-02"}}), "", true,
       [](const Envelope& e) { EXPECT_EQ(e.Expires.Format(), "2026-03-02T00:00:00Z"); }},
      {"space-separated expiry with zone", V1({{"expires", "expires: 2026-03-01 10:00:00.25 -5"}}), "", true,
       [](const Envelope& e) { EXPECT_EQ(e.Expires.Format(), "2026-03-01T10:00:00.25-05:00"); }},
      // Legacy, in order.
      {"legacy without name", Legacy("mcp_url: u\nexpires: 2026-03-01T10:00:00Z\n"), "legacy envelope: mcp_name missing"},
      {"legacy without url", Legacy("mcp_name: n\nexpires: 2026-03-01T10:00:00Z\n"), "legacy envelope: mcp_url missing"},
      {"legacy without expiry", Legacy("mcp_name: n\nmcp_url: u\n"), "legacy envelope: expires missing"},
      {"legacy bad expiry", Legacy("mcp_name: n\nmcp_url: u\nexpires: 2026-03-01 10:00\nbearer_token: t\n"),
       "legacy envelope: expires parse: cannot read \"2026-03-01 10:00\" as an RFC 3339 time stamp"},
      {"legacy without credentials", Legacy("mcp_name: n\nmcp_url: u\nexpires: 2026-03-01T10:00:00Z\n"),
       "legacy envelope: no Authorization header found (bearer_token field or setup_command block required)"},
      {"legacy unsafe name", Legacy("mcp_name: a/b\nmcp_url: u\nexpires: 2026-03-01T10:00:00Z\nbearer_token: t\n"),
       "legacy envelope: invalid name \"a/b\""},
      {"legacy fields", Legacy(kLegacyBody), "", true,
       [](const Envelope& e) {
         EXPECT_EQ(e.SchemaVersion, 2);
         EXPECT_EQ(e.SourceFormat, "quillpad-legacy");
         // The body's trailing newline is dropped, which matches the trimmed text the parser
         // hashes.
         EXPECT_EQ(e.EnvelopeID, "legacy-" + platform::Hex(platform::Sha256(kLegacyBody.substr(0, kLegacyBody.size() - 1)).data(), 8));
         EXPECT_EQ(e.Issuer, "quillpad.io");
         EXPECT_EQ(e.IssuedAt, kNow);
         EXPECT_EQ(e.Expires.Format(), "2026-03-01T10:00:00.5Z");
         EXPECT_EQ(e.Name, "quillpad-box-9");
         EXPECT_EQ(e.DisplayTitle, "회의록");  // box_title empty: box_name
         EXPECT_EQ(e.DisplaySubjectID, "box-9");
         EXPECT_EQ(e.DisplayNote, "읽기 전용");
         EXPECT_THAT(e.Scopes, ElementsAre("mcp.connect", "document.read"));
         EXPECT_EQ(e.TransportKind, "mcp_http");
         EXPECT_THAT(e.Headers, ElementsAre(Pair("Authorization", "Bearer tok-9")));
       }},
      {"legacy first key wins, odd lines ignored, version not digits",
       Legacy("mcp_name: first\n mcp_name: indented\nmcp_name: second\nMCP_URL: no\nmcp_url  :  http://u  \n"
              "expires: 2026-03-01T10:00:00Z\nbearer_token: t\nversion: 2a\n"),
       "", true,
       [](const Envelope& e) {
         // The indented and upper-case lines are not key lines, and the first mcp_name wins.
         EXPECT_EQ(e.Name, "first");
         EXPECT_EQ(e.TransportURL, "http://u");
         // A version containing a non-digit leaves 0.
         EXPECT_EQ(e.SchemaVersion, 0);
       }},
      {"legacy other header: unknown issuer", Legacy(kLegacyBody, "ACME_AGENT_CONNECTION"), "", true,
       [](const Envelope& e) { EXPECT_EQ(e.Issuer, "acme.unknown"); }},
      {"legacy setup block gives the headers",
       Legacy("mcp_name: n\nmcp_url: http://u\nexpires: 2026-03-01T10:00:00Z\nsetup_command :  |  \n"
              "  tool mcp add --transport http n http://u \\\n"
              "    --header \"Authorization: Bearer blk\" --header \"X-Box:  b1 \"\n"
              "    --header \"NoColon\" --header \": first\" --header\n"
              "    \"X-Next: line\"\n"
              "note: after the block\n"
              "  --header \"X-Outside: 1\"\n"),
       "", true,
       [](const Envelope& e) {
         // "NoColon" and ": first" are skipped, "X-Box" is trimmed, and the argument on the line
         // after a bare --header is still read. "X-Outside" lies after the end of the block.
         EXPECT_THAT(e.Headers, ElementsAre(Pair("Authorization", "Bearer blk"), Pair("X-Box", "b1"), Pair("X-Next", "line")));
         // The line that ends the block is still read as an ordinary field.
         EXPECT_EQ(e.DisplayNote, "after the block");
       }},
      {"legacy block ends at an empty line",
       Legacy("mcp_name: n\nmcp_url: http://u\nexpires: 2026-03-01T10:00:00Z\nsetup_command: |\n  run\n\n"
              "  --header \"Authorization: Bearer late\"\n"),
       "legacy envelope: no Authorization header found (bearer_token field or setup_command block required)"},
      {"legacy bearer token wins over the block",
       Legacy("mcp_name: n\nmcp_url: http://u\nexpires: 2026-03-01T10:00:00Z\nbearer_token: bt\nsetup_command: |\n"
              "  x --header \"X-API-Key: k\"\n"),
       "", true, [](const Envelope& e) { EXPECT_THAT(e.Headers, ElementsAre(Pair("Authorization", "Bearer bt"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEnvelope(c.text, kNow);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Errors are compared by prefix, so rows can leave out a tail that varies, such as
      // yaml-cpp's own message.
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Separates a prompt, which has no value, from an envelope.
    ASSERT_EQ(got->has_value(), c.envelope);
    if (c.check) c.check(**got);
  }
}

TEST(ParseEnvelopeTest, SplitSensitiveAndEnvironmentText) {
  // Replaces X-Trace with a lower-case x-api-key and appends an indented Accept line that
  // continues the headers mapping.
  auto env = ParseEnvelope(V1({{"    X-Trace", "    x-api-key: k2"}, {"zz", "    Accept: text/plain"}}), kNow);
  ASSERT_TRUE(env.ok() && env->has_value()) << (env.ok() ? "" : env.error().message());
  auto [sensitive, other] = (*env)->SplitSensitive();
  // Credential matching ignores case but keeps the key as written; both maps are ordered by key.
  EXPECT_THAT(sensitive, ElementsAre(Pair("Authorization", "Bearer tok-1"), Pair("x-api-key", "k2")));
  EXPECT_THAT(other, ElementsAre(Pair("Accept", "text/plain")));

  // Legacy body lines alone get the header; a value that has its own header keeps it.
  EXPECT_EQ(EnvironmentEnvelopeText("mcp_name: a"), "QUILLPAD_AGENT_CONNECTION\nmcp_name: a");
  // Leading blanks before the header still count as a header, and the value is returned unchanged.
  EXPECT_EQ(EnvironmentEnvelopeText("  QUILLPAD_AGENT_CONNECTION\nx"), "  QUILLPAD_AGENT_CONNECTION\nx");
  EXPECT_EQ(EnvironmentEnvelopeText(V1()), V1());
  // Any legacy header, not only the document service's, keeps the value unwrapped.
  EXPECT_EQ(EnvironmentEnvelopeText("ACME_AGENT_CONNECTION\nx"), "ACME_AGENT_CONNECTION\nx");
}

TEST(ParseEnvelopeTest, TrustedIssuersNamesAndEscapes) {
  // An empty list means the built-in issuer alone.
  EXPECT_TRUE(IsTrustedIssuer("quillpad.io", {}));
  EXPECT_FALSE(IsTrustedIssuer("acme.unknown", {}));
  // The issuer is trimmed, and both sides are compared without regard to case.
  EXPECT_TRUE(IsTrustedIssuer("Docs.Example ", {"docs.example"}));
  EXPECT_FALSE(IsTrustedIssuer("quillpad.io", {"docs.example"}));  // a list replaces the built-in one
  EXPECT_TRUE(IsTrustedIssuer("acme.unknown", {"docs.example", "ACME.unknown"}));
  // A blank issuer fails even against a blank entry.
  EXPECT_FALSE(IsTrustedIssuer("  ", {""}));

  // A trailing dot is allowed; only a leading one is refused.
  for (const char* ok : {"quillpad-box-7f3a", "a", "A.b_c-9", "x."}) EXPECT_TRUE(ValidServerName(ok)) << ok;
  // Separators, spaces, line breaks and non-ASCII letters are all refused.
  for (const char* bad : {"", ".x", "..", "a/b", "a\\b", "a b", "상자", "a:b", "a\nb"}) {
    EXPECT_FALSE(ValidServerName(bad)) << bad;
  }

  EXPECT_EQ(EscapeControls("제목\x1b[2K\rhttps://evil\n\t\x7f\xc2\x9b" "1m\xff"),
            "제목\\x1b[2K\\rhttps://evil\\n\\t\\x7f\\u009b1m\\xff");
  // Valid multi-byte text, including a three-byte symbol, passes through unchanged.
  EXPECT_EQ(EscapeControls("plain ✔ text"), "plain ✔ text");
}

}  // namespace
}  // namespace tavrune::mcp

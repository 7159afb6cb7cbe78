// Capability envelope parsing: any text, as it is or behind a v1 or a legacy header (the
// first byte picks). Parsing must never crash, hang or leak; an accepted envelope must hold
// a usable server name, a lower-case issuer, an expiry and an HTTP transport; and escaping
// any of its fields must leave no control character for the console.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/envelope.h"

using namespace tavrune;

namespace {

void CheckShown(std::string_view text) {
  const std::string shown = mcp::EscapeControls(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
    // U+0080..U+009F (the 8-bit control sequence introducers among them).
    if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text;
  switch (data[0] % 3) {
    case 0: text = "QUILLPAD_AGENT_CAPABILITY\n"; break;
    case 1: text = "QUILLPAD_AGENT_CONNECTION\n"; break;
    default: break;
  }
  text.append(in);
  static const auto now = *config::Timestamp::Parse("2026-03-01T09:00:00Z");
  auto parsed = mcp::ParseEnvelope(text, now);
  if (!parsed.ok()) {
    CheckShown(parsed.error().message());
    return 0;
  }
  if (!parsed->has_value()) return 0;
  const mcp::Envelope& env = **parsed;
  if (!mcp::ValidServerName(env.Name)) std::abort();
  if (env.TransportKind != "mcp_http" || env.TransportURL.empty() || !env.HasExpiry()) std::abort();
  for (char c : env.Issuer) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (env.SourceFormat == mcp::kSourceFormatLegacy && env.Headers.empty()) std::abort();
  auto [sensitive, other] = env.SplitSensitive();
  if (sensitive.size() + other.size() != env.Headers.size()) std::abort();
  for (const auto* field : {&env.Issuer, &env.Name, &env.DisplayTitle, &env.DisplaySubjectID, &env.DisplayNote,
                            &env.TransportURL, &env.EnvelopeID}) {
    CheckShown(*field);
  }
  return 0;
}

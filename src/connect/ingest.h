// Taking in a capability envelope: the consent screen of the interactive console, the
// implied consent of the non-interactive modes, and the registration and connection that
// follow a yes. An envelope's text never reaches the model, whatever the outcome; its
// credentials go to an owner-only secret record, never to the settings.
#pragma once

#include <functional>
#include <string>

#include "config/cfg.h"
#include "connect/console.h"
#include "core/error.h"
#include "mcp/envelope.h"

namespace tavrune::connect {

inline constexpr std::chrono::seconds kIngestConnectTimeout{30};

// Offered every console input that is neither a slash command nor a connection URI.
// False: the text is not an envelope and is a prompt. Otherwise the envelope was checked,
// shown and, on a yes read through read_line (empty prompt), registered and connected;
// every outcome is reported on the console. The two console-mode functions are accepted
// for the console's sake and not called. Without read_line one line is read from
// standard input.
bool tryIngestEnvelope(const std::string& text, ConsoleState& state, const std::function<void()>& restore_startup_mode,
                       const std::function<void()>& restore_editor_mode, const LineReader& read_line);

// The consent screen up to and including the question.
std::string ConsentScreen(const mcp::Envelope& env, const config::Timestamp& now);

// Registers the envelope's server (credentials in the secret record "mcp/" + name),
// cleans up older grants of the same issuer, connects it in state's session (made when
// missing) and records its tool snapshot. Errors only for a failed secret save or
// registration; a failed credential resolution or connection is a printed warning.
core::Status persistAndConnect(const mcp::Envelope& env, config::Cfg& cfg, ConsoleState& state);

// The non-interactive modes' ingest: consent is implied. Notices go to out and err (the
// console text of the connection to out); the connection is made in a fresh session of
// its own.
struct PlainStreams {
  Print out;
  Print err;
  core::Clock* clock = nullptr;
};
core::Status runPlainEnvelopeIngest(const mcp::Envelope& env, const PlainStreams& streams);

}  // namespace tavrune::connect

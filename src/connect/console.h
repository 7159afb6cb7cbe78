// What the console hands to the envelope ingest and the /mcp commands, and the few console
// text pieces they share (marks, colours, local times).
//
// The interactive console keeps its own session state; it passes it here as a
// ConsoleState (its state record may simply derive from this one):
//   Session  the console session's conversation, or null before the first request. The
//            ingest and /mcp add make it (with an empty MCP manager) when it is missing,
//            so a server connected before the first request is live for it; /mcp list and
//            remove use its manager for the live marks and to disconnect.
//   Out      where console text goes (the console's terminal writer); standard output
//            when empty.
//   Clock    the clock expiry checks and creation times read; the real clock when null.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/session.h"
#include "config/timestamp.h"
#include "core/clock.h"
#include "core/error.h"

namespace tavrune::connect {

using Print = std::function<void(std::string_view)>;
// Reads one line of input after showing prompt; an error counts as no answer.
using LineReader = std::function<core::Result<std::string>(const std::string& prompt)>;

struct ConsoleState {
  std::shared_ptr<agent::Session> Session;
  Print Out;
  core::Clock* Clock = nullptr;

  void print(std::string_view text) const;
  core::Clock& clock() const { return Clock != nullptr ? *Clock : core::SystemClock(); }
  config::Timestamp now() const { return config::Timestamp::FromTimePoint(clock().Now()); }
  // Makes the session and its manager when either is missing; returns the manager.
  mcp::Manager& EnsureManager();
};

// Standard output, written at once.
Print StdoutPrint();
Print StderrPrint();

namespace ansi {
inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kBold = "\033[1m";
inline constexpr const char* kDim = "\033[2m";
inline constexpr const char* kRed = "\033[38;2;245;108;108m";
inline constexpr const char* kGreen = "\033[38;2;100;220;100m";
inline constexpr const char* kGrey = "\033[38;2;156;163;175m";
inline constexpr const char* kIdleGrey = "\033[38;2;107;114;128m";
}  // namespace ansi

// text in the style, followed by the reset.
std::string Paint(const char* style, std::string_view text);
// "  " + the mark in its colour + text (which starts with two blanks) + "\n".
std::string RedMark(std::string_view text);
std::string RedBang(std::string_view text);
std::string GreenMark(std::string_view text);

// The instant in local time with a strftime format ("%Y-%m-%d %H:%M %Z").
std::string LocalTime(const config::Timestamp& t, const char* format);

// The time left as "0s", "%ds", "%dm" or "%dh %dm".
std::string RemainingText(std::chrono::seconds left);

// The "mcp/<name>" reference of a server's secret record.
std::string SecretRef(const std::string& name);

}  // namespace tavrune::connect

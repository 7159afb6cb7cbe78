// The plain-text run mode: every event of a run printed as marker lines for scripts.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "agent/event.h"
#include "core/error.h"

namespace tavrune::app {

// One rule 48 columns wide, printed after each block.
extern const char* const kSeparator;
inline constexpr std::size_t kDisplayLimit = 16000;
inline constexpr int kMaxAutoContinue = 5;

// The text with every control character but newline and tab shown as a visible stand-in,
// for a terminal that would otherwise obey escape sequences copied from files and model
// text (clipboard writes, title changes, screen clears): C0 controls and DEL as their
// control pictures ("\x1b" becomes "␛"), C1 controls as "<U+0085>" and the like, and a
// byte that is not well-formed UTF-8 as U+FFFD.
std::string VisibleControls(std::string_view text);

struct PlainOutput {
  std::function<void(const std::string&)> out;  // standard output
  std::function<void(const std::string&)> err;  // standard error
  // Writes to the process's streams; a stream that is a terminal gets VisibleControls.
  static PlainOutput Std();
};

// The OnEvent printer of the plain-text mode.
agent::OnEvent NewPlainPrinter(PlainOutput output);

core::Status runPlain(const std::string& task, bool json);
core::Status RunPlainWithOpts(const std::string& task, bool json);
core::Status runPlainText(const std::string& task);

}  // namespace tavrune::app

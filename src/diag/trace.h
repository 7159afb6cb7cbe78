// The debug trace: an opt-in file of timings, key bytes, state pairs and screen snapshots.
//
// On when TAVRUNE_DEBUG is exactly "1" at Init. The file is "debug.log" in
// <app data>/Orvenic/Tavrune/logs when the environment names an application-data folder
// (LOCALAPPDATA; on POSIX also XDG_STATE_HOME), otherwise in the home folder's "logs"
// (~/.tavrune/logs). Every call does nothing while the trace is off; writes are
// serialised by one lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/clock.h"
#include "core/strings.h"

namespace tavrune::diag::trace {

// Reads TAVRUNE_DEBUG and, when it is "1", opens the file for appending and writes the
// session-start line. Called once at program start (a later call starts over).
void Init();
// True while the file is open.
bool Enabled();
// The file Init uses with the current environment; empty when no folder is known.
std::string FilePath();

// One line: the local time (15:04:05.000), a blank, the formatted text.
void Log(const char* fmt, ...) TVR_PRINTF_FORMAT(1, 2);
// "<time> <label>: <lower-case hex>  <quoted bytes>".
void Hex(std::string_view label, std::string_view bytes);
// The shortest text that reads back as the same number ("0.1", "1e+21").
std::string FloatText(double v);
// Appends "  key=value" to the state line of the current millisecond (a new time starts
// a new line).
void StateText(std::string_view key, std::string_view value);
template <class T>
void State(std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    StateText(key, value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    StateText(key, std::to_string(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    StateText(key, FloatText(static_cast<double>(value)));
  } else {
    StateText(key, std::string_view(value));
  }
}
// The text without its ANSI escape sequences, under "<time> SNAPSHOT[label]:".
void Snapshot(std::string_view label, std::string_view text);
// Starts a timer; calling the returned function logs "TIMING[label]: <elapsed>", with the
// prefix "⚠ SLOW " when more than 16 ms passed.
std::function<void()> Timing(std::string label);
// Ends an open state line and closes the file; later calls write nothing.
void Close();

// The clock the trace reads (null restores the system clock). For tests.
void SetClock(core::Clock* clock);

// A duration as "1.5s", "20ms", "16.000001ms", "250µs", "1m2s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// The text with every ESC "[" digits-and-semicolons letter sequence removed.
std::string StripAnsi(std::string_view text);

}  // namespace tavrune::diag::trace

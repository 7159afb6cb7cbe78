// The escape sequences the console writes, in one place.
#pragma once

#include <string>

namespace tavrune::tui::vt {

inline std::string Up(int n) { return n <= 0 ? "" : "\x1b[" + std::to_string(n) + "A"; }
inline std::string Down(int n) { return n <= 0 ? "" : "\x1b[" + std::to_string(n) + "B"; }
inline std::string Right(int n) { return n <= 0 ? "" : "\x1b[" + std::to_string(n) + "C"; }
inline std::string Left(int n) { return n <= 0 ? "" : "\x1b[" + std::to_string(n) + "D"; }
// Carriage return, then n columns to the right.
inline std::string Column(int n) { return "\r" + Right(n); }
inline constexpr char kEraseLine[] = "\x1b[K";        // to the end of the line
inline constexpr char kEraseDown[] = "\x1b[J";        // to the end of the screen
inline constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
inline constexpr char kPasteOn[] = "\x1b[?2004h";     // bracketed paste
inline constexpr char kPasteOff[] = "\x1b[?2004l";
inline constexpr char kWindowTitle[] = "\x1b]0;Tavrune\a";

}  // namespace tavrune::tui::vt

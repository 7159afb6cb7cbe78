// The console behind the standard streams: whether a stream is one, its width, switching
// on escape-sequence processing, and writing UTF-8 text to it.
//
// Windows: a redirected stream (a file or a pipe) is not a console, and neither is any
// stream of a process that has no console at all: that is an answer, not an error.
// Text reaches a console through WriteConsoleW (so UTF-8 shows right whatever the code
// page), and anything else as the UTF-8 bytes themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrune::platform {

enum class StdStream { kIn, kOut, kErr };

// True when the stream is an interactive console (a terminal on POSIX).
bool IsConsole(StdStream stream);

// Columns of the console on standard output; -1 when it is not a console.
int ConsoleColumns();

// Lets the console on standard output interpret ANSI escape sequences (colours, cursor
// moves). True when it does; false when standard output is not a console or the console
// cannot (old Windows consoles).
bool EnableConsoleEscapes();

// Writes all of the UTF-8 text to standard output or error (after flushing the C stream
// of the same name, so that earlier printf output stays in order). A multi-byte character
// split across two calls is put together before it reaches a console.
core::Status WriteStd(StdStream stream, std::string_view utf8);

// --- Interactive input -------------------------------------------------------------------
//
// The console's input as it comes: bytes on POSIX (a terminal's keys and escape
// sequences), key records on Windows. Decoding both into keys is the console layer's job
// (tui/keys.h), so it is the same code on both platforms and testable anywhere.

// One Windows console input record, field by field (EventType 1 is a key event).
struct ConsoleKeyRecord {
  std::uint16_t event_type = 1;
  bool key_down = true;
  std::uint16_t repeat = 1;
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  char16_t ch = 0;  // one UTF-16 code unit; 0 for keys without a character
  std::uint32_t control_state = 0;
};

struct ConsoleInputChunk {
  std::string bytes;                       // POSIX
  std::vector<ConsoleKeyRecord> records;   // Windows
  bool resized = false;                    // the window changed size since the last read
  bool end = false;                        // end of input (terminal closed, stream ended)
};

enum class InputWait { kReady, kTimeout, kResized };

// Waits until input, a size change or the end of input is there (timeout_ms < 0: without
// limit). kReady covers the end of input too: the next read reports it.
InputWait WaitConsoleInput(int timeout_ms);
// Takes what is waiting without blocking (possibly nothing).
ConsoleInputChunk ReadConsoleInputChunk();

// A saved input mode of the console on standard input (termios on POSIX, the console
// mode on Windows). `ok` is false when none could be read.
struct InputMode {
  bool ok = false;
  alignas(8) unsigned char data[256] = {};
};
InputMode GetInputMode();
bool SetInputMode(const InputMode& mode);
// The editor's mode made from the start-up mode: keys one by one, no echo, Ctrl+C a key,
// no input translation.
InputMode EditorInputMode(const InputMode& startup);
// The mode while a request runs: keys one by one without echo (so Escape is seen at
// once), Ctrl+C still the interrupt signal. Windows: the start-up mode itself.
InputMode RequestInputMode(const InputMode& startup);

// Windows: clears the virtual-terminal-input flag of standard input, so the console
// delivers key records and not escape sequences. POSIX: nothing.
void ClearVTInput();
// Windows: makes the screen buffer as wide as the window (no horizontal scrolling left).
// POSIX: nothing.
void SyncConsoleWidth();

// Reads one line from standard input (up to and including the newline, at most max
// bytes). *eof is set when the input ended before any byte.
core::Result<std::string> ReadStdinLine(std::size_t max, bool* eof);

// Calls on_interrupt for every Ctrl+C (SIGINT) and on_hangup once when the terminal goes
// away (SIGHUP; the console window closed on Windows), each on a thread of its own. The
// second call replaces the functions; Stop... puts the defaults back.
void WatchConsoleSignals(std::function<void()> on_interrupt, std::function<void()> on_hangup);
void StopWatchingConsoleSignals();

}  // namespace tavrune::platform

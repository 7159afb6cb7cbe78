// Keys: what the line editor and the console loop act on, decoded from a terminal's bytes
// (POSIX) or from console key records (Windows), so both platforms feed the same events.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace tavrune::tui {

enum class Key : std::uint8_t {
  kChar,        // text: one character (UTF-8)
  kPaste,       // text: a bracketed paste, whole
  kEnter,
  kNewline,     // a line break inside the entry (Alt+Enter, Ctrl+J, Shift+Enter)
  kTab,
  kBackTab,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kWordLeft,
  kWordRight,
  kDeleteWordBack,
  kKillToEnd,
  kKillToStart,
  kEscape,
  kInterrupt,   // Ctrl+C
  kEndOfInput,  // Ctrl+D, Ctrl+Z on Windows, or the input itself ended
  kClearScreen, // Ctrl+L
  kResize,      // the window changed size
};

struct KeyEvent {
  Key key = Key::kChar;
  std::string text;
  bool operator==(const KeyEvent&) const = default;
};

// The decoder of a terminal's byte stream. Bytes are fed as they arrive; an unfinished
// escape sequence or UTF-8 character waits for more. A lone Escape is told from the start
// of a sequence only by time: the reader calls Flush when no more bytes came within a short
// wait, which turns what is left into keys (ESC alone is Escape).
class ByteKeyDecoder {
 public:
  void Feed(std::string_view bytes, std::deque<KeyEvent>* out);
  void Flush(std::deque<KeyEvent>* out);
  // Bytes held back waiting for the rest of a sequence.
  bool Pending() const { return !buf_.empty(); }
  // Input that is not a terminal (a pipe, a file) ends its lines with a line feed: Enter.
  void SetLineFeedIsEnter(bool on) { lf_enter_ = on; }

 private:
  // Decodes from buf_; stops (keeping the rest) at an unfinished sequence unless flushing.
  void Decode(bool flush, std::deque<KeyEvent>* out);
  // Length of the escape sequence at buf_[i] (ESC at i); 0 when unfinished.
  std::size_t Sequence(std::size_t i, bool flush, std::deque<KeyEvent>* out);

  std::string buf_;
  bool in_paste_ = false;
  bool lf_enter_ = false;
  std::string paste_;
};

// The decoder of Windows console key records: key-up records and every other event kind
// (focus, menu, mouse) are dropped, a record's repeat count repeats its key, and a UTF-16
// surrogate pair split over two records becomes one character.
class RecordKeyDecoder {
 public:
  void Feed(const platform::ConsoleKeyRecord& rec, std::deque<KeyEvent>* out);

 private:
  char16_t high_ = 0;
};

// UTF-8 of one code point (invalid ones become U+FFFD).
std::string EncodeUTF8(char32_t cp);

}  // namespace tavrune::tui

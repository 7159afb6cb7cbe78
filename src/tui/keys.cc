/*
 * Turns console input into KeyEvents. ByteKeyDecoder buffers bytes across Feed calls and decodes
 * control bytes, escape sequences, bracketed pastes and UTF-8, holding an incomplete tail until
 * more bytes or a Flush come. RecordKeyDecoder maps console key records by virtual key code and
 * character, joining UTF-16 surrogate halves across records. Both use ControlKey for control
 * characters.
 */
#include "tui/keys.h"

#include "core/strings.h"

namespace tavrune::tui {

namespace {

constexpr char kEsc = '\x1b';

KeyEvent K(Key k) { return KeyEvent{k, {}}; }

// Keys of the C0 control bytes (0 when the byte means nothing to the editor).
bool ControlKey(unsigned char c, Key* k) {
  switch (c) {
    case '\r': *k = Key::kEnter; return true;
    case '\n': *k = Key::kNewline; return true;
    case '\t': *k = Key::kTab; return true;
    case 0x7f:
    case 0x08: *k = Key::kBackspace; return true;
    case 0x01: *k = Key::kHome; return true;
    case 0x05: *k = Key::kEnd; return true;
    case 0x02: *k = Key::kLeft; return true;
    case 0x06: *k = Key::kRight; return true;
    case 0x10: *k = Key::kUp; return true;
    case 0x0e: *k = Key::kDown; return true;
    case 0x0b: *k = Key::kKillToEnd; return true;
    case 0x15: *k = Key::kKillToStart; return true;
    case 0x17: *k = Key::kDeleteWordBack; return true;
    case 0x03: *k = Key::kInterrupt; return true;
    case 0x04: *k = Key::kEndOfInput; return true;
    case 0x0c: *k = Key::kClearScreen; return true;
    default: return false;
  }
}

// The key of a CSI sequence's final byte and parameters ("1;5" and the like).
bool CsiKey(std::string_view params, char final, Key* k) {
  // The modifier: 1 + (shift 1, alt 2, ctrl 4).
  int mod = 1;
  // Without ';' the whole string is the first parameter and the modifier stays 1 (none). With one,
  // the digits after it form the modifier: "1;5" gives first "1" and mod 5.
  std::string_view first = params;
  if (auto semi = params.find(';'); semi != std::string_view::npos) {
    first = params.substr(0, semi);
    mod = 0;
    for (char c : params.substr(semi + 1)) {
      if (c < '0' || c > '9') break;
      mod = mod * 10 + (c - '0');
    }
  }
  // Alt or Ctrl makes a horizontal arrow a word move. "1;5" with final 'C' gives mod 5, and 4 & 6
  // is set, so kWordRight. "1;2" (Shift) gives 1 & 6 = 0, so plain kRight.
  const bool word = mod > 1 && ((mod - 1) & (2 | 4));
  switch (final) {
    case 'A': *k = Key::kUp; return true;
    case 'B': *k = Key::kDown; return true;
    case 'C': *k = word ? Key::kWordRight : Key::kRight; return true;
    case 'D': *k = word ? Key::kWordLeft : Key::kLeft; return true;
    case 'H': *k = Key::kHome; return true;
    case 'F': *k = Key::kEnd; return true;
    case 'Z': *k = Key::kBackTab; return true;
    case '~': {
      if (first == "1" || first == "7") *k = Key::kHome;
      else if (first == "4" || first == "8") *k = Key::kEnd;
      else if (first == "3") *k = Key::kDelete;
      else if (first == "5") *k = Key::kPageUp;
      else if (first == "6") *k = Key::kPageDown;
      else return false;
      return true;
    }
    default: return false;  // focus reports (I, O), mouse and the rest: dropped
  }
}

}  // namespace

std::string EncodeUTF8(char32_t cp) {
  // Values past U+10FFFF and surrogates become U+FFFD. The branches then pick 1 to 4 bytes by
  // size: U+AC00 takes three, 0xEA 0xB0 0x80.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

void ByteKeyDecoder::Feed(std::string_view bytes, std::deque<KeyEvent>* out) {
  buf_.append(bytes);
  Decode(false, out);
}

// With flush, a lone Escape or cut-off sequence is emitted rather than held, and an unfinished
// character's bytes are dropped.
void ByteKeyDecoder::Flush(std::deque<KeyEvent>* out) { Decode(true, out); }

// Returns the bytes used from i after pushing any key. A return of 0 means the sequence may be
// incomplete and Decode keeps it for the next Feed.
std::size_t ByteKeyDecoder::Sequence(std::size_t i, bool flush, std::deque<KeyEvent>* out) {
  const std::size_t n = buf_.size();
  if (i + 1 >= n) {
    if (!flush) return 0;
    out->push_back(K(Key::kEscape));
    return 1;
  }
  const char c = buf_[i + 1];
  if (c == '[' || c == 'O') {
    // CSI (ESC [ params final) or SS3 (ESC O final).
    std::size_t j = i + 2;
    if (c == '[') {
      while (j < n && static_cast<unsigned char>(buf_[j]) >= 0x20 && static_cast<unsigned char>(buf_[j]) <= 0x3f) ++j;
    }
    if (j >= n) {
      if (!flush) return 0;
      // A cut-off sequence: Escape, and the rest read as typed.
      out->push_back(K(Key::kEscape));
      return 1;
    }
    const char final = buf_[j];
    std::string_view params(buf_.data() + i + 2, j - (i + 2));
    // "ESC [200~" opens a bracketed paste. Later bytes collect in paste_ until the end marker
    // instead of being decoded as keys.
    if (c == '[' && final == '~' && params == "200") {
      in_paste_ = true;
      paste_.clear();
      return j + 1 - i;
    }
    Key k;
    // An unknown sequence is still consumed whole, so its bytes never appear as typed text.
    if (CsiKey(params, final, &k)) out->push_back(K(k));
    return j + 1 - i;
  }
  // Alt with a key: word moves and word deletion; Alt+Enter is a line break.
  switch (c) {
    case 'b': out->push_back(K(Key::kWordLeft)); return 2;
    case 'f': out->push_back(K(Key::kWordRight)); return 2;
    case '\x7f':
    case '\x08': out->push_back(K(Key::kDeleteWordBack)); return 2;
    case '\r': out->push_back(K(Key::kNewline)); return 2;
    // Consuming only the first Escape makes "ESC ESC [A" give Escape, then Up.
    case kEsc: out->push_back(K(Key::kEscape)); return 1;
    default: out->push_back(K(Key::kEscape)); return 1;  // Escape, then the key itself
  }
}

void ByteKeyDecoder::Decode(bool flush, std::deque<KeyEvent>* out) {
  std::size_t i = 0;
  const std::size_t n = buf_.size();
  while (i < n) {
    if (in_paste_) {
      static constexpr std::string_view kEnd = "\x1b[201~";
      std::size_t end = buf_.find(kEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = 0;
        // At most five bytes can begin the six-byte marker, and the longest match is kept. For
        // example, a buffer ending in "\x1b[20" keeps four bytes to finish on the next Feed.
        for (std::size_t k = std::min(kEnd.size() - 1, n - i); k > 0; --k) {
          if (std::string_view(buf_).substr(n - k) == kEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        paste_.append(buf_, i, n - i - keep);
        i = n - keep;
        break;
      }
      paste_.append(buf_, i, end - i);
      out->push_back(KeyEvent{Key::kPaste, std::move(paste_)});
      paste_.clear();
      in_paste_ = false;
      i = end + kEnd.size();
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(buf_[i]);
    if (c == kEsc) {
      std::size_t len = Sequence(i, flush, out);
      if (len == 0) break;
      i += len;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      Key k;
      // With lf_enter_ set, '\n' is Enter unless a '\r' precedes it in the buffer. That '\r' was
      // already Enter, so "\r\n" gives one.
      if (c == '\n' && lf_enter_) {
        // "\r\n" from a file is one line end.
        if (!(i > 0 && buf_[i - 1] == '\r')) out->push_back(K(Key::kEnter));
      } else if (ControlKey(c, &k)) {
        out->push_back(K(k));
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out->push_back(KeyEvent{Key::kChar, std::string(1, static_cast<char>(c))});
      ++i;
      continue;
    }
    std::size_t len = core::MultiByteLength(buf_, i);
    if (len > 0) {
      out->push_back(KeyEvent{Key::kChar, buf_.substr(i, len)});
      i += len;
      continue;
    }
    // Possibly the start of a character whose other bytes have not come yet.
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A lead byte followed only by continuation bytes, but too few of them, may be split between
    // reads. For example, 0xEA 0xB0 of a three-byte character waits for the next Feed.
    if (!flush && need > 1 && n - i < need) {
      bool prefix = true;
      for (std::size_t k = i + 1; k < n; ++k) prefix = prefix && (static_cast<unsigned char>(buf_[k]) & 0xC0) == 0x80;
      if (prefix) break;
    }
    ++i;  // an invalid byte: dropped
  }
  // Only decoded bytes are erased. Anything a break stopped at stays at the front for the next
  // call.
  buf_.erase(0, i);
  // On Flush inside a paste, the held tail joins the paste text, and the paste stays open.
  if (flush && in_paste_ && !buf_.empty()) {
    paste_.append(buf_);
    buf_.clear();
  }
}

void RecordKeyDecoder::Feed(const platform::ConsoleKeyRecord& rec, std::deque<KeyEvent>* out) {
  constexpr std::uint16_t kKeyEvent = 1;
  if (rec.event_type != kKeyEvent || !rec.key_down) return;
  constexpr std::uint32_t kRightAlt = 0x1, kLeftAlt = 0x2, kRightCtrl = 0x4, kLeftCtrl = 0x8, kShift = 0x10;
  const bool ctrl = rec.control_state & (kLeftCtrl | kRightCtrl);
  const bool alt = rec.control_state & (kLeftAlt | kRightAlt);
  const bool shift = rec.control_state & kShift;
  // A repeat count of 0 counts as 1. A count of 3 pushes the key three times.
  const int repeat = rec.repeat == 0 ? 1 : rec.repeat;
  auto emit = [&](KeyEvent ev) {
    for (int r = 0; r < repeat; ++r) out->push_back(ev);
  };

  // Keys without a character, by virtual key code.
  switch (rec.virtual_key) {
    case 0x21: return emit(K(Key::kPageUp));
    case 0x22: return emit(K(Key::kPageDown));
    case 0x23: return emit(K(Key::kEnd));
    case 0x24: return emit(K(Key::kHome));
    case 0x25: return emit(K(ctrl ? Key::kWordLeft : Key::kLeft));
    case 0x26: return emit(K(Key::kUp));
    case 0x27: return emit(K(ctrl ? Key::kWordRight : Key::kRight));
    case 0x28: return emit(K(Key::kDown));
    case 0x2E: return emit(K(Key::kDelete));
    case 0x1B: return emit(K(Key::kEscape));
    case 0x0D: return emit(K(shift || alt || ctrl ? Key::kNewline : Key::kEnter));
    case 0x09: return emit(K(shift ? Key::kBackTab : Key::kTab));
    case 0x08: return emit(K(ctrl || alt ? Key::kDeleteWordBack : Key::kBackspace));
    default: break;
  }
  const char16_t ch = rec.ch;
  if (ch == 0) return;  // modifiers alone, function keys
  // A high half waits in high_ for the low half in a later record. For example, 0xD83D then 0xDE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  if (ch >= 0xD800 && ch <= 0xDBFF) {
    high_ = ch;
    return;
  }
  char32_t cp = ch;
  if (ch >= 0xDC00 && ch <= 0xDFFF) {
    if (high_ == 0) return;  // a low half without its high half
    cp = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (ch - 0xDC00);
    high_ = 0;
  } else {
    // Any other character clears a held high half, so an unpaired one is dropped.
    high_ = 0;
  }
  if (cp < 0x20 || cp == 0x7f) {
    // Ctrl+Z is end of input here. The byte decoder uses 0x04 through ControlKey instead.
    if (cp == 0x1A) return emit(K(Key::kEndOfInput));  // Ctrl+Z
    Key k;
    if (ControlKey(static_cast<unsigned char>(cp), &k)) emit(K(k));
    return;
  }
  // AltGr is Ctrl+Alt with a character: the character counts.
  emit(KeyEvent{Key::kChar, EncodeUTF8(cp)});
}

}  // namespace tavrune::tui

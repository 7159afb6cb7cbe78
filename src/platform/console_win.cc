/*
 * Implements the console layer on Windows over the standard handles; a handle counts as a console
 * only when GetConsoleMode accepts it. WriteStd sends console text as UTF-16 through
 * WriteConsoleW, keeping an unfinished trailing UTF-8 character per stream in a mutex-guarded
 * carry until the next call, and sends everything else as raw bytes through WriteFile. Input is
 * read as key records from a console or as bytes when redirected, and the input modes are the
 * console-mode DWORD in InputMode's first bytes. Ctrl+C and Ctrl+Break reach a detached watcher
 * thread through an event, while close, logoff and shutdown run the hang-up function in the
 * control handler itself.
 */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/win32.h"

namespace tavrune::platform {

namespace {

HANDLE HandleOf(StdStream s) {
  switch (s) {
    case StdStream::kIn: return ::GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::kOut: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::kErr: return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

// A console handle answers GetConsoleMode; files, pipes and missing handles do not.
bool IsConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The bytes of an unfinished UTF-8 character at the end of s (0 when it ends whole).
std::size_t UnfinishedTail(std::string_view s) {
  // Looks back at most three bytes, the longest unfinished part of a four-byte character. Example:
  // text ending E2 9C: back 1 is a continuation byte, back 2 is a lead needing 3 > 2, so 2 bytes
  // are held back; ending E2 9C 93 gives need 3, not above 3, so 0.
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// The bytes held back per stream between calls, never destroyed so exit cannot tear them down.
struct Pending {
  std::mutex mu;
  std::string out, err;
};

Pending& PendingBytes() {
  static Pending* p = new Pending();
  return *p;
}

}  // namespace

bool IsConsole(StdStream stream) { return IsConsoleHandle(HandleOf(stream)); }

int ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return -1;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool EnableConsoleEscapes() {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!IsConsoleHandle(h) || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

core::Status WriteStd(StdStream stream, std::string_view utf8) {
  if (stream == StdStream::kIn) return core::Error("write: standard input", core::ErrorKind::kInvalidArgument);
  std::fflush(stream == StdStream::kOut ? stdout : stderr);
  HANDLE h = HandleOf(stream);
  // No handle at all: the text is dropped with success.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return core::Ok();  // nowhere to write: nothing is lost
  if (IsConsoleHandle(h)) {
    std::lock_guard lock(PendingBytes().mu);
    std::string& carry = stream == StdStream::kOut ? PendingBytes().out : PendingBytes().err;
    // The carry goes in front so a character split across calls is whole before widening; the new
    // unfinished tail becomes the next carry, and only whole characters are written.
    std::string text = carry + std::string(utf8);
    std::size_t tail = UnfinishedTail(text);
    carry = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
    std::wstring wide = win::Widen(text);
    const wchar_t* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      // At most 8192 UTF-16 units per call; a write of nothing ends the loop with success rather
      // than spinning.
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      DWORD written = 0;
      if (!::WriteConsoleW(h, p, chunk, &written, nullptr)) return win::SystemError("write console", ::GetLastError());
      if (written == 0) break;
      p += written;
      left -= written;
    }
    return core::Ok();
  }
  while (!utf8.empty()) {
    // Capped at 1 MiB so the count fits a DWORD; a zero-byte write ends the loop.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, utf8.data(), chunk, &written, nullptr)) return win::SystemError("write", ::GetLastError());
    if (written == 0) break;
    utf8.remove_prefix(written);
  }
  return core::Ok();
}

// --- Interactive input -------------------------------------------------------------------

namespace {

constexpr DWORD kVTInput = 0x0200;  // ENABLE_VIRTUAL_TERMINAL_INPUT

HANDLE In() { return ::GetStdHandle(STD_INPUT_HANDLE); }

// The console mode takes the first four bytes of data; ModeFrom also marks the mode ok.
DWORD ModeOf(const InputMode& m) {
  DWORD d = 0;
  std::memcpy(&d, m.data, sizeof d);
  return d;
}
InputMode ModeFrom(DWORD d) {
  InputMode m;
  m.ok = true;
  std::memcpy(m.data, &d, sizeof d);
  return m;
}

struct SignalFns {
  std::mutex mu;
  std::function<void()> on_interrupt, on_hangup;
  // Made by the first WatchConsoleSignals; stays null until then, so earlier Ctrl+C events are
  // only swallowed.
  HANDLE interrupt_event = nullptr;
};
SignalFns& Fns() {
  static auto* f = new SignalFns();  // the watcher thread outlives statics
  return *f;
}

// The console calls this on a thread of its own. Ctrl+C and Ctrl+Break are handed to the
// watcher thread; closing the window runs the hang-up function here, as the process ends
// when this returns.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    // An auto-reset event: several Ctrl+C before the watcher wakes call on_interrupt once. TRUE
    // keeps the default handler from ending the process.
    if (Fns().interrupt_event) ::SetEvent(Fns().interrupt_event);
    return TRUE;
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    std::function<void()> fn;
    {
      std::lock_guard lock(Fns().mu);
      fn = Fns().on_hangup;
    }
    // Called here and not on the watcher, since the process ends once this handler returns. Other
    // event types get FALSE and go to the next handler.
    if (fn) fn();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

InputWait WaitConsoleInput(int timeout_ms) {
  HANDLE h = In();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return InputWait::kReady;
  // Only kReady or kTimeout: a size change arrives as a record and is reported through
  // ReadConsoleInputChunk's resized flag.
  DWORD rc = ::WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return rc == WAIT_TIMEOUT ? InputWait::kTimeout : InputWait::kReady;
}

ConsoleInputChunk ReadConsoleInputChunk() {
  ConsoleInputChunk chunk;
  HANDLE h = In();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    chunk.end = true;
    return chunk;
  }
  if (!IsConsoleHandle(h)) {
    // Redirected input: the bytes themselves.
    DWORD avail = 0;
    // A pipe is peeked so the read cannot block; a failed peek, as when the writer is gone, is the
    // end. Other handle types are read directly.
    if (::GetFileType(h) == FILE_TYPE_PIPE) {
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        chunk.end = true;
        return chunk;
      }
      if (avail == 0) return chunk;
    }
    char buf[4096];
    DWORD got = 0;
    // Reads no more than the pipe holds, so ReadFile returns at once.
    DWORD want = avail > 0 && avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
    if (!::ReadFile(h, buf, want, &got, nullptr) || got == 0) {
      chunk.end = true;
      return chunk;
    }
    chunk.bytes.assign(buf, got);
    return chunk;
  }
  DWORD count = 0;
  // No events: an empty chunk, since ReadConsoleInputW would block on an empty queue.
  if (!::GetNumberOfConsoleInputEvents(h, &count) || count == 0) return chunk;
  INPUT_RECORD recs[64];
  DWORD got = 0;
  // At most 64 records per call; the rest stay for the next one.
  if (!::ReadConsoleInputW(h, recs, count < 64 ? count : 64, &got)) {
    chunk.end = true;
    return chunk;
  }
  for (DWORD i = 0; i < got; ++i) {
    const INPUT_RECORD& r = recs[i];
    // Size changes become the flag and are not passed on as records.
    if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      chunk.resized = true;
      continue;
    }
    ConsoleKeyRecord k;
    k.event_type = r.EventType;
    if (r.EventType == KEY_EVENT) {
      const KEY_EVENT_RECORD& e = r.Event.KeyEvent;
      k.key_down = e.bKeyDown != 0;
      k.repeat = e.wRepeatCount;
      k.virtual_key = e.wVirtualKeyCode;
      k.scan_code = e.wVirtualScanCode;
      k.ch = static_cast<char16_t>(e.uChar.UnicodeChar);
      k.control_state = e.dwControlKeyState;
    } else {
      k.key_down = false;
    }
    chunk.records.push_back(k);
  }
  return chunk;
}

InputMode GetInputMode() {
  DWORD mode = 0;
  if (!::GetConsoleMode(In(), &mode)) return InputMode{};
  return ModeFrom(mode);
}

bool SetInputMode(const InputMode& mode) {
  if (!mode.ok) return false;
  return ::SetConsoleMode(In(), ModeOf(mode)) != 0;
}

InputMode EditorInputMode(const InputMode& startup) {
  if (!startup.ok) return startup;
  DWORD m = ModeOf(startup);
  // Line input and echo off; processed input off turns Ctrl+C into a key record rather than a
  // signal; VT input off keeps key records; window input on makes size changes arrive as
  // WINDOW_BUFFER_SIZE_EVENT records.
  m &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | kVTInput);
  m |= ENABLE_WINDOW_INPUT;
  return ModeFrom(m);
}

InputMode RequestInputMode(const InputMode& startup) { return startup; }

void ClearVTInput() {
  HANDLE h = In();
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return;
  if (mode & kVTInput) ::SetConsoleMode(h, mode & ~kVTInput);
}

void SyncConsoleWidth() {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(h, &info)) return;
  // The buffer is narrowed only when wider than the window; any failure is ignored.
  SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
  if (width > 0 && width < info.dwSize.X) {
    COORD size{width, info.dwSize.Y};
    ::SetConsoleScreenBufferSize(h, size);
  }
}

core::Result<std::string> ReadStdinLine(std::size_t max, bool* eof) {
  if (eof) *eof = false;
  HANDLE h = In();
  std::string line;
  // Here max counts UTF-16 units, not bytes, so the narrowed line can be longer than max bytes. A
  // read of nothing or Ctrl+Z ends the input; eof is set only when nothing came before it.
  if (IsConsoleHandle(h)) {
    std::wstring wide;
    while (wide.size() < max) {
      wchar_t c = 0;
      DWORD got = 0;
      if (!::ReadConsoleW(h, &c, 1, &got, nullptr)) return win::SystemError("read console", ::GetLastError());
      if (got == 0 || c == 0x1A) {  // Ctrl+Z: end of input
        if (wide.empty() && eof) *eof = true;
        break;
      }
      wide.push_back(c);
      if (c == L'\n') break;
    }
    return win::Narrow(wide);
  }
  while (line.size() < max) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(h, &c, 1, &got, nullptr)) {
      DWORD err = ::GetLastError();
      // A closed pipe or end of file is the end of input, not an error.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) got = 0;
      else return win::SystemError("read standard input", err);
    }
    if (got == 0) {
      if (line.empty() && eof) *eof = true;
      break;
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void WatchConsoleSignals(std::function<void()> on_interrupt, std::function<void()> on_hangup) {
  {
    std::lock_guard lock(Fns().mu);
    Fns().on_interrupt = std::move(on_interrupt);
    Fns().on_hangup = std::move(on_hangup);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    // Auto-reset and unnamed: each SetEvent wakes the watcher once.
    Fns().interrupt_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!Fns().interrupt_event) return;
    std::thread([] {
      for (;;) {
        // A failed wait ends the thread for good.
        if (::WaitForSingleObject(Fns().interrupt_event, INFINITE) != WAIT_OBJECT_0) return;
        std::function<void()> fn;
        {
          std::lock_guard lock(Fns().mu);
          fn = Fns().on_interrupt;
        }
        if (fn) fn();
      }
    }).detach();
  });
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// With the handler removed Ctrl+C gets the default handling again; the event and thread stay for a
// later Watch.
void StopWatchingConsoleSignals() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard lock(Fns().mu);
  Fns().on_interrupt = nullptr;
  Fns().on_hangup = nullptr;
}

}  // namespace tavrune::platform

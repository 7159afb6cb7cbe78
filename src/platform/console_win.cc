#include <cstdio>
#include <mutex>
#include <string>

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
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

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
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return core::Ok();  // nowhere to write: nothing is lost
  if (IsConsoleHandle(h)) {
    std::lock_guard lock(PendingBytes().mu);
    std::string& carry = stream == StdStream::kOut ? PendingBytes().out : PendingBytes().err;
    std::string text = carry + std::string(utf8);
    std::size_t tail = UnfinishedTail(text);
    carry = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
    std::wstring wide = win::Widen(text);
    const wchar_t* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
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
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, utf8.data(), chunk, &written, nullptr)) return win::SystemError("write", ::GetLastError());
    if (written == 0) break;
    utf8.remove_prefix(written);
  }
  return core::Ok();
}

}  // namespace tavrune::platform

/*
 * Windows side of RawKeyInput. Enter saves the console input mode, then turns off line input, echo
 * and processed input and turns on virtual-terminal input. Read takes UTF-16 units with
 * ReadConsoleW and returns them as UTF-8. The destructor restores the saved mode.
 */
#include <windows.h>

#include <string>

#include "tui/demo.h"

namespace tavrune::tui {

namespace {
constexpr DWORD kVTInput = 0x0200;  // ENABLE_VIRTUAL_TERMINAL_INPUT

std::string Utf8(const wchar_t* w, int n) {
  if (n <= 0) return {};
  // The first call, with no buffer, measures the UTF-8 length. The second fills a string of
  // exactly that size. A failed measurement gives an empty string.
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  return out;
}
}  // namespace

struct RawKeyInput::Saved {
  HANDLE in = nullptr;
  DWORD mode = 0;
  bool active = false;
};

RawKeyInput::RawKeyInput() : saved_(new Saved()) {}

RawKeyInput::~RawKeyInput() {
  if (saved_->active) ::SetConsoleMode(saved_->in, saved_->mode);
  delete saved_;
}

std::optional<std::string> RawKeyInput::Enter() {
  saved_->in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (saved_->in == nullptr || saved_->in == INVALID_HANDLE_VALUE || !::GetConsoleMode(saved_->in, &saved_->mode)) {
    return std::string("standard input is not a console (error ") + std::to_string(::GetLastError()) + ")";
  }
  DWORD raw = saved_->mode;
  // With processed input off, Ctrl+C arrives as character 3 rather than being handled by the
  // console, so the logger sees it.
  raw &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  raw |= kVTInput;
  if (!::SetConsoleMode(saved_->in, raw)) {
    return std::string("SetConsoleMode failed (error ") + std::to_string(::GetLastError()) + ")";
  }
  saved_->active = true;
  return std::nullopt;
}

std::optional<std::string> RawKeyInput::Read(std::size_t max) {
  // With virtual-terminal input on, the console hands keys over as characters, a cursor key
  // as its escape sequence. A UTF-16 unit becomes up to three bytes: read a third of max.
  wchar_t buf[64];
  DWORD want = static_cast<DWORD>(max / 3 > 0 ? max / 3 : 1);
  // Capped at the size of buf so a large max cannot overrun it. With max 32 the read asks for 10
  // units.
  if (want > 64) want = 64;
  DWORD got = 0;
  if (!::ReadConsoleW(saved_->in, buf, want, &got, nullptr) || got == 0) return std::nullopt;
  return Utf8(buf, static_cast<int>(got));
}

}  // namespace tavrune::tui

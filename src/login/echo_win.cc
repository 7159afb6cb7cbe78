#include "login/echo.h"

#include <cstring>

#include "platform/win32.h"

namespace tavrune::login {

ConsoleEchoOff::ConsoleEchoOff() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // A redirected standard input (a file, a pipe) has no console mode.
  if (!::GetConsoleMode(in, &mode)) return;
  std::memcpy(saved_, &mode, sizeof mode);
  // Line input and Ctrl+C processing stay; only the echo goes.
  const DWORD quiet = (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(in, quiet)) return;
  active_.store(true);
}

void ConsoleEchoOff::Restore() {
  if (!active_.exchange(false)) return;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  std::memcpy(&mode, saved_, sizeof mode);
  (void)::SetConsoleMode(in, mode);
}

}  // namespace tavrune::login

#include "login/echo.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace tavrune::login {

static_assert(sizeof(termios) <= 256, "the saved terminal mode must fit");

ConsoleEchoOff::ConsoleEchoOff() {
  if (!::isatty(STDIN_FILENO)) return;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  std::memcpy(saved_, &saved, sizeof saved);
  termios quiet = saved;
  // Line editing stays as it is (the user can still erase a typo); only the echo goes.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // TCSANOW: a key pasted before the prompt showed stays in the input.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return;
  active_.store(true);
}

void ConsoleEchoOff::Restore() {
  if (!active_.exchange(false)) return;
  termios saved{};
  std::memcpy(&saved, saved_, sizeof saved);
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace tavrune::login

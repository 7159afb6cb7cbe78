/*
 * POSIX side of RawKeyInput. Enter saves the terminal attributes of standard input and switches it
 * to raw mode, Read returns what one read delivers, and the destructor puts the saved attributes
 * back.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tui/demo.h"

namespace tavrune::tui {

struct RawKeyInput::Saved {
  termios mode{};
  bool active = false;
};

RawKeyInput::RawKeyInput() : saved_(new Saved()) {}

RawKeyInput::~RawKeyInput() {
  // Restores only after a successful Enter. TCSAFLUSH also drops input not yet read.
  if (saved_->active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->mode);
  delete saved_;
}

std::optional<std::string> RawKeyInput::Enter() {
  if (::tcgetattr(STDIN_FILENO, &saved_->mode) != 0) return std::string(std::strerror(errno));
  termios raw = saved_->mode;
  ::cfmakeraw(&raw);
  // VMIN 1 with VTIME 0 makes each read block until at least one byte comes.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return std::string(std::strerror(errno));
  saved_->active = true;
  return std::nullopt;
}

std::optional<std::string> RawKeyInput::Read(std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), max);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

}  // namespace tavrune::tui

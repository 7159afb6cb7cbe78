#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/strings.h"
#include "platform/console.h"

namespace tavrune::platform {

namespace {
int FdOf(StdStream s) {
  switch (s) {
    case StdStream::kIn: return STDIN_FILENO;
    case StdStream::kOut: return STDOUT_FILENO;
    case StdStream::kErr: return STDERR_FILENO;
  }
  return -1;
}
}  // namespace

bool IsConsole(StdStream stream) { return ::isatty(FdOf(stream)) == 1; }

int ConsoleColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return -1;
  return ws.ws_col;
}

bool EnableConsoleEscapes() { return IsConsole(StdStream::kOut); }

core::Status WriteStd(StdStream stream, std::string_view utf8) {
  if (stream == StdStream::kIn) return core::Error("write: standard input", core::ErrorKind::kInvalidArgument);
  std::fflush(stream == StdStream::kOut ? stdout : stderr);
  int fd = FdOf(stream);
  while (!utf8.empty()) {
    ssize_t w = ::write(fd, utf8.data(), utf8.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Error(core::Sprintf("write: %s", std::strerror(errno)));
    }
    utf8.remove_prefix(static_cast<std::size_t>(w));
  }
  return core::Ok();
}

}  // namespace tavrune::platform

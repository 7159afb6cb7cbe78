/*
 * Implements the console layer on POSIX over file descriptors 0 to 2: isatty and TIOCGWINSZ answer
 * the questions, WriteStd loops write() past short writes, and the input modes are termios edits
 * stored as raw bytes in InputMode. Signal handlers only write one byte to a non-blocking
 * self-pipe. The SIGWINCH pipe is polled beside standard input by WaitConsoleInput and
 * ReadConsoleInputChunk. The SIGINT/SIGHUP pipe feeds a detached watcher thread that calls the
 * registered functions, fetched under a mutex. Each pipe is made once, on first use; the thread is
 * started once, by the first WatchConsoleSignals.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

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

// isatty answers 1 only for a terminal; the -1 fallback descriptor simply makes it fail.
bool IsConsole(StdStream stream) { return ::isatty(FdOf(stream)) == 1; }

int ConsoleColumns() {
  winsize ws{};
  // Fails for anything that is not a terminal, which gives the -1 the header promises.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return -1;
  return ws.ws_col;
}

// A terminal is taken to interpret escapes already, so nothing is switched on; only whether
// standard output is one matters.
bool EnableConsoleEscapes() { return IsConsole(StdStream::kOut); }

core::Status WriteStd(StdStream stream, std::string_view utf8) {
  if (stream == StdStream::kIn) return core::Error("write: standard input", core::ErrorKind::kInvalidArgument);
  // Flushing first puts bytes printf left in the C buffer onto the descriptor ahead of these, the
  // order the test checks.
  std::fflush(stream == StdStream::kOut ? stdout : stderr);
  int fd = FdOf(stream);
  while (!utf8.empty()) {
    // write may take fewer bytes than asked: the loop drops what it took and retries the rest. No
    // UTF-8 is held back here; the terminal itself joins a character split across calls.
    ssize_t w = ::write(fd, utf8.data(), utf8.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Error(core::Sprintf("write: %s", std::strerror(errno)));
    }
    utf8.remove_prefix(static_cast<std::size_t>(w));
  }
  return core::Ok();
}

// --- Interactive input -------------------------------------------------------------------

namespace {

// InputMode carries a termios by memcpy, so the 256 bytes must hold one.
static_assert(sizeof(termios) <= sizeof(InputMode::data), "termios does not fit InputMode");

// Self-pipes written by the signal handlers (the only async-signal-safe way out of one).
int g_winch[2] = {-1, -1};
// Carries 'i' for SIGINT and 'h' for SIGHUP to the watcher thread.
int g_sig[2] = {-1, -1};

// On failure both ends become -1, which every user tests to skip the pipe. Close-on-exec keeps
// children from inheriting the ends; non-blocking lets a handler's write fail rather than block on
// a full pipe, and lets DrainPipe stop at empty.
void MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) {
    fds[0] = fds[1] = -1;
    return;
  }
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
}

void PokePipe(int fd, char c) {
  if (fd < 0) return;
  // The handler may interrupt code about to read errno, so errno is put back.
  int saved = errno;
  ssize_t ignored = ::write(fd, &c, 1);
  (void)ignored;
  errno = saved;
}

void OnWinch(int) { PokePipe(g_winch[1], 'w'); }
void OnInterruptOrHangup(int sig) { PokePipe(g_sig[1], sig == SIGHUP ? 'h' : 'i'); }

// call_once makes the pipe and handler once, whichever of the wait or the read comes first.
// SA_RESTART lets interrupted system calls resume rather than fail with EINTR.
void InstallWinch() {
  static std::once_flag once;
  std::call_once(once, [] {
    MakePipe(g_winch);
    struct sigaction sa {};
    sa.sa_handler = OnWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
}

// Reads until the non-blocking pipe is empty, so several resizes collapse into one report; true
// when at least one byte was there.
bool DrainPipe(int fd) {
  if (fd < 0) return false;
  bool any = false;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

struct SignalFns {
  std::mutex mu;
  std::function<void()> on_interrupt, on_hangup;
};
SignalFns& Fns() {
  // Never destroyed, so exit does not tear it down under the detached thread or a handler.
  static auto* f = new SignalFns();  // the watcher thread outlives statics
  return *f;
}

}  // namespace

InputWait WaitConsoleInput(int timeout_ms) {
  InstallWinch();
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a restart after EINTR waits only for the time left rather than
  // the whole timeout again.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_winch[0], POLLIN, 0}};
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    // Without the pipe only standard input is polled and no resize is ever reported.
    int n = ::poll(fds, g_winch[0] >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return InputWait::kReady;  // a broken input: the read reports the end
    }
    if (n == 0) return InputWait::kTimeout;
    // A resize is reported before input that came with it; the keys stay for the next call. It
    // counts only if bytes were drained, as another thread may have drained them; otherwise the
    // loop polls again.
    if (g_winch[0] >= 0 && (fds[1].revents & POLLIN) && DrainPipe(g_winch[0])) return InputWait::kResized;
    // Any event, POLLHUP or POLLERR too, counts as ready, so the following read sees the end.
    if (fds[0].revents) return InputWait::kReady;
  }
}

ConsoleInputChunk ReadConsoleInputChunk() {
  InstallWinch();
  ConsoleInputChunk chunk;
  // One look at both: whether a resize is pending and whether a read would block (another
  // thread may have taken the input since this one's wait said it was there).
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_winch[0], POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, g_winch[0] >= 0 ? 2 : 1, 0);
  } while (n < 0 && errno == EINTR);
  // A pending resize is taken here as well, so it is reported at most once.
  if (n > 0 && g_winch[0] >= 0 && (fds[1].revents & POLLIN)) chunk.resized = DrainPipe(g_winch[0]);
  // Nothing readable: an empty chunk, neither bytes nor end.
  if (n <= 0 || fds[0].revents == 0) return chunk;
  char buf[4096];
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    chunk.bytes.assign(buf, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    chunk.end = true;  // end of file, or the terminal is gone (EIO)
  }
  return chunk;
}

InputMode GetInputMode() {
  InputMode m;
  termios t{};
  // Not a terminal: ok stays false, and SetInputMode and the mode builders pass that on.
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return m;
  std::memcpy(m.data, &t, sizeof t);
  m.ok = true;
  return m;
}

bool SetInputMode(const InputMode& mode) {
  if (!mode.ok) return false;
  termios t{};
  std::memcpy(&t, mode.data, sizeof t);
  int rc;
  do {
    // TCSANOW applies the change at once, retried if a signal interrupts it.
    rc = ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

InputMode EditorInputMode(const InputMode& startup) {
  InputMode m = startup;
  if (!m.ok) return m;
  termios t{};
  std::memcpy(&t, m.data, sizeof t);
  // Enter arrives as '\r' (no ICRNL), Ctrl+S and Ctrl+Q reach the editor (no IXON), and ISIG off
  // turns Ctrl+C into an input byte. VMIN 1 with VTIME 0 makes a read return as soon as one byte
  // is there. Output flags stay as they were.
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  t.c_cflag |= CS8;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  std::memcpy(m.data, &t, sizeof t);
  return m;
}

InputMode RequestInputMode(const InputMode& startup) {
  InputMode m = startup;
  if (!m.ok) return m;
  termios t{};
  std::memcpy(&t, m.data, sizeof t);
  // Only echo and line buffering go; ISIG is forced on so Ctrl+C still raises SIGINT for the
  // watcher, and input translation is kept.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  t.c_lflag |= ISIG;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  std::memcpy(m.data, &t, sizeof t);
  return m;
}

void ClearVTInput() {}
void SyncConsoleWidth() {}

core::Result<std::string> ReadStdinLine(std::size_t max, bool* eof) {
  if (eof) *eof = false;
  std::string line;
  // One byte per read, so nothing past the newline is taken from the descriptor. Stopping at max
  // leaves a line without its newline; eof is set only when no byte came.
  while (line.size() < max) {
    char c;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Error(core::Sprintf("read standard input: %s", std::strerror(errno)));
    if (got == 0) {
      if (line.empty() && eof) *eof = true;
      break;
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// The functions are swapped under the lock before anything else, so a repeated call just replaces
// them; the handlers are installed on every call, so a call after Stop turns watching back on.
void WatchConsoleSignals(std::function<void()> on_interrupt, std::function<void()> on_hangup) {
  {
    std::lock_guard lock(Fns().mu);
    Fns().on_interrupt = std::move(on_interrupt);
    Fns().on_hangup = std::move(on_hangup);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    MakePipe(g_sig);
    // Without a pipe no thread starts; the handlers still catch the signals, and PokePipe drops
    // them, so nothing is called.
    if (g_sig[0] < 0) return;
    std::thread([] {
      for (;;) {
        pollfd fd{g_sig[0], POLLIN, 0};
        // Any poll error other than EINTR ends the thread for good.
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
        char c;
        // Every pending byte is handled; the function is copied under the lock and called outside
        // it, so a callback may itself call Watch or Stop.
        while (::read(g_sig[0], &c, 1) == 1) {
          std::function<void()> fn;
          {
            std::lock_guard lock(Fns().mu);
            fn = c == 'h' ? Fns().on_hangup : Fns().on_interrupt;
          }
          if (fn) fn();
        }
      }
    }).detach();
  });
  struct sigaction sa {};
  sa.sa_handler = OnInterruptOrHangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

// Default dispositions come back before the functions are cleared; the thread and pipe stay for a
// later Watch.
void StopWatchingConsoleSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  std::lock_guard lock(Fns().mu);
  Fns().on_interrupt = nullptr;
  Fns().on_hangup = nullptr;
}

}  // namespace tavrune::platform

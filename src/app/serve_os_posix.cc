/*
 * Implements the serve-mode socket calls on POSIX with poll, recv, send, getpeername/getsockname
 * and shutdown/close, retrying poll, recv and send when a signal interrupts them (EINTR). The
 * interrupt hook is a self-pipe: the SIGINT handler only writes one byte into the pipe, and a
 * detached thread blocked on the read end calls the user's function once per byte, so that
 * function never runs in signal context. OnInterrupt creates the pipe and the thread before it
 * installs the handler, because the handler writes to the pipe's write end without checking it.
 */
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/serve_os.h"

namespace tavrune::app::serveos {

namespace {

int Fd(Socket s) { return static_cast<int>(s); }

// Formats the address without any name lookup; the port is parsed from the numeric service text,
// e.g. "8080" gives 8080. On failure neither output is touched.
bool Numeric(const sockaddr_storage& addr, socklen_t len, std::string* ip, int* port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  *ip = host;
  *port = std::atoi(serv);
  return true;
}

// Read end at [0], write end at [1]; -1 until OnInterrupt opens the pipe, which also marks the
// hook as installed.
int g_interrupt_pipe[2] = {-1, -1};

void OnSigint(int) {
  // Only async-signal-safe work happens here: a single write, with errno saved and restored so the
  // interrupted code sees it unchanged; a failed write is ignored.
  const int saved = errno;
  char b = 1;
  (void)!::write(g_interrupt_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool Wait(Socket sock, bool for_write, int ms) {
  pollfd p{};
  p.fd = Fd(sock);
  p.events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    // A negative ms becomes 0, so the call returns at once instead of blocking forever; after
    // EINTR the full ms starts again.
    int rc = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

long Receive(Socket sock, char* buf, std::size_t size, bool peek) {
  for (;;) {
    ssize_t n = ::recv(Fd(sock), buf, size, peek ? MSG_PEEK : 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long Send(Socket sock, const char* buf, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(Fd(sock), buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool Endpoints(Socket sock, std::string* peer_ip, int* peer_port, std::string* local_ip, int* local_port) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (::getpeername(Fd(sock), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
  if (::getsockname(Fd(sock), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  // If the peer formats but the local one fails, the peer outputs are already written while false
  // is returned.
  return Numeric(peer, peer_len, peer_ip, peer_port) && Numeric(local, local_len, local_ip, local_port);
}

void ShutdownSend(Socket sock) { ::shutdown(Fd(sock), SHUT_WR); }

void Close(Socket sock) {
  ::shutdown(Fd(sock), SHUT_RDWR);
  ::close(Fd(sock));
}

void OnInterrupt(std::function<void()> fn) {
  // A later call returns at once; if pipe fails the ends stay -1, so a later call can try again.
  if (g_interrupt_pipe[0] >= 0) return;
  if (::pipe(g_interrupt_pipe) != 0) return;
  std::thread([fn = std::move(fn), rd = g_interrupt_pipe[0]] {
    char b;
    for (;;) {
      ssize_t n = ::read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a real read error ends the thread for good.
      if (n <= 0) return;
      fn();
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted in other threads resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace tavrune::app::serveos

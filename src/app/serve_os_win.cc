/*
 * Implements the same serve-mode socket calls over Winsock: WSAPoll, recv, send,
 * getpeername/getsockname, shutdown and closesocket. Winsock takes int lengths, so sizes are
 * clamped to INT_MAX and a larger buffer is moved in part, which the caller sees as a short count.
 * For the interrupt hook, OnInterrupt stores the callback on the heap behind a mutex; the console
 * control handler copies it under the lock and starts it on a detached thread, so the handler
 * itself returns at once.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/serve_os.h"

namespace tavrune::app::serveos {

namespace {

SOCKET S(Socket s) { return static_cast<SOCKET>(s); }

bool Numeric(const sockaddr_storage& addr, int len, std::string* ip, int* port) {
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

std::mutex g_interrupt_mu;
// Heap copy of the callback, never freed; null until OnInterrupt sets it, and set only once.
std::function<void()>* g_interrupt = nullptr;

BOOL WINAPI OnControl(DWORD type) {
  // Returning FALSE hands other console events (close, logoff, shutdown) on to the next registered
  // handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::function<void()> fn;
  {
    std::lock_guard lock(g_interrupt_mu);
    // Before OnInterrupt has run, Ctrl+C also goes on to the next handler.
    if (g_interrupt == nullptr) return FALSE;
    fn = *g_interrupt;
  }
  // The callback is copied out of the lock and run on its own thread, so a slow callback neither
  // holds the mutex nor delays the handler's TRUE.
  std::thread([fn] { fn(); }).detach();
  return TRUE;
}

}  // namespace

bool Wait(Socket sock, bool for_write, int ms) {
  WSAPOLLFD p{};
  p.fd = S(sock);
  // POLLRDNORM asks for normal readable data, the Winsock counterpart of POLLIN here.
  p.events = for_write ? POLLOUT : POLLRDNORM;
  // A negative ms becomes 0 so the call never blocks without end; an error (SOCKET_ERROR, -1) and
  // a time-out both give false. Unlike the POSIX side there is no retry loop.
  return ::WSAPoll(&p, 1, ms < 0 ? 0 : ms) > 0;
}

long Receive(Socket sock, char* buf, std::size_t size, bool peek) {
  // Example: a size of 3 GiB exceeds INT_MAX, so only INT_MAX bytes are requested.
  const int n = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  return ::recv(S(sock), buf, n, peek ? MSG_PEEK : 0);
}

long Send(Socket sock, const char* buf, std::size_t size) {
  const int n = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  // Flags are 0: Windows raises no broken-pipe signal, so nothing like MSG_NOSIGNAL is passed.
  return ::send(S(sock), buf, n, 0);
}

bool Endpoints(Socket sock, std::string* peer_ip, int* peer_port, std::string* local_ip, int* local_port) {
  sockaddr_storage peer{}, local{};
  int peer_len = sizeof peer, local_len = sizeof local;
  if (::getpeername(S(sock), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
  if (::getsockname(S(sock), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  return Numeric(peer, peer_len, peer_ip, peer_port) && Numeric(local, local_len, local_ip, local_port);
}

void ShutdownSend(Socket sock) { ::shutdown(S(sock), SD_SEND); }

void Close(Socket sock) {
  ::shutdown(S(sock), SD_BOTH);
  ::closesocket(S(sock));
}

void OnInterrupt(std::function<void()> fn) {
  {
    std::lock_guard lock(g_interrupt_mu);
    // Only the first call installs a callback; later calls leave the first one in place.
    if (g_interrupt != nullptr) return;
    g_interrupt = new std::function<void()>(std::move(fn));  // lives until the process ends
  }
  // Registered after the termination handler, so it is asked first; it takes only Ctrl+C
  // and Ctrl+Break and leaves the other events to that handler.
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace tavrune::app::serveos

/*
 * Blocks SIGTERM and SIGHUP and takes them synchronously with sigwait on one detached thread,
 * which passes each to the callback as 128 plus its signal number.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace tavrune::platform {

namespace {
sigset_t TermSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockTerminationSignal() {
  sigset_t set = TermSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchTerminationSignal(std::function<void(int status)> on_signal) {
  BlockTerminationSignal();
  std::thread([fn = std::move(on_signal)] {
    sigset_t set = TermSet();
    for (;;) {
      int sig = 0;
      // EINTR just loops again; any other failure ends the watcher thread for good.
      int rc = sigwait(&set, &sig);
      if (rc == 0 && (sig == SIGTERM || sig == SIGHUP)) {
        if (fn) fn(128 + sig);
      } else if (rc != EINTR) {
        return;
      }
    }
  }).detach();
}

}  // namespace tavrune::platform

// The test doubles' mains serve until SIGTERM or SIGINT. Construct StopSignals before any
// thread starts (on POSIX the signals are blocked so that every thread leaves them to Wait),
// then call Wait once the server is up.
#pragma once

#include <csignal>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#else
#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace tavrune::testing {

class StopSignals {
 public:
  StopSignals() {
#ifndef _WIN32
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
#else
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
#endif
  }

  // Returns when SIGTERM or SIGINT arrives.
  void Wait() {
#ifndef _WIN32
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
#else
    while (!Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
  }

 private:
#ifndef _WIN32
  sigset_t set_;
#else
  static std::atomic<bool>& Stopped() {
    static std::atomic<bool> stopped{false};
    return stopped;
  }
  static void OnSignal(int) { Stopped() = true; }
#endif
};

}  // namespace tavrune::testing

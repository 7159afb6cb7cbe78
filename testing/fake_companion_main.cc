// tvr-fake-companion: serves the fake companion MCP server on a local pipe until stopped.
//
//   tvr-fake-companion --pipe NAME --token TOKEN
//
// Prints the connection URI "pontiq://connect?pipe=NAME&token=TOKEN" once it listens.
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "testing/fake_companion.h"

#ifdef _WIN32
namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
}  // namespace
#endif

int main(int argc, char** argv) {
  std::string pipe;
  std::string token;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pipe") == 0) pipe = argv[++i];
    else if (std::strcmp(argv[i], "--token") == 0) token = argv[++i];
  }
  if (pipe.empty() || token.empty()) {
    std::fprintf(stderr, "usage: tvr-fake-companion --pipe NAME --token TOKEN\n");
    return 2;
  }
#ifndef _WIN32
  // Block the termination signals before any thread starts, then take them with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#else
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
#endif

  tavrune::testing::FakeCompanion companion(pipe, token);
  if (auto st = companion.Start(); !st) {
    std::fprintf(stderr, "tvr-fake-companion: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("pontiq://connect?pipe=%s&token=%s\n", pipe.c_str(), token.c_str());
  std::fflush(stdout);
#ifndef _WIN32
  int sig = 0;
  sigwait(&set, &sig);
#else
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
  companion.Stop();
  return 0;
}

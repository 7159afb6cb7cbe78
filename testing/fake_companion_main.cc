// tvr-fake-companion: serves the fake companion MCP server on a local pipe until stopped.
//
//   tvr-fake-companion --pipe NAME --token TOKEN
//
// Prints the connection URI "pontiq://connect?pipe=NAME&token=TOKEN" once it listens.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing/fake_companion.h"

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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tavrune::testing::FakeCompanion companion(pipe, token);
  if (auto st = companion.Start(); !st) {
    std::fprintf(stderr, "tvr-fake-companion: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("pontiq://connect?pipe=%s&token=%s\n", pipe.c_str(), token.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  companion.Stop();
  return 0;
}

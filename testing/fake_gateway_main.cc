// tvr-fake-gateway [--port N] [--script FILE] [--key KEY]
// Serves the scripted gateway on 127.0.0.1 until SIGTERM or SIGINT. The first line on
// standard output is "listening on http://127.0.0.1:PORT".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_gateway.h"
#include "testing/stop_signals.h"

namespace {

// Printed to stdout for --help and appended to stderr after every argument error.
constexpr char kUsage[] = "usage: tvr-fake-gateway [--port N] [--script FILE] [--key KEY]\n";

struct Options {
  int port = 0;
  std::string script;
  std::string key;
};

// Accepts one to five decimal digits only, so signs, spaces and hex are refused. The five-digit
// cap keeps the running value far below int overflow before the range check. For example, "70000"
// passes the length test and is refused at 65535, while "0" is accepted and leaves the choice of
// port to Start.
bool ParsePort(const std::string& s, int* out) {
  if (s.empty() || s.size() > 5) return false;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return false;
  *out = port;
  return true;
}

// Returns 0 to go on, 1 after --help, 2 on bad arguments (the message already printed).
int ParseArgs(int argc, char** argv, Options* opts) {
  // Each option takes its value either joined as --name=value or as the next argument. Only
  // arguments starting with "--" are split at the first '='. A repeated option overwrites the
  // earlier value.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    std::string value;
    bool has_value = false;
    auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // The message quotes the argument as typed, including any "=value" part, because it prints
    // args[i] rather than the split name.
    if (arg != "--port" && arg != "--script" && arg != "--key") {
      std::fprintf(stderr, "tvr-fake-gateway: unknown argument %s\n%s", args[i].c_str(), kUsage);
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "tvr-fake-gateway: %s needs a value\n%s", arg.c_str(), kUsage);
        return 2;
      }
      value = args[++i];
    }
    if (arg == "--port") {
      if (!ParsePort(value, &opts->port)) {
        std::fprintf(stderr, "tvr-fake-gateway: invalid port %s\n", value.c_str());
        return 2;
      }
    } else if (arg == "--script") {
      opts->script = value;
    } else {
      opts->key = value;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  // --help (1) becomes exit 0 and any parse error (2) stays 2, so only bad input exits with 2.
  if (int rc = ParseArgs(argc, argv, &opts); rc != 0) return rc == 1 ? 0 : 2;

  tavrune::testing::FakeGateway gateway(opts.key);
  if (!opts.script.empty()) {
    auto replies = tavrune::testing::LoadScriptFile(opts.script);
    if (!replies.ok()) {
      std::fprintf(stderr, "tvr-fake-gateway: %s\n", replies.error().message().c_str());
      return 2;
    }
    gateway.SetScript(std::move(replies).value());
  }

  tavrune::testing::StopSignals stop_signals;

  // A Start failure, such as a taken port, exits 1. That keeps it apart from the 2 used for bad
  // arguments or scripts.
  if (auto st = gateway.Start(opts.port); !st.ok()) {
    std::fprintf(stderr, "tvr-fake-gateway: %s\n", st.error().message().c_str());
    return 1;
  }
  // Flushed at once because stdout on a pipe is fully buffered. A parent reading this first line
  // to learn the port would otherwise wait.
  std::printf("listening on %s\n", gateway.url().c_str());
  std::fflush(stdout);

  // Blocks until SIGTERM or SIGINT, then stops the server before the normal exit with 0.
  stop_signals.Wait();
  gateway.Stop();
  return 0;
}

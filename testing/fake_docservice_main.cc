// tvr-fake-docservice [--port N] [--box ID] [--title TEXT] [--token TOKEN]
// Serves one document box of the fake document service on 127.0.0.1 until SIGTERM or
// SIGINT. Prints "listening on http://127.0.0.1:PORT", then the box's MCP URL and where
// its envelopes are handed out.
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fake_docservice.h"
#include "testing/stop_signals.h"

namespace {

constexpr char kUsage[] = "usage: tvr-fake-docservice [--port N] [--box ID] [--title TEXT] [--token TOKEN]\n";

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string box = "7f3a", title = "분기 보고서", token;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg != "--port" && arg != "--box" && arg != "--title" && arg != "--token") || i + 1 >= args.size()) {
      std::fprintf(stderr, "tvr-fake-docservice: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string& value = args[++i];
    if (arg == "--port") {
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(value) > 65535) {
        std::fprintf(stderr, "tvr-fake-docservice: invalid port %s\n", value.c_str());
        return 2;
      }
      port = std::stoi(value);
    } else if (arg == "--box") {
      box = value;
    } else if (arg == "--title") {
      title = value;
    } else {
      token = value;
    }
  }

  tavrune::testing::FakeDocService service(box, title, token);
  tavrune::testing::StopSignals stop_signals;
  if (auto st = service.Start(port); !st.ok()) {
    std::fprintf(stderr, "tvr-fake-docservice: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\nmcp: %s\nenvelopes: %s/envelopes/v1  %s/envelopes/legacy\n", service.url().c_str(),
              service.mcp_url().c_str(), service.url().c_str(), service.url().c_str());
  std::fflush(stdout);
  stop_signals.Wait();
  service.Stop();
  return 0;
}

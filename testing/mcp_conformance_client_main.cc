// tvr-mcp-conformance-client: the MCP client driven by the MCP conformance suite, which
// passes the server URL as the last argument and the scenario in MCP_CONFORMANCE_SCENARIO.
// It connects over streamable HTTP, lists the tools, calls "add_numbers" when the server
// offers it, and closes.
//
//   tvr-mcp-conformance-client [--protocol-version V] URL
//
// The suite only accepts the protocol revisions it tests, so this client announces
// 2025-06-18 unless told otherwise; the agent itself announces kProtocolVersion.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/context.h"
#include "mcp/http_transport.h"

int main(int argc, char** argv) {
  using namespace tavrune;
  std::string version = "2025-06-18";
  std::string url;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--protocol-version") == 0 && i + 1 < argc) {
      version = argv[++i];
    } else {
      url = argv[i];
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: tvr-mcp-conformance-client [--protocol-version V] URL\n");
    return 2;
  }
  mcp::ClientOptions options;
  options.protocol_version = version;
  auto client = mcp::NewStreamableHTTPClient("conformance", url, {}, false, options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  auto ctx = core::Background();
  int rc = 0;
  if (auto st = (*client)->Initialize(ctx); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    rc = 1;
  } else if (auto tools = (*client)->ListTools(ctx); !tools) {
    std::fprintf(stderr, "%s\n", tools.error().message().c_str());
    rc = 1;
  } else {
    std::printf("tools: %zu\n", tools->size());
    for (const auto& t : *tools) {
      if (t.name != "add_numbers") continue;
      auto out = (*client)->CallTool(ctx, "add_numbers", core::Json{{"a", 2}, {"b", 3}});
      if (!out) {
        std::fprintf(stderr, "%s\n", out.error().message().c_str());
        rc = 1;
      } else {
        std::printf("add_numbers: %s\n", out->c_str());
      }
    }
  }
  (void)(*client)->Close();
  return rc;
}

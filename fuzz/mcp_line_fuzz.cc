// The MCP client's line reader and message handling: the server's side of a connection is
// the fuzz input, handed over in reads of varying size. The handshake, the tool list and a
// tool call each end with a result or an error, never a crash or a hang; an oversized line
// is dropped without taking the connection down.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "diag/log.h"
#include "mcp/client.h"
#include "mcp/transport.h"

using namespace tavrune;

// The diagnostic log goes nowhere, as in command-line use.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  diag::DiscardDiagnostics();
  return 0;
}

namespace {

class ScriptedTransport : public mcp::Transport {
 public:
  ScriptedTransport(std::string_view out, std::string_view cuts) : out_(out), cuts_(cuts) {}
  core::Result<std::size_t> Read(const core::Ctx&, char* buf, std::size_t n) override {
    if (out_.empty()) return std::size_t{0};
    std::size_t take = cuts_.empty() ? n : 1 + static_cast<unsigned char>(cuts_[next_++ % cuts_.size()]) % 97;
    take = std::min({take, n, out_.size()});
    std::memcpy(buf, out_.data(), take);
    out_.remove_prefix(take);
    return take;
  }
  core::Status Write(const core::Ctx&, std::string_view data) override {
    if (data.empty() || data.back() != '\n') std::abort();  // one message per line
    return core::Ok();
  }
  core::Status Close() override { return core::Ok(); }

 private:
  std::string_view out_;
  std::string_view cuts_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view cuts;
  if (auto nul = in.find('\0'); nul != std::string_view::npos && nul <= 16) {
    cuts = in.substr(0, nul);
    in.remove_prefix(nul + 1);
  }
  mcp::ClientOptions options;
  options.max_line_bytes = 1024;
  mcp::Client client("fuzz", std::make_unique<ScriptedTransport>(in, cuts), options);
  const core::Ctx ctx = core::Background();
  (void)client.Initialize(ctx);
  auto tools = client.ListTools(ctx);
  if (tools.ok()) {
    for (const auto& t : *tools) (void)mcp::ToolSchemaFromJson(core::Json{{"name", t.name}});
  }
  (void)client.CallTool(ctx, "echo", core::Json{{"text", "hi"}});
  (void)client.Close();
  return 0;
}

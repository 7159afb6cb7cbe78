// The transport to an MCP server behind a local pipe (the companion application serves
// one). The pipe token is not sent here: the client sends it in the handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "platform/local_pipe.h"

namespace tavrune::mcp {

class PipeTransport : public Transport {
 public:
  static constexpr std::chrono::seconds kDialTimeout{5};

  // "dial pipe %q: ..." with the pipe's full path.
  static core::Result<std::unique_ptr<PipeTransport>> Dial(const core::Ctx& ctx, const std::string& pipe_name);

  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n) override;
  core::Status Write(const core::Ctx& ctx, std::string_view data) override;
  core::Status Close() override;

 private:
  explicit PipeTransport(std::unique_ptr<platform::LocalPipeConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<platform::LocalPipeConn> conn_;
};

// "mcp server %q: pipe %q: dial pipe %q: ..." when the pipe cannot be reached.
core::Result<std::shared_ptr<Client>> NewPipeClient(const core::Ctx& ctx, const std::string& server_name,
                                                    const std::string& pipe_name, const std::string& token,
                                                    ClientOptions options = {});

}  // namespace tavrune::mcp

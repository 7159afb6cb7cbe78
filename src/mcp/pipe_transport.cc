/*
 * Connects to an MCP server over a named local pipe and hands that connection to a Client. Dial
 * opens the pipe within kDialTimeout, and the transport owns the resulting connection; Read and
 * Write pass straight through to it. NewPipeClient dials first, then puts the token into the
 * options so that the Client, not the transport, sends it.
 */
#include "mcp/pipe_transport.h"

#include "core/strings.h"

namespace tavrune::mcp {

core::Result<std::unique_ptr<PipeTransport>> PipeTransport::Dial(const core::Ctx& ctx, const std::string& pipe_name) {
  auto conn = platform::DialLocalPipe(ctx, pipe_name, kDialTimeout);
  // The error names the pipe by its full platform path, not by the short name passed in.
  if (!conn) return core::Wrap("dial pipe " + core::Quote(platform::LocalPipePath(pipe_name)), conn.error());
  return std::unique_ptr<PipeTransport>(new PipeTransport(std::move(*conn)));
}

core::Result<std::size_t> PipeTransport::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  return conn_->Read(ctx, buf, n);
}

core::Status PipeTransport::Write(const core::Ctx& ctx, std::string_view data) { return conn_->Write(ctx, data); }

core::Status PipeTransport::Close() {
  // The connection's own close result is not looked at; Close always reports success.
  conn_->Close();
  return core::Ok();
}

core::Result<std::shared_ptr<Client>> NewPipeClient(const core::Ctx& ctx, const std::string& server_name,
                                                    const std::string& pipe_name, const std::string& token,
                                                    ClientOptions options) {
  auto transport = PipeTransport::Dial(ctx, pipe_name);
  if (!transport) {
    return core::Wrap("mcp server " + core::Quote(server_name) + ": pipe " + core::Quote(pipe_name),
                      transport.error());
  }
  options.token = token;
  return std::make_shared<Client>(server_name, std::move(*transport), std::move(options));
}

}  // namespace tavrune::mcp

/*
 * Runs an MCP server as a child process and uses the child's standard input and output as the byte
 * stream of a Client. Start checks the command and builds the process spec. Read and Write go
 * straight to the process, and Close shuts the child down once. NewStdioClient adds the server's
 * name in front of any start error.
 */
#include "mcp/stdio_transport.h"

#include "core/strings.h"

namespace tavrune::mcp {

core::Result<std::unique_ptr<StdioTransport>> StdioTransport::Start(const std::string& command,
                                                                     const std::vector<std::string>& args,
                                                                     const std::map<std::string, std::string>& env) {
  // An empty command is refused before any process is spawned.
  if (command.empty()) return core::Error("empty command", core::ErrorKind::kInvalidArgument);
  platform::ProcessSpec spec;
  spec.program = command;
  spec.args = args;
  // The map's pairs are copied into the spec in key order.
  spec.env.assign(env.begin(), env.end());
  spec.stderr_mode = platform::StderrMode::kDiscard;
  auto process = platform::Process::Start(spec);
  // The start error is returned as it is; NewStdioClient puts the server name in front of it.
  if (!process) return process.error();
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(*process)));
}

core::Result<std::size_t> StdioTransport::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  return process_->Read(ctx, buf, n);
}

core::Status StdioTransport::Write(const core::Ctx& ctx, std::string_view data) {
  return process_->Write(ctx, data);
}

core::Status StdioTransport::Close() {
  std::lock_guard lock(close_mu_);
  // closed_, guarded by close_mu_, makes a second Close return at once instead of waiting on the
  // child again.
  if (closed_) return core::Ok();
  closed_ = true;
  // Closing stdin first lets the child see the end of its input and exit on its own. Kill runs
  // only when Wait fails or its kExitWait deadline passes.
  process_->CloseStdin();
  auto wait = core::WithTimeout(core::Background(), kExitWait);
  auto status = process_->Wait(wait.ctx);
  wait.cancel();
  if (!status) process_->Kill(std::chrono::milliseconds(0));
  // Wakes a read still blocked on output held open by something the child left behind.
  process_->Close();
  return core::Ok();
}

core::Result<std::shared_ptr<Client>> NewStdioClient(const std::string& server_name, const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     ClientOptions options) {
  auto transport = StdioTransport::Start(command, args, env);
  if (!transport) return core::Wrap("mcp server " + core::Quote(server_name), transport.error());
  return std::make_shared<Client>(server_name, std::move(*transport), std::move(options));
}

}  // namespace tavrune::mcp

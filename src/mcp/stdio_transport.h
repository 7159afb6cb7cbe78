// The transport to an MCP server run as a child process: requests go to its standard
// input, responses come from its standard output, its standard error is discarded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "platform/process.h"

namespace tavrune::mcp {

class StdioTransport : public Transport {
 public:
  // The child gets this process's environment with `env` laid over it (the server entry's
  // values win) and inherits the working folder.
  static core::Result<std::unique_ptr<StdioTransport>> Start(const std::string& command,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env);

  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n) override;
  core::Status Write(const core::Ctx& ctx, std::string_view data) override;
  // Closes the child's standard input, gives it up to 3 s to exit, then kills its process
  // group. Reports no error.
  core::Status Close() override;

  int pid() const { return process_->pid(); }

  static constexpr std::chrono::seconds kExitWait{3};

 private:
  explicit StdioTransport(std::unique_ptr<platform::Process> process) : process_(std::move(process)) {}
  std::unique_ptr<platform::Process> process_;
  std::mutex close_mu_;
  bool closed_ = false;
};

// "mcp server %q: ..." around "empty command" or the start failure.
core::Result<std::shared_ptr<Client>> NewStdioClient(const std::string& server_name, const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     ClientOptions options = {});

}  // namespace tavrune::mcp

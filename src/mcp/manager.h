// Manager: every live MCP connection of one agent session. It connects servers (all
// auto-start ones at once, or one at a time), keeps each server's tool list, and routes a
// model's tool call "mcp__" + server + "__" + tool to the right connection. The session
// owns one manager for its whole life, so connections outlive runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "mcp/client.h"
#include "mcp/http_transport.h"

namespace tavrune::mcp {

// One server tool, as the registry and the prompt see it.
struct MCPToolDef {
  std::string FullName;    // "mcp__" + server + "__" + tool
  std::string ServerName;
  std::string ToolName;    // the server's own name
  std::string Description;
  std::map<std::string, std::string> ArgsSchema;  // argument -> "type (required) — description"
  std::optional<MCPAnnotations> Annotations;
};

std::string FullToolName(const std::string& server, const std::string& tool);

// The input schema as one description text per property: "any" for a property that is
// not an object, else its "type", "(required)" or "(optional)" and "— description",
// joined by blanks. No schema or no "properties" gives an empty mapping.
std::map<std::string, std::string> FlattenInputSchema(const core::Json& schema);

// The tool list of a server, in the server's order.
std::vector<MCPToolDef> BuildToolDefs(const std::string& server, const std::vector<MCPToolSchema>& tools);

// How connections are made: the client options and the HTTP transport's time-outs.
struct ConnectOptions {
  ClientOptions client;
  HTTPTransportOptions http;
};

class Manager {
 public:
  explicit Manager(ConnectOptions options = {});
  // Closes every connection.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool HasStarted() const;
  bool Started() const { return HasStarted(); }

  // Connects every given server in parallel; one failing never stops the others.
  // Error: "mcp: %d/%d servers failed: ..." with each failure as "name: error", "; "-joined.
  core::Status StartAll(const core::Ctx& ctx, const std::map<std::string, config::MCPServer>& servers);
  // Replaces an existing connection of that name. Errors: "connect: ...",
  // "initialize: ...", "tools/list: ..."; a half-made connection is closed.
  core::Status ConnectOne(const core::Ctx& ctx, const std::string& name, const config::MCPServer& server);
  // "MCP server %q not connected" (kind kNotConnected) when there is none.
  core::Status DisconnectOne(const std::string& name);
  void StopAll();

  std::vector<MCPToolDef> AllTools() const;
  std::size_t ServerCount() const;
  std::vector<std::string> ServerNames() const;
  // "invalid MCP tool name: %s", "MCP server %q not connected", or the client's failure.
  core::Result<std::string> CallTool(const core::Ctx& ctx, const std::string& full_name, const core::Json& arguments);

 private:
  core::Status connectOne(const core::Ctx& ctx, const std::string& name, const config::MCPServer& server);
  core::Result<std::shared_ptr<Client>> NewClient(const core::Ctx& ctx, const std::string& name,
                                                  const config::MCPServer& server) const;

  const ConnectOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::vector<MCPToolDef>> tool_cache_;
  bool started_ = false;
};

}  // namespace tavrune::mcp

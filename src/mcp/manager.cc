/*
 * Connects MCP servers, keeps each server's tool list, and routes qualified tool calls back to the
 * right connection. Free functions turn a server's tool schemas into MCPToolDef entries named
 * "mcp__server__tool". Manager keeps two maps keyed by server name, live clients and their tool
 * defs, behind one shared mutex: readers take it shared, writers unique. A connection goes through
 * NewClient, Initialize and ListTools before it is stored, and CallTool reverses the naming to
 * find its client. Replaced or removed clients are closed after the lock is released, except in
 * StopAll.
 */
#include "mcp/manager.h"

#include <mutex>
#include <thread>

#include "core/strings.h"
#include "diag/log.h"
#include "mcp/http_transport.h"
#include "mcp/pipe_transport.h"
#include "mcp/stdio_transport.h"

namespace tavrune::mcp {

// CallTool splits only at the first two "__", so a tool name may itself contain "__":
// "mcp__docs__read__table" maps back to server "docs" and tool "read__table".
std::string FullToolName(const std::string& server, const std::string& tool) {
  return "mcp__" + server + "__" + tool;
}

// The result is a std::map, so entries come back sorted by property name, not in schema order.
std::map<std::string, std::string> FlattenInputSchema(const core::Json& schema) {
  std::map<std::string, std::string> out;
  if (!schema.is_object()) return out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  std::vector<std::string> required;
  // Non-string entries in "required" are dropped, so ["path", 3] marks only "path" as required.
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& r : *req) {
      if (r.is_string()) required.push_back(r.get<std::string>());
    }
  }
  for (const auto& [key, prop] : props->items()) {
    // A non-object property such as `true` gets a bare "any", with no required or optional marker.
    if (!prop.is_object()) {
      out[key] = "any";
      continue;
    }
    std::vector<std::string> parts;
    std::string type = core::GetString(prop, "type");
    // A property without "type" starts at the marker: {"description":"free text"} gives
    // "(optional) — free text".
    if (!type.empty()) parts.push_back(type);
    bool is_required = std::find(required.begin(), required.end(), key) != required.end();
    parts.push_back(is_required ? "(required)" : "(optional)");
    std::string description = core::GetString(prop, "description");
    if (!description.empty()) parts.push_back("— " + description);
    out[key] = core::Join(parts, " ");
  }
  return out;
}

// Defs follow the input order, and every def carries the same server prefix in FullName and
// ServerName.
std::vector<MCPToolDef> BuildToolDefs(const std::string& server, const std::vector<MCPToolSchema>& tools) {
  std::vector<MCPToolDef> defs;
  defs.reserve(tools.size());
  for (const auto& t : tools) {
    MCPToolDef d;
    d.FullName = FullToolName(server, t.name);
    d.ServerName = server;
    d.ToolName = t.name;
    d.Description = t.description;
    d.ArgsSchema = FlattenInputSchema(t.inputSchema);
    d.Annotations = t.annotations;
    defs.push_back(std::move(d));
  }
  return defs;
}

Manager::Manager(ConnectOptions options) : options_(std::move(options)) {}

Manager::~Manager() { StopAll(); }

bool Manager::HasStarted() const {
  std::shared_lock lock(mu_);
  return started_;
}

// Transport precedence is URL, then pipe name, then command; the first non-empty field wins and
// the rest are ignored. "sse" only matters together with a URL and is refused before any network
// work.
core::Result<std::shared_ptr<Client>> Manager::NewClient(const core::Ctx& ctx, const std::string& name,
                                                         const config::MCPServer& server) const {
  if (!server.url.empty()) {
    if (server.transport == "sse") {
      return core::Error("connect " + name +
                         ": legacy HTTP+SSE transport not supported — see docs/mcp-http-transport-plan.md §3");
    }
    return NewStreamableHTTPClient(name, server.url, server.headers, server.tls_skip_verify, options_.client,
                                   options_.http);
  }
  if (!server.pipe_name.empty()) return NewPipeClient(ctx, name, server.pipe_name, server.token, options_.client);
  if (!server.command.empty()) return NewStdioClient(name, server.command, server.args, server.env, options_.client);
  return core::Error("connect " + name + ": no transport configured (need URL, PipeName, or Command)");
}

// The steps are create, Initialize, then ListTools. The client reaches clients_ only after all
// three succeed, so a failure leaves both maps untouched and closes the half-made client. Each
// error is logged and wrapped with its step name, e.g. "initialize: ...".
core::Status Manager::connectOne(const core::Ctx& ctx, const std::string& name, const config::MCPServer& server) {
  auto client = NewClient(ctx, name, server);
  if (!client) {
    diag::Printf("[tavrune/mcp] failed to connect %s: %s", name.c_str(), client.error().message().c_str());
    return core::Wrap("connect", client.error());
  }
  std::shared_ptr<Client> c = *client;
  if (auto st = c->Initialize(ctx); !st) {
    (void)c->Close();
    diag::Printf("[tavrune/mcp] failed to initialize %s: %s", name.c_str(), st.error().message().c_str());
    return core::Wrap("initialize", st.error());
  }
  auto tools = c->ListTools(ctx);
  if (!tools) {
    (void)c->Close();
    diag::Printf("[tavrune/mcp] failed to list tools for %s: %s", name.c_str(), tools.error().message().c_str());
    return core::Wrap("tools/list", tools.error());
  }
  // Both maps change under one unique lock, so no reader sees a client without its tool list or a
  // tool list without its client.
  std::shared_ptr<Client> replaced;
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(name); it != clients_.end()) replaced = it->second;
    clients_[name] = c;
    tool_cache_[name] = BuildToolDefs(name, *tools);
  }
  // Two connects of one name raced: the one stored last wins, the other is closed.
  if (replaced && replaced != c) (void)replaced->Close();
  diag::Printf("[tavrune/mcp] connected %s (%zu tools)", name.c_str(), tools->size());
  return core::Ok();
}

// The existence check and the disconnect use separate locks. If another connect lands in between,
// connectOne still closes the client it displaces. DisconnectOne's status is discarded, so a
// failed close of the old connection does not stop the new one.
core::Status Manager::ConnectOne(const core::Ctx& ctx, const std::string& name, const config::MCPServer& server) {
  bool exists;
  {
    std::shared_lock lock(mu_);
    exists = clients_.count(name) != 0;
  }
  if (exists) (void)DisconnectOne(name);
  return connectOne(ctx, name, server);
}

// The tool_cache_ entry is erased even when no client exists. Close runs after the lock is
// released, so a slow close does not block readers.
core::Status Manager::DisconnectOne(const std::string& name) {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(name); it != clients_.end()) {
      client = it->second;
      clients_.erase(it);
    }
    tool_cache_.erase(name);
  }
  if (!client) {
    return core::Error("MCP server " + core::Quote(name) + " not connected", core::ErrorKind::kNotConnected);
  }
  diag::Printf("[tavrune/mcp] disconnecting %s", name.c_str());
  return client->Close();
}

// started_ is set before any connect, so HasStarted is true even if every server fails. Each
// server gets its own thread. Name and server are copied into the lambda, while ctx and the
// failure list are captured by reference; that works because every thread is joined before
// returning.
core::Status Manager::StartAll(const core::Ctx& ctx, const std::map<std::string, config::MCPServer>& servers) {
  {
    std::unique_lock lock(mu_);
    started_ = true;
  }
  std::mutex failures_mu;
  std::vector<std::string> failures;
  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  for (const auto& [name, server] : servers) {
    tasks.emplace_back([&, name = name, server = server] {
      if (auto st = connectOne(ctx, name, server); !st) {
        std::lock_guard lock(failures_mu);
        failures.push_back(name + ": " + st.error().message());
      }
    });
  }
  for (auto& t : tasks) t.join();
  // With three servers and two failing, the error reads "mcp: 2/3 servers failed: a: ...; b: ...",
  // entries in the order the threads finished.
  if (!failures.empty()) {
    return core::Error(core::Sprintf("mcp: %zu/%zu servers failed: %s", failures.size(), servers.size(),
                                     core::Join(failures, "; ").c_str()));
  }
  return core::Ok();
}

// Clients are closed while the unique lock is held, so readers wait until all closes finish. A
// close error is only logged, and the client is dropped anyway.
void Manager::StopAll() {
  std::unique_lock lock(mu_);
  for (auto& [name, client] : clients_) {
    if (auto st = client->Close(); !st) {
      diag::Printf("[tavrune/mcp] error closing %s: %s", name.c_str(), st.error().message().c_str());
    }
  }
  clients_.clear();
  tool_cache_.clear();
}

// The copy is made under the shared lock. Entries are grouped by server name in map order, and
// each group keeps that server's own tool order.
std::vector<MCPToolDef> Manager::AllTools() const {
  std::shared_lock lock(mu_);
  std::vector<MCPToolDef> all;
  for (const auto& [name, defs] : tool_cache_) all.insert(all.end(), defs.begin(), defs.end());
  return all;
}

std::size_t Manager::ServerCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::vector<std::string> Manager::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, client] : clients_) names.push_back(name);
  return names;
}

core::Result<std::string> Manager::CallTool(const core::Ctx& ctx, const std::string& full_name,
                                            const core::Json& arguments) {
  // Split at "__" into at most three parts; the third keeps any further "__".
  std::vector<std::string> parts;
  std::string_view rest = full_name;
  // Trace of "mcp__docs__read__table": the loop takes "mcp", then "docs", stops at two parts, and
  // the rest "read__table" becomes the third part.
  while (parts.size() < 2) {
    auto pos = rest.find("__");
    if (pos == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, pos));
    rest.remove_prefix(pos + 2);
  }
  parts.emplace_back(rest);
  // "mcp__docs" yields ["mcp","docs"] and "Read" yields ["Read"]; both are rejected, as is any
  // name whose first part is not "mcp".
  if (parts.size() != 3 || parts[0] != "mcp") {
    return core::Error("invalid MCP tool name: " + full_name, core::ErrorKind::kInvalidArgument);
  }
  // The shared_ptr copy keeps the client alive through the call even if a disconnect removes it
  // from the map meanwhile, and the call itself runs without the lock.
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(parts[1]); it != clients_.end()) client = it->second;
  }
  if (!client) {
    return core::Error("MCP server " + core::Quote(parts[1]) + " not connected", core::ErrorKind::kNotConnected);
  }
  return client->CallTool(ctx, parts[2], arguments);
}

}  // namespace tavrune::mcp

/*
 * Answers one JSON-RPC line at a time as a fake MCP server, keeping a registry of tools and a log
 * of every method seen. Handle parses the line, records its method, and replies to requests only:
 * "initialize" (optionally vetted by the check callback), "ping", "tools/list" and "tools/call".
 * "tools/list" and "tools/call" are refused until an initialize succeeds. All shared state sits
 * behind mu_, which is dropped while a tool's callback runs.
 */
#include "testing/fake_mcp_server.h"

#include <utility>

namespace tavrune::testing {

// Even with is_error the call succeeds at the JSON-RPC level, carrying isError inside the result;
// Error instead yields an error response.
FakeToolAnswer FakeToolAnswer::Text(const std::string& text, bool is_error) {
  FakeToolAnswer a;
  a.result = {{"content", core::Json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) a.result["isError"] = true;
  return a;
}

FakeToolAnswer FakeToolAnswer::Error(int code, const std::string& message) {
  FakeToolAnswer a;
  a.rpc_error = std::make_pair(code, message);
  return a;
}

void FakeMCPServer::AddTool(FakeTool tool) {
  std::lock_guard lock(mu_);
  tools_.push_back(std::move(tool));
}

void FakeMCPServer::SetInitializeCheck(InitializeCheck check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

bool FakeMCPServer::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::vector<std::string> FakeMCPServer::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

core::Json FakeMCPServer::LastInitializeParams() const {
  std::lock_guard lock(mu_);
  return last_init_;
}

std::optional<std::string> FakeMCPServer::Handle(std::string_view line) {
  auto msg = core::ParseJson(line);
  if (!msg || !msg->is_object()) return std::nullopt;
  const std::string method = core::GetString(*msg, "method");
  // Lines without a method are dropped before logging, so Methods() never lists them.
  if (method.empty()) return std::nullopt;  // a response (to nothing we asked)
  const core::Json params = msg->value("params", core::Json::object());
  auto id = msg->find("id");
  // A null id counts as a notification: logged, but never answered.
  const bool is_request = id != msg->end() && !id->is_null();

  std::unique_lock lock(mu_);
  methods_.push_back(method);
  if (!is_request) return std::nullopt;

  auto error = [&](int code, const std::string& message) {
    return core::Dump(core::Json{{"jsonrpc", "2.0"}, {"id", *id}, {"error", {{"code", code}, {"message", message}}}});
  };
  auto result = [&](core::Json r) { return core::Dump(core::Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(r)}}); };

  if (method == "initialize") {
    last_init_ = params;
    if (check_) {
      // On refusal the params stay recorded in last_init_, but initialized_ is left unchanged.
      if (auto refusal = check_(params)) return error(-32600, *refusal);
    }
    initialized_ = true;
    // Echoes the client's protocol version, falling back to "2024-11-05" when none is sent.
    return result({{"protocolVersion", core::GetString(params, "protocolVersion", "2024-11-05")},
                   {"capabilities", {{"tools", core::Json::object()}}},
                   {"serverInfo", {{"name", "fake-mcp"}, {"version", "1"}}}});
  }
  // Answered even before initialize.
  if (method == "ping") return result(core::Json::object());
  if (!initialized_) return error(-32600, "not initialized");
  if (method == "tools/list") {
    core::Json list = core::Json::array();
    for (const auto& t : tools_) {
      core::Json j = {{"name", t.name}, {"description", t.description}};
      // Null fields are omitted, so a tool added with nullptr annotations lists no "annotations"
      // key.
      if (!t.inputSchema.is_null()) j["inputSchema"] = t.inputSchema;
      if (!t.annotations.is_null()) j["annotations"] = t.annotations;
      list.push_back(std::move(j));
    }
    return result({{"tools", list}});
  }
  if (method == "tools/call") {
    const std::string name = core::GetString(params, "name");
    const core::Json args = params.value("arguments", core::Json::object());
    // With duplicate names the first registered tool wins.
    for (const auto& t : tools_) {
      if (t.name != name) continue;
      auto call = t.call;
      // The callback is copied first so mu_ is not held while the tool runs; the loop returns
      // right after, so tools_ is not touched unlocked.
      lock.unlock();
      // A tool without a callback answers with empty text.
      FakeToolAnswer answer = call ? call(args) : FakeToolAnswer::Text("");
      if (answer.rpc_error) return error(answer.rpc_error->first, answer.rpc_error->second);
      return result(answer.result);
    }
    return error(-32601, "Unknown tool: " + name);
  }
  return error(-32601, "Method not found: " + method);
}

}  // namespace tavrune::testing

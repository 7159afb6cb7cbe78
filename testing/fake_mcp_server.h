// The protocol core of the fake MCP servers: newline-delimited JSON-RPC 2.0 with the
// handshake, "tools/list" and "tools/call" over a table of tools. Transports (standard
// input/output, the local pipe) feed it one line at a time and write back what it answers.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tavrune::testing {

// What a fake tool answers: a "tools/call" result, or a JSON-RPC error.
struct FakeToolAnswer {
  core::Json result;  // {"content": [...], "isError": ...}
  std::optional<std::pair<int, std::string>> rpc_error;

  static FakeToolAnswer Text(const std::string& text, bool is_error = false);
  static FakeToolAnswer Error(int code, const std::string& message);
};

struct FakeTool {
  std::string name;
  std::string description;
  core::Json inputSchema;   // null: none sent
  core::Json annotations;   // null: none sent
  std::function<FakeToolAnswer(const core::Json& args)> call;
};

class FakeMCPServer {
 public:
  // Answers "initialize" with an error instead when it returns a message.
  using InitializeCheck = std::function<std::optional<std::string>(const core::Json& params)>;

  void AddTool(FakeTool tool);
  void SetInitializeCheck(InitializeCheck check);

  // The reply line for one request (without "\n"); nothing for notifications and for
  // lines that are not requests. Requests other than "initialize" before a successful
  // handshake are refused.
  std::optional<std::string> Handle(std::string_view line);

  bool initialized() const;
  // Every method received, in order (notifications included).
  std::vector<std::string> Methods() const;
  core::Json LastInitializeParams() const;

 private:
  mutable std::mutex mu_;
  std::vector<FakeTool> tools_;
  InitializeCheck check_;
  bool initialized_ = false;
  std::vector<std::string> methods_;
  core::Json last_init_;
};

}  // namespace tavrune::testing

// Client: the protocol end of one MCP connection. JSON-RPC 2.0 as newline-delimited JSON
// over a Transport: the handshake, the tool list, tool calls, error texts a model can act
// on, and one re-initialisation when the server's session has expired.
//
// One request at a time: a call holds the client's lock from writing its request until
// the matching response was read, the exchange failed or its time-out passed. Calls to
// the same server queue; calls to different servers (clients) run in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "mcp/transport.h"

namespace tavrune::mcp {

inline constexpr char kProtocolVersion[] = "2024-11-05";
inline constexpr char kClientName[] = "tavrune";
inline constexpr char kClientVersion[] = "0.1.0";

struct MCPAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
};

// One tool of a "tools/list" result.
struct MCPToolSchema {
  std::string name;
  std::string description;
  core::Json inputSchema;  // null when the server sent none
  std::optional<MCPAnnotations> annotations;
};

// A JSON-RPC error answer. Its text is the message alone; the code is found through
// Error::Find<RPCError>().
struct RPCError : core::ErrorDetail {
  std::int64_t code = 0;
  std::string message;
};
core::Error MakeRPCError(std::int64_t code, std::string message);

// Decoders of the wire forms (lenient: values of the wrong type are left out).
MCPToolSchema ToolSchemaFromJson(const core::Json& j);
// The answer of a "tools/call" result: the texts of the "text" blocks joined by "\n", or
// for "isError" the failure "tool error: " + every non-empty text joined by "; ".
core::Result<std::string> ToolResultText(const core::Json& result);

struct ClientOptions {
  // The pipe token sent as "_meta" {"authToken": token} in the handshake; empty: no "_meta".
  std::string token;
  // Time-out of one exchange, on top of the caller's context.
  std::chrono::milliseconds call_timeout{30000};
  // The protocol version announced in the handshake.
  std::string protocol_version = kProtocolVersion;
  // A response line longer than this fails the call that waits on it and is dropped;
  // the connection stays usable. Keeps memory bounded whatever a server sends.
  std::size_t max_line_bytes = 16u << 20;
};

class Client {
 public:
  Client(std::string name, std::unique_ptr<Transport> transport, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& name() const { return name_; }

  // "initialize" (its result is not examined), then "notifications/initialized".
  // Failure: "initialize: ...".
  core::Status Initialize(const core::Ctx& ctx);
  // "tools/list"; the list is also kept (Tools()). Failure: "tools/list: ...".
  core::Result<std::vector<MCPToolSchema>> ListTools(const core::Ctx& ctx);
  std::vector<MCPToolSchema> Tools() const;
  // "tools/call" with the server's own tool name and the arguments (an object; null is
  // sent as {}). Failures: "MCP server %q disconnected: ..." (nothing sent),
  // "tools/call NAME: ...", the parameter-error and unknown-tool texts for the codes
  // -32602 and -32601, "tool error: ..." for a result flagged "isError".
  core::Result<std::string> CallTool(const core::Ctx& ctx, const std::string& tool, const core::Json& arguments);
  // Marks the client closed, tells the server ("notifications/cancelled") and closes the
  // transport; returns the transport's close result.
  core::Status Close();

  bool IsConnected() const { return connected_.load(); }
  // The failure that ended the connection; none while connected or after a plain Close.
  std::optional<core::Error> LastError() const;

 private:
  struct LockState;
  class Holder;

  core::Status Call(const core::Ctx& ctx, const char* method, const std::optional<core::Json>& params,
                    core::Json* result);
  core::Status Notify(const core::Ctx& ctx, const char* method, const std::optional<core::Json>& params);
  // One response line; an oversized line gives an error and is skipped.
  core::Result<std::string> ReadLine(const core::Ctx& ctx);
  core::Status WriteReply(const core::Ctx& ctx, const core::Json& reply);
  void MarkDisconnected(const core::Error& err);

  const std::string name_;
  std::unique_ptr<Transport> transport_;
  const ClientOptions options_;
  std::shared_ptr<LockState> lock_;

  // Guarded by the client's lock.
  std::int64_t next_id_ = 1;
  std::string buf_;          // bytes read but not yet consumed
  std::string chunk_;        // what one read fills; made once, not zeroed for every line
  std::size_t scanned_ = 0;  // buf_ holds no "\n" before this
  bool discarding_ = false;  // inside an oversized line

  std::atomic<bool> connected_{true};
  std::atomic<bool> closed_{false};  // Close said farewell
  mutable std::mutex state_mu_;
  std::vector<MCPToolSchema> tools_;
  std::optional<core::Error> last_error_;
};

}  // namespace tavrune::mcp

// The streamable HTTP transport: every request line the client writes becomes one POST
// to the server's single endpoint, and every reply (plain JSON, however it is laid out,
// or a stream of server-sent events) comes back as response lines, one per message. One
// dispatch task per transport sends the requests strictly one after another over one kept
// connection, so replies keep their order.
//
// HTTP failures never break the transport: a failed request comes back to the client as
// a JSON-RPC error reply with code -32000 ("HTTP 404: ...", the transport failure's
// text), so the waiting call ends with a message. Only a broken event stream, or the
// client side going away, ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "mcp/byte_pipe.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "net/http.h"

namespace tavrune::mcp {

struct HTTPTransportOptions {
  // Overall time-out of one request, reply body included.
  std::chrono::milliseconds request_timeout{30000};
  // Pause before the one cold-start retry.
  std::chrono::milliseconds cold_start_delay{2000};
  // Time-out of the DELETE that ends the session on Close.
  std::chrono::milliseconds delete_timeout{3000};
  // How long Close waits for the messages written before it to go out.
  std::chrono::milliseconds close_drain_timeout{1000};
  // A plain (non-event-stream) reply body larger than this becomes an error reply.
  std::size_t max_body_bytes = 16u << 20;
  // Longest line of an event stream; a longer one ends the transport.
  std::size_t max_event_line_bytes = 4u << 20;
};

class HTTPTransport : public Transport {
 public:
  // Copies the headers (a header whose name or value holds a line break or whose name is
  // not a token is left out, with a log line) and starts the dispatch task.
  HTTPTransport(std::string name, std::string url, const std::map<std::string, std::string>& headers,
                bool tls_skip_verify, HTTPTransportOptions options = {});
  ~HTTPTransport() override;
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n) override;
  core::Status Write(const core::Ctx& ctx, std::string_view data) override;
  // DELETE with the session id when there is one (its outcome ignored), then both pipes
  // are closed and the dispatch task ends. Reports no error; a second Close does nothing.
  core::Status Close() override;
  bool ResetSession() override;

  std::optional<std::string> SessionID() const;

 private:
  struct Reply;
  void Dispatch();
  core::Status HandleMessage(const std::string& line);
  Reply PostWithRetry(const std::string& line, const std::string& method, bool is_request);
  Reply PostOnce(const std::string& line, const std::string& method, bool is_request);
  core::Status WriteLine(std::string line);
  void LineDone();
  void WriteErrorReply(const core::Json& id, const std::string& message);
  std::vector<std::pair<std::string, std::string>> RequestHeaders(bool post) const;

  const std::string name_;
  const std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  const bool tls_skip_verify_;
  // This server's own kept connections: every message of a session goes over one.
  net::Client http_;
  const HTTPTransportOptions options_;

  BytePipe in_;
  BytePipe out_;
  core::CancelCtx life_;  // ended by Close: aborts the request in flight and the retry wait

  mutable std::mutex session_mu_;
  std::optional<std::string> session_id_;
  std::atomic<bool> first_request_{true};
  // Lines the client wrote and lines the dispatch task finished, for Close to wait on.
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  std::size_t written_lines_ = 0;
  std::size_t handled_lines_ = 0;
  bool dispatcher_done_ = false;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  std::thread dispatcher_;
};

// "mcp server %q: empty URL" for an empty URL.
core::Result<std::shared_ptr<Client>> NewStreamableHTTPClient(const std::string& server_name, const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              bool tls_skip_verify, ClientOptions options = {},
                                                              HTTPTransportOptions http_options = {});

}  // namespace tavrune::mcp

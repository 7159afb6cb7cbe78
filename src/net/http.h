// The program's one HTTP client. Every outside call (the model gateway, MCP servers over
// HTTP, the web tools, and what comes later) goes through it; nothing else includes curl.
//
// One transfer runs on the calling thread over curl's multi interface. Cancelling the
// context wakes the wait at once (also during name lookup and connect) and ends the
// transfer with the context's error. The connections of one Client are kept per host and
// reused by its requests, from any thread; a connection the server closed while it was
// kept is replaced by a fresh one without the caller seeing it. TLS certificates are
// checked against the system's store, and the usual proxy variables (http_proxy,
// https_proxy, no_proxy) are honoured.
//
// Transport failures carry texts that name their cause the way the gateway's retry rules
// expect ("connection refused", "connection reset", "EOF", "i/o timeout", "no such host",
// ...), and a `Failure` detail that says what failed and whether a response had begun.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; nothing else is added beyond Host, Content-Length and (with
  // decode_content) Accept-Encoding: no default "Accept", no "Expect: 100-continue".
  HeaderList headers;
  std::string body;
  // Name lookup, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{15000};
  // From the moment the request is on its way until the first response header; 0 = none.
  std::chrono::milliseconds header_timeout{30000};
  // The longest silence allowed once the response has begun; 0 = none.
  std::chrono::milliseconds idle_timeout{0};
  // The whole exchange (connection, redirects and body); 0 = none (the context bounds it).
  std::chrono::milliseconds total_timeout{0};
  // Redirects are followed (at most 10) only when asked. Credential headers
  // (Authorization, Cookie) never go to another host, port or scheme than the one asked.
  bool follow_redirects = false;
  // Offer the compressions curl can decode and hand the body on decoded.
  bool decode_content = false;
  // Certificate checks off: only for a peer whose own configuration asks for it.
  bool skip_tls_verify = false;
};

struct Response {
  int status = 0;
  HeaderList headers;
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// A whole response, body included (up to the limit Do was given).
struct Reply {
  Response head;
  std::string body;
  // The body went on past the limit; the rest was never read.
  bool truncated = false;
};

// Carried by every transport error the client returns (found with Error::Find<Failure>()).
struct Failure : core::ErrorDetail {
  enum class Reason {
    kTransport,         // lookup, connect, TLS, a broken or refused connection
    kHeaderTimeout,     // no response header within header_timeout
    kIdleTimeout,       // the response stopped for idle_timeout
    kTotalTimeout,      // total_timeout passed
    kTooManyRedirects,
    kInvalid,           // a URL or scheme the client does not serve
  };
  Failure(Reason r, std::string c, bool head) : reason(r), cause(std::move(c)), after_head(head) {}
  Reason reason;
  // The message without its "Method \"url\": " prefix.
  std::string cause;
  // The final response's head had been handed over before the failure.
  bool after_head;
};

class Client {
 public:
  // Told of the final response's status and headers before any body byte; an error ends
  // the transfer with that error.
  using HeadFunc = std::function<core::Status(const Response&)>;
  // Told of each piece of the body. true: go on; false: enough (the transfer ends
  // successfully); an error ends the transfer with that error.
  using BodyFunc = std::function<core::Result<bool>(std::string_view)>;

  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request to its end. Returns the context's error when the context ends first,
  // a transport error (with a Failure detail) when the exchange fails, or the error a
  // callback returned. Safe to call from several threads at once.
  core::Status Send(const core::Ctx& ctx, const Request& req, const HeadFunc& on_head, const BodyFunc& on_body);
  // Sends and collects the body, at most `limit` bytes of it: a longer body is cut there
  // (Reply::truncated) without reading the rest.
  core::Result<Reply> Do(const core::Ctx& ctx, const Request& req,
                         std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Connections opened by this client so far (kept ones reused are not counted again).
  std::size_t ConnectionsOpened() const;

  static constexpr std::chrono::seconds kIdleConnTimeout{90};

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The client of the whole program, for callers without a client of their own (the web
// tools). Never destroyed: threads still running at exit may use it.
Client& SharedClient();

// True for headers that carry credentials (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie, X-API-Key, and names holding "token", "secret", "password" or "api-key").
bool IsCredentialHeader(std::string_view name);
// The headers as "Name: value" lines for logs and traces, credential values masked.
std::string HeadersForLog(const HeaderList& headers);

}  // namespace tavrune::net

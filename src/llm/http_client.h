// A small HTTP client over libcurl's multi interface. One transfer runs on the calling
// thread; cancelling the context wakes the wait at once and ends the transfer with the
// context's error. Connections are reused between the requests of one HttpClient.
//
// Transport failures carry texts that name their cause the way the retry rules expect
// ("connection refused", "connection reset", "EOF", "i/o timeout", "no such host", ...).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::llm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; nothing else is added beyond Host and Content-Length (no default
  // "Accept", no "Expect: 100-continue").
  HeaderList headers;
  std::string body;
  // From the moment the request is on its way until the first response header; 0 = no limit.
  std::chrono::milliseconds header_timeout{30000};
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// A whole response, body included.
struct HttpReply {
  HttpResponse head;
  std::string body;
};

class HttpClient {
 public:
  // Told of the final response's status and headers before any body byte; an error ends the transfer.
  using HeadFunc = std::function<core::Status(const HttpResponse&)>;
  // Told of each piece of the body. true: go on; false: enough (the transfer ends successfully);
  // an error ends the transfer with that error.
  using BodyFunc = std::function<core::Result<bool>(std::string_view)>;

  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one request to its end. Returns the context's error when the context ends first,
  // a transport error when the exchange fails, or the error a callback returned.
  core::Status Send(const core::Ctx& ctx, const HttpRequest& req, const HeadFunc& on_head, const BodyFunc& on_body);
  // Sends and collects the whole body.
  core::Result<HttpReply> Do(const core::Ctx& ctx, const HttpRequest& req);

  static constexpr std::chrono::seconds kConnectTimeout{15};
  static constexpr std::chrono::seconds kIdleConnTimeout{90};

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace tavrune::llm

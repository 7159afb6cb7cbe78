// A loopback HTTP server for tests that need replies the fake gateway does not script:
// exact bodies (not JSON, no "[DONE]"), slow headers, unusual statuses. Replies are taken
// in order; each request's path and client port are recorded.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace tavrune::llm {

// One scripted response. Status, content type and body are sent exactly as given, and each extra
// header is set on the response.
struct RawReply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  RawReply(int status, std::string content_type, std::string body, int delay_ms = 0, Headers headers = {})
      : status(status),
        content_type(std::move(content_type)),
        body(std::move(body)),
        delay_ms(delay_ms),
        headers(std::move(headers)) {}

  int status;
  std::string content_type;
  std::string body;
  int delay_ms;  // before the answer
  Headers headers;
};

class RawServer {
 public:
  // Binding before listening makes the port known at once. The constructor returns only once the
  // accept loop runs, so a test's first request cannot arrive before it.
  RawServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RawServer() { Stop(); }

  // stopping_ is set under the lock and waiters are woken before the server stops. A handler in
  // its delay then ends early instead of holding up the join.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Add(RawReply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  std::string url() const { return core::Sprintf("http://127.0.0.1:%d", port_); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<int> client_ports() const {
    std::lock_guard lock(mu_);
    return client_ports_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    // With no reply queued, a request gets this 404 but is still recorded.
    RawReply reply{404, "text/plain", "no reply scripted", 0};
    {
      std::unique_lock lock(mu_);
      paths_.push_back(req.path);
      client_ports_.push_back(req.remote_port);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      if (reply.delay_ms > 0) {
        // wait_for releases mu_ while it waits, so Add and the getters are not blocked by a slow
        // reply.
        cv_.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [this] { return stopping_; });
      }
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    res.set_content(reply.body, reply.content_type.c_str());
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Consumed front first, one reply per request, in the order Add was called.
  std::deque<RawReply> replies_;
  std::vector<std::string> paths_;
  std::vector<int> client_ports_;
};

}  // namespace tavrune::llm

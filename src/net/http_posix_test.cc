// The HTTP client against servers written on bare sockets: a listener that never answers,
// and servers that drop a kept connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/strings.h"
#include "net/http.h"

namespace tavrune::net {
namespace {

using Clock = std::chrono::steady_clock;

class RawListener {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { close(fd_); }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  std::string url(const std::string& path) const { return core::Sprintf("http://127.0.0.1:%d%s", port_, path.c_str()); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads one request head (and a Content-Length body); false when the peer closed first.
bool ReadRequest(int fd, std::string* got = nullptr) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t want = end + 4;
      auto cl = core::ToLower(data.substr(0, end)).find("content-length:");
      if (cl != std::string::npos) want += std::stoul(data.substr(cl + 15));
      if (data.size() >= want) {
        if (got != nullptr) *got = data.substr(0, want);
        return true;
      }
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void Answer(int fd, const std::string& body) {
  std::string reply = core::Sprintf("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s",
                                    body.size(), body.c_str());
  (void)!write(fd, reply.data(), reply.size());
}

Request Make(const std::string& method, const std::string& url) {
  Request req;
  req.method = method;
  req.url = url;
  if (method == "POST") {
    req.body = "{\"n\":1}";
    req.headers = {{"Content-Type", "application/json"}};
  }
  return req;
}

TEST(NetHttpPosixTest, CancelWhileAListenerNeverAnswers) {
  // The kernel completes the handshake on the listen queue; nobody ever reads or answers.
  RawListener listener;
  Client http;
  auto cc = core::WithCancel(core::Background());
  std::atomic<bool> done{false};
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Long enough for the request to be on its way; the result does not depend on it.
    cc.ctx->Wait(std::chrono::milliseconds(200));
    cancelled_at = Clock::now();
    cc.cancel();
  });
  Request req = Make("GET", listener.url("/never"));
  req.header_timeout = std::chrono::milliseconds(0);
  auto reply = http.Do(cc.ctx, req);
  auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().Is(core::ErrorKind::kCancelled)) << reply.error().message();
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(2));
  ::testing::Test::RecordProperty(
      "cancel_latency_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at).count()));
}

TEST(NetHttpPosixTest, AKeptConnectionTheServerDroppedIsReplacedOnce) {
  // Three ways a kept connection goes away: closed after its answer, closed after reading
  // the next request without answering, and reset. Each time the next request goes out
  // again on a fresh connection and succeeds; the server sees exactly two connections.
  enum class Drop { kAfterAnswer, kAfterNextRequest, kReset };
  for (const char* method : {"GET", "POST"}) {
    for (Drop drop : {Drop::kAfterAnswer, Drop::kAfterNextRequest, Drop::kReset}) {
      RawListener listener;
      std::atomic<int> connections{0};
      std::thread server([&] {
        int first = listener.Accept();
        ++connections;
        ReadRequest(first);
        Answer(first, "one");
        if (drop == Drop::kAfterNextRequest) ReadRequest(first);
        if (drop == Drop::kReset) {
          linger lg{1, 0};
          setsockopt(first, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ReadRequest(first);
        }
        close(first);
        int second = listener.Accept();
        ++connections;
        std::string got;
        if (ReadRequest(second, &got)) Answer(second, got.find("\r\n\r\n{\"n\":1}") != std::string::npos ? "two+body" : "two");
        ReadRequest(second);  // until the client closes it
        close(second);
      });
      Client http;
      auto one = http.Do(core::Background(), Make(method, listener.url("/a")));
      ASSERT_TRUE(one.ok()) << one.error().message();
      EXPECT_EQ(one->body, "one");
      auto two = http.Do(core::Background(), Make(method, listener.url("/b")));
      ASSERT_TRUE(two.ok()) << method << " " << static_cast<int>(drop) << ": " << two.error().message();
      EXPECT_EQ(two->body, std::string(method) == "POST" ? "two+body" : "two");
      EXPECT_EQ(http.ConnectionsOpened(), 2u);
      http = Client();  // closes the kept connection: the server thread ends
      server.join();
      EXPECT_EQ(connections.load(), 2);
    }
  }
}

}  // namespace
}  // namespace tavrune::net

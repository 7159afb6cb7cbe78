// Retry behaviour of whole gateway calls against the fake gateway: every status the
// retry rules name, Retry-After in its forms, transport failures and dropped streams.
// Waits come from a fake clock, so nothing here sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include "core/strings.h"
#include "llm/client.h"
#include "llm/fake_clock.h"
#include "llm/retry.h"
#include "testing/fake_gateway.h"

namespace tavrune::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using tavrune::testing::FakeGateway;
using tavrune::testing::Reply;

// The same key is given to the fake gateway and to every client built in these tests.
constexpr char kRetryKey[] = "sk-retry";

core::Json Messages() { return core::Json::array({{{"role", "user"}, {"content", "hi"}}}); }

// A scripted error reply; retry_after stays empty unless a case passes a header value.
Reply Status(int status, std::string body, std::string retry_after = "") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.retry_after = std::move(retry_after);
  return r;
}

Reply Text(std::vector<std::string> chunks) {
  Reply r;
  r.chunks = std::move(chunks);
  return r;
}

// One onRetry report: the retry number and the wait announced for it.
struct Told {
  int attempt;
  nanoseconds delay;
};

// One gateway call, through the chat or the streaming path.
struct CallResult {
  core::Status status;
  std::string text;
};

// The parameter selects the path: true calls Stream and false calls Chat, so every parameterised
// test covers both.
class RetryGatewayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start().ok()); }

  // Jitter fixed at its largest value, so each computed wait is the top of its window.
  Client NewClient(const std::string& url) {
    Client c = Client::NewWithCreds(url, kRetryKey);
    // A jitter that returns its max makes each back-off wait exactly 1, 2, 4 or 8 s.
    c.SetRetryPolicy(RetryPolicy{&clock_, [](nanoseconds max) { return max; }});
    // Each announced retry is recorded in told_, so it can be compared with the clock's sleeps.
    c.OnRetry = [this](int attempt, nanoseconds delay, const core::Error&) { told_.push_back({attempt, delay}); };
    return c;
  }

  CallResult Call(Client& c) {
    if (GetParam()) {
      CallResult out;
      // Streamed pieces are joined into text, while the call's status is stored separately.
      auto r = c.Stream(core::Background(), Messages(), [&](const std::string& piece) { out.text += piece; });
      out.status = r.status;
      return out;
    }
    auto r = c.Chat(core::Background(), Messages());
    if (!r.ok()) return {r.error(), ""};
    return {core::Ok(), *r};
  }

  FakeGateway gw_{kRetryKey};
  FakeClock clock_;
  std::vector<Told> told_;
};

TEST_P(RetryGatewayTest, EveryStatus) {
  struct Case {
    int status;
    bool transient;
    const char* kind;
  };
  // kind is the expected ClassifyError label. 408 and 425 are retried but fall to "unknown", while
  // 401, 400 and 501 fail on the first reply.
  const Case cases[] = {
      {408, true, "unknown"},       {425, true, "unknown"},  {429, true, "rate_limit"},
      {500, true, "server_error"},  {502, true, "server_error"}, {503, true, "overloaded"},
      {504, true, "server_error"},  {529, true, "overloaded"}, {401, false, "unauthorized"},
      {400, false, "unknown"},      {501, false, "unknown"},
  };
  const std::vector<nanoseconds> backoff = {seconds(1), seconds(2), seconds(4), seconds(8)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The script, request log and told_ are reset for each case. The fake clock is shared, though,
    // so only sleeps recorded after sleeps_before belong to this case.
    gw_.SetScript({});
    gw_.ClearRequests();
    told_.clear();
    const auto sleeps_before = clock_.Sleeps().size();
    // Five failing replies with bodies e0 to e4 tell the attempts apart. The sixth reply, a
    // success, must never be served.
    for (int i = 0; i < 5; ++i) gw_.AddReply(Status(c.status, core::Sprintf("{\"error\":\"e%d\"}", i)));
    gw_.AddReply(Text({"never reached"}));

    Client client = NewClient(gw_.url());
    CallResult got = Call(client);
    ASSERT_FALSE(got.status.ok());
    const core::Error& err = got.status.error();
    EXPECT_EQ(ClassifyError(err), c.kind);
    if (c.transient) {
      // Five attempts, four waits of 1, 2, 4 and 8 s (top of 0.5-1, 1-2, 2-4, 4-8), the
      // fifth failure returned as it came.
      EXPECT_EQ(gw_.ChatRequests().size(), 5u);
      // The error returned is the fifth reply's, unchanged, so it carries body e4.
      EXPECT_EQ(err.message(), core::Sprintf("LLM API transient error %d: {\"error\":\"e4\"}", c.status));
      ASSERT_NE(err.Find<transientStatusError>(), nullptr);
      EXPECT_EQ(err.Find<transientStatusError>()->StatusCode, c.status);
      auto sleeps = clock_.Sleeps();
      EXPECT_EQ(std::vector<nanoseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before), sleeps.end()),
                backoff);
      ASSERT_EQ(told_.size(), 4u);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(told_[i].attempt, i + 1);
    } else {
      EXPECT_EQ(gw_.ChatRequests().size(), 1u);
      // A non-transient status gets the plain message, built from the first body, and no retry.
      EXPECT_EQ(err.message(), core::Sprintf("LLM API error %d: {\"error\":\"e0\"}", c.status));
      EXPECT_TRUE(told_.empty());
      EXPECT_EQ(clock_.Sleeps().size(), sleeps_before);
    }
  }
}

TEST_P(RetryGatewayTest, TransientStatusThenSuccess) {
  gw_.AddReply(Status(503, "busy"));
  gw_.AddReply(Status(429, "slow"));
  gw_.AddReply(Text({"fine"}));
  Client client = NewClient(gw_.url());
  CallResult got = Call(client);
  ASSERT_TRUE(got.status.ok()) << got.status.error().message();
  EXPECT_EQ(got.text, "fine");
  EXPECT_EQ(gw_.ChatRequests().size(), 3u);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(1), seconds(2)}));
}

TEST_P(RetryGatewayTest, RetryAfterForms) {
  // The fake clock stands at Tue, 14 Nov 2023 22:13:20 GMT.
  struct Case {
    std::string header;
    nanoseconds want;
  };
  // The clock reads 22:13:20. So the IMF date is 25 s ahead, the asctime date 9 s ahead, and the
  // RFC 850 date 70 s ahead and capped at 30 s. A past date, "0" and "soon" all parse to 0, so the
  // first computed back-off is used: 1 s with maximal jitter.
  const Case cases[] = {
      {"7", seconds(7)},
      {"120", seconds(30)},                                // capped
      {"Tue, 14 Nov 2023 22:13:45 GMT", seconds(25)},      // IMF-fixdate
      {"Tuesday, 14-Nov-23 22:14:30 GMT", seconds(30)},    // RFC 850, 70 s away: capped
      {"Tue Nov 14 22:13:29 2023", seconds(9)},            // asctime
      {"Tue, 14 Nov 2023 22:13:00 GMT", seconds(1)},       // past: computed wait
      {"0", seconds(1)},
      {"soon", seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    gw_.SetScript({});
    told_.clear();
    gw_.AddReply(Status(429, "wait", c.header));
    gw_.AddReply(Text({"ok"}));
    Client client = NewClient(gw_.url());
    CallResult got = Call(client);
    ASSERT_TRUE(got.status.ok()) << got.status.error().message();
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0].attempt, 1);
    EXPECT_EQ(told_[0].delay, c.want);
    // The wait reported to onRetry is also the one actually slept.
    EXPECT_EQ(clock_.Sleeps().back(), c.want);
  }
}

#ifdef _WIN32
using SocketFd = SOCKET;
// The shutdown mode for both directions, under each platform's own name.
constexpr int kShutBoth = SD_BOTH;
void CloseSocket(SocketFd s) { ::closesocket(s); }
bool Accepted(SocketFd s) { return s != INVALID_SOCKET; }
#else
using SocketFd = int;
constexpr int kShutBoth = SHUT_RDWR;
void CloseSocket(SocketFd s) { ::close(s); }
bool Accepted(SocketFd s) { return s >= 0; }
#endif

// A server that accepts connections and closes them without a word.
class SlammingServer {
 public:
  SlammingServer() {
#ifdef _WIN32
    WSADATA wsa;
    (void)::WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    // The zeroed address leaves the port at 0, so bind picks a free port, and getsockname reads it
    // back for url().
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // The accept loop runs on its own thread. Each connection has its request read once and is
    // then closed with no response.
    thread_ = std::thread([this] {
      while (true) {
        SocketFd c = ::accept(fd_, nullptr, nullptr);
        // A failed accept or a set stop_ ends the loop; a connection accepted during shutdown is
        // closed first.
        if (!Accepted(c) || stop_) {
          if (Accepted(c)) CloseSocket(c);
          return;
        }
        ++accepted_;
        char buf[4096];
        (void)::recv(c, buf, sizeof(buf), 0);  // take the request, answer nothing
        CloseSocket(c);
      }
    });
  }
  ~SlammingServer() {
    // stop_ is set before the listening socket is shut down and closed. The accept that then
    // wakes, failing or late, sees it, so the thread ends and can be joined.
    stop_ = true;
    ::shutdown(fd_, kShutBoth);
    CloseSocket(fd_);
    thread_.join();
  }
  std::string url() const { return core::Sprintf("http://127.0.0.1:%d", port_); }
  int accepted() const { return accepted_; }

 private:
  SocketFd fd_{};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_P(RetryGatewayTest, TransportFailuresAreRetried) {
  SlammingServer server;
  Client client = NewClient(server.url());
  CallResult got = Call(client);
  ASSERT_FALSE(got.status.ok());
  // Five connections means five attempts, since the client retried every transport failure.
  EXPECT_EQ(server.accepted(), 5);
  EXPECT_TRUE(isTransientNetworkError(got.status.error())) << got.status.error().message();
  EXPECT_EQ(ClassifyError(got.status.error()), "network") << got.status.error().message();
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));
}

TEST_P(RetryGatewayTest, DroppedConnection) {
  // Dropped before the first piece: the attempt is repeated and the call succeeds.
  Reply early = Text({"lost"});
  early.drop_after = 0;
  gw_.AddReply(early);
  gw_.AddReply(Text({"after ", "the drop"}));
  Client client = NewClient(gw_.url());
  CallResult got = Call(client);
  ASSERT_TRUE(got.status.ok()) << got.status.error().message();
  EXPECT_EQ(got.text, "after the drop");
  EXPECT_EQ(gw_.ChatRequests().size(), 2u);
  // One drop costs one retry, with the 1 s first back-off as its wait.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(1)}));
}

TEST(RetryGatewayStreamTest, DroppedMidStreamIsNotRepeated) {
  FakeGateway gw(kRetryKey);
  ASSERT_TRUE(gw.Start().ok());
  Reply mid;
  mid.chunks = {"one ", "two ", "three"};
  // The two pieces that come through before the drop match the text and piece count checked below.
  mid.drop_after = 2;
  gw.AddReply(mid);
  gw.AddReply(Text({"a repeat would show this"}));
  FakeClock clock;
  Client client = Client::NewWithCreds(gw.url(), kRetryKey);
  // Jitter is left null, so DefaultJitter runs; no wait is compared in this test.
  client.SetRetryPolicy(RetryPolicy{&clock, nullptr});
  std::string text;
  auto r = client.Stream(core::Background(), Messages(), [&](const std::string& piece) { text += piece; });
  ASSERT_FALSE(r.ok());
  // What the user already saw is not sent a second time.
  EXPECT_EQ(text, "one two ");
  EXPECT_EQ(r.pieces, 2);
  EXPECT_EQ(r.status.error().message(), "stream retry would double-emit: attempt aborted");
  // Only one request reaches the gateway, so the aborted attempt was not repeated.
  EXPECT_EQ(gw.ChatRequests().size(), 1u);
}

// The instances are named Stream and Chat after the parameter.
INSTANTIATE_TEST_SUITE_P(Paths, RetryGatewayTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Stream" : "Chat"; });

}  // namespace
}  // namespace tavrune::llm

// The HTTP client against loopback servers: streaming, cancelling, the body limit,
// redirects and credentials, the shared pool, time-outs and error texts.
#include "net/http.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/strings.h"

namespace tavrune::net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A loopback server whose handlers the test sets; it records the client port and the
// Authorization header of every request, and can hold a handler until released.
class Loopback {
 public:
  Loopback() {
    // Kept connections stay open as long as the client wants (the library closes them
    // after five requests by default).
    srv_.set_keep_alive_max_count(100000);
    // The logger runs once for each answered request, so ports_ gets one entry per request. The
    // entry is the client's remote port, which tells which client connection carried the request;
    // EightThreadsShareThePool counts distinct ports to count connections.
    srv_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      ports_.push_back(req.remote_port);
    });
  }
  ~Loopback() {
    // Release comes before stop. A handler still blocked in Hold would keep the server's worker
    // busy, so listen_after_bind would not return and the join below would hang.
    Release();
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  void Start() {
    // The port is chosen by the system on loopback. listen_after_bind then serves on its own
    // thread, and the wait below returns only once the server runs, so a request sent right after
    // Start is not refused.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The host argument lets a test name the same server by another host name. The redirect test
  // uses "localhost" to make a redirect leave the host it was asked for.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return core::Sprintf("http://%s:%d%s", host.c_str(), port_, path.c_str());
  }
  int port() const { return port_; }
  std::vector<int> ports() const {
    // The logger appends from the server's threads, so the list is copied out under the lock.
    std::lock_guard lock(mu_);
    return ports_;
  }
  // Blocks a handler until Release (or the server's end).
  void Hold() {
    std::unique_lock lock(mu_);
    // released_ is never reset: once Release has run, every later Hold returns at once. Each
    // Loopback can hold its handlers only until that single release.
    cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // mu_ guards both released_ and ports_; it is mutable so that the const ports() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> ports_;
};

Request GetReq(const std::string& url) {
  // Every other field keeps its default: method GET, connect 15 s, header 30 s, no idle or total
  // limit, no redirects.
  Request req;
  req.url = url;
  return req;
}

// Cancels the context once `ready` holds, and records when.
class Canceller {
 public:
  explicit Canceller(std::function<bool()> ready) : cc_(core::WithCancel(core::Background())) {
    // The thread polls ready every 2 ms. It records the time before it cancels, so a measured
    // latency never includes the polling.
    thread_ = std::thread([this, ready = std::move(ready)] {
      while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      at_ = Clock::now();
      cc_.cancel();
    });
  }
  // Latency leaves a fresh, empty thread behind, so this join always has a joinable thread even
  // after Latency has joined the real one.
  ~Canceller() { thread_.join(); }
  const core::Ctx& ctx() const { return cc_.ctx; }
  // How long after the cancel the call returned.
  Clock::duration Latency(Clock::time_point returned) {
    // Joining first makes the write of at_ visible here before it is read.
    thread_.join();
    thread_ = std::thread([] {});
    return returned - at_;
  }

 private:
  core::CancelCtx cc_;
  std::thread thread_;
  Clock::time_point at_;
};

TEST(NetHttpTest, StreamsTheBodyPieceByPiece) {
  // The server sends the next piece only once the client has seen the one before: a client
  // that gathered the body before handing it on would never finish.
  Loopback server;
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  server.srv().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // Each piece waits up to 20 s for the client's body callback to have appended it. A client
    // that buffered the body would let the wait run out, the provider would return false, and seen
    // would miss the later pieces.
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 5; ++i) {
        std::string piece = core::Sprintf("data: %d\n\n", i);
        if (!sink.write(piece.data(), piece.size())) return false;
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.find(piece) != std::string::npos; })) {
          return false;
        }
      }
      sink.done();
      return true;
    });
  });
  server.Start();
  Client http;
  int heads = 0;
  int pieces = 0;
  auto st = http.Send(
      core::Background(), GetReq(server.url("/stream")),
      [&](const Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("content-type"), "text/event-stream");
        return core::Ok();
      },
      [&](std::string_view data) -> core::Result<bool> {
        ++pieces;
        {
          std::lock_guard lock(mu);
          seen.append(data);
        }
        cv.notify_all();
        return true;
      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(heads, 1);
  // At least five, not exactly five: one piece may reach the callback in more than one call.
  EXPECT_GE(pieces, 5);
  EXPECT_EQ(seen, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
}

TEST(NetHttpTest, CancelDuringASlowBodyReturnsAtOnceAndTheClientGoesOn) {
  Loopback server;
  std::atomic<bool> started{false};
  server.srv().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    // The handler writes "first", then blocks until released. Returning false afterwards ends the
    // response without a proper end, so only the cancel can finish the client's call.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      server.Hold();
      return false;
    });
  });
  server.srv().Get("/next", [](const httplib::Request&, httplib::Response& res) { res.set_content("next", "text/plain"); });
  server.Start();
  Client http;
  // started is set by the body callback, so the cancel comes only after a body byte arrived. This
  // tests cancelling in the middle of the body rather than before the head.
  Canceller canceller([&] { return started.load(); });
  Request req = GetReq(server.url("/slow-body"));
  req.header_timeout = std::chrono::milliseconds(0);  // only the cancel can end it
  std::string body;
  auto st = http.Send(canceller.ctx(), req, nullptr, [&](std::string_view data) -> core::Result<bool> {
    body.append(data);
    started = true;
    return true;
  });
  // The time is taken right after Send returns, so the latency spans from the cancel to the
  // return.
  auto latency = canceller.Latency(Clock::now());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().message();
  EXPECT_EQ(body, "first");
  // Woken by the cancel, not by a poll slice running out (those last seconds).
  EXPECT_LT(latency, std::chrono::seconds(2));
  ::testing::Test::RecordProperty("cancel_latency_us",
                                  std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
  // Releasing lets the held handler finish, so the server can answer /next and later shut down.
  server.Release();
  // The half-read connection is dropped, not handed to the next request.
  auto next = http.Do(core::Background(), GetReq(server.url("/next")));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->body, "next");
}

TEST(NetHttpTest, CancelWhileWaitingForTheFirstByte) {
  Loopback server;
  std::atomic<bool> arrived{false};
  // arrived is set inside the handler, so the cancel comes only once the request reached the
  // server and the client is waiting for the head.
  server.srv().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    server.Hold();
    res.set_content("late", "text/plain");
  });
  server.Start();
  Client http;
  Canceller canceller([&] { return arrived.load(); });
  Request req = GetReq(server.url("/silent"));
  req.header_timeout = std::chrono::milliseconds(0);
  auto reply = http.Do(canceller.ctx(), req);
  auto latency = canceller.Latency(Clock::now());
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().Is(core::ErrorKind::kCancelled));
  // A cancel gives the context's own text, with no method-and-URL prefix, unlike the transport
  // errors in the time-out test.
  EXPECT_EQ(reply.error().message(), "context canceled");
  EXPECT_LT(latency, std::chrono::seconds(2));
  ::testing::Test::RecordProperty("cancel_latency_us",
                                  std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
}

TEST(NetHttpTest, ABodyOverTheLimitIsCutWithoutReadingTheRest) {
  // The server never stops sending: only a client that stops reading at the limit returns.
  Loopback server;
  server.srv().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string block(4096, 'x');
      // sink.write fails once the client has closed the connection, which ends the loop.
      while (sink.write(block.data(), block.size())) {
      }
      return false;
    });
  });
  server.srv().Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("12345", "text/plain"); });
  server.Start();
  Client http;
  // The limit falls inside the third 4096-byte block: 8192 bytes from two blocks plus 1808 from
  // the third make 10000, and the rest is never read.
  auto cut = http.Do(core::Background(), GetReq(server.url("/endless")), 10000);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(cut->body, std::string(10000, 'x'));
  EXPECT_TRUE(cut->truncated);
  // A body of exactly the limit is whole.
  auto exact = http.Do(core::Background(), GetReq(server.url("/small")), 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body, "12345");
  EXPECT_FALSE(exact->truncated);
  auto shorter = http.Do(core::Background(), GetReq(server.url("/small")), 3);
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->body, "123");
  EXPECT_TRUE(shorter->truncated);
}

TEST(NetHttpTest, RedirectsAreFollowedOnlyWhenAskedAndCredentialsStayWithTheirHost) {
  Loopback other;
  other.srv().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("other auth=[" + req.get_header_value("Authorization") + "] cookie=[" +
                        req.get_header_value("Cookie") + "] x=[" + req.get_header_value("X-Trace") + "]",
                    "text/plain");
  });
  other.Start();
  Loopback server;
  server.srv().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
  server.srv().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("same auth=[" + req.get_header_value("Authorization") + "]", "text/plain");
  });
  // The redirect target differs from the first request in both host name and port, so credential
  // headers must not follow it.
  const std::string away = other.url("/echo", "localhost");
  server.srv().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
  server.Start();

  Client http;
  struct Case {
    std::string path;
    bool follow;
    int status;
    std::string body;
  };
  // Without follow, the 302 itself is the final response handed to on_head. With follow, on_head
  // sees only the last hop's 200: heads stays 1 in every case. Across hosts Authorization and
  // Cookie are dropped, while X-Trace goes on.
  const std::vector<Case> cases = {
      {"/here", false, 302, ""},
      {"/here", true, 200, "same auth=[Bearer k]"},
      {"/away", false, 302, ""},
      {"/away", true, 200, "other auth=[] cookie=[] x=[t]"},
  };
  for (const auto& c : cases) {
    Request req = GetReq(server.url(c.path));
    req.follow_redirects = c.follow;
    req.headers = {{"Authorization", "Bearer k"}, {"Cookie", "s=1"}, {"X-Trace", "t"}};
    int heads = 0;
    Response head;
    std::string body;
    auto st = http.Send(
        core::Background(), req,
        [&](const Response& h) {
          ++heads;
          head = h;
          return core::Ok();
        },
        [&](std::string_view data) -> core::Result<bool> {
          body.append(data);
          return true;
        });
    ASSERT_TRUE(st.ok()) << c.path << ": " << st.error().message();
    EXPECT_EQ(heads, 1) << c.path;
    EXPECT_EQ(head.status, c.status) << c.path << " follow=" << c.follow;
    if (c.status == 200) {
      EXPECT_EQ(body, c.body) << c.path;
      // A followed response has no Location header, which shows the head came from the final hop
      // and not the redirect.
      EXPECT_EQ(head.Header("Location"), "");
    } else {
      EXPECT_NE(head.Header("Location"), "") << c.path;
    }
  }
}

TEST(NetHttpTest, EightThreadsShareThePool) {
  Loopback server;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  server.srv().Get("/work", [&](const httplib::Request& req, httplib::Response& res) {
    int now = ++inside;
    int seen = most.load();
    // The compare-exchange loop raises most to the highest number of handlers seen running at
    // once. A failed exchange reloads seen, and the loop ends once seen is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The short sleep keeps requests overlapping, so the threads really compete for connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  server.Start();
  Client http;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Each request gets its own number, e.g. thread 3 in round 7 sends "307". A reply crossed
        // with another thread's request fails the body check and is not counted as good.
        std::string n = std::to_string(i * 100 + r);
        auto reply = http.Do(core::Background(), GetReq(server.url("/work?n=" + n)));
        if (reply.ok() && reply->head.status == 200 && reply->body == n) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
  // Connections are reused across threads: at most one per thread at a time.
  const std::vector<int> all = server.ports();
  std::set<int> ports(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  // Each thread has at most one request in flight, so at most eight connections exist, giving at
  // most eight distinct client ports among the 80 logged requests.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(http.ConnectionsOpened(), ports.size());
  // Once they are done, one thread's requests go over the kept connections.
  auto before = http.ConnectionsOpened();
  // The five requests run one after another, so each finds a kept connection and the opened count
  // stays the same.
  for (int r = 0; r < 5; ++r) ASSERT_TRUE(http.Do(core::Background(), GetReq(server.url("/work?n=1"))).ok());
  EXPECT_EQ(http.ConnectionsOpened(), before);
}

TEST(NetHttpTest, TimeOutsAndTransportErrorsNameTheirCause) {
  Loopback server;
  server.srv().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    server.Hold();
    res.set_content("late", "text/plain");
  });
  server.srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("a", 1);
      server.Hold();
      return false;
    });
  });
  server.Start();
  Client http;
  // The idle-timeout cause names the peer as host:port; it is built from the server's port.
  const std::string host_port = core::Sprintf("127.0.0.1:%d", server.port());
  struct Case {
    std::string path;
    std::chrono::milliseconds header, idle, total;
    Failure::Reason reason;
    std::string cause;
    bool after_head;
  };
  using ms = std::chrono::milliseconds;
  // /silent never sends a head, so after_head is false for both of its cases. /stall sends its
  // head and one byte before stalling, so both of its failures come after the head. The total
  // limit is printed as 300ms or 1s.
  const std::vector<Case> cases = {
      {"/silent", ms(200), ms(0), ms(0), Failure::Reason::kHeaderTimeout, "net/http: timeout awaiting response headers",
       false},
      {"/silent", ms(0), ms(0), ms(300), Failure::Reason::kTotalTimeout, "timed out after 300ms", false},
      {"/stall", ms(0), ms(200), ms(0), Failure::Reason::kIdleTimeout, "read tcp " + host_port + ": i/o timeout", true},
      {"/stall", ms(0), ms(0), ms(1000), Failure::Reason::kTotalTimeout, "timed out after 1s", true},
  };
  for (const auto& c : cases) {
    Request req = GetReq(server.url(c.path));
    req.header_timeout = c.header;
    req.idle_timeout = c.idle;
    req.total_timeout = c.total;
    auto reply = http.Do(core::Background(), req);
    ASSERT_FALSE(reply.ok()) << c.cause;
    // The full message is the method written as "Get", the quoted URL, then the cause.
    // Failure::cause holds the same text without that prefix.
    EXPECT_EQ(reply.error().message(), "Get \"" + req.url + "\": " + c.cause);
    const Failure* f = reply.error().Find<Failure>();
    ASSERT_NE(f, nullptr) << c.cause;
    EXPECT_EQ(f->reason, c.reason) << c.cause;
    EXPECT_EQ(f->cause, c.cause);
    EXPECT_EQ(f->after_head, c.after_head) << c.cause;
  }

  std::string gone_url;
  {
    // The server binds a port and closes it at the end of this block. The POST below then goes to
    // a port with no listener, and the connection is refused.
    Loopback gone;
    gone.Start();
    gone_url = gone.url("/v1/chat/completions");
  }
  Request post;
  post.method = "POST";
  post.url = gone_url;
  post.body = "{}";
  auto refused = http.Do(core::Background(), post);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("Post \"" + gone_url + "\": dial tcp 127.0.0.1:"));
  EXPECT_THAT(refused.error().message(), HasSubstr(": connect: connection refused"));

  // The client serves no ftp scheme, so the request fails before any connection, with kInvalid and
  // an "invalid URL: " cause.
  auto bad = http.Do(core::Background(), GetReq("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("Get \"ftp://127.0.0.1/x\": invalid URL: "));
  ASSERT_NE(bad.error().Find<Failure>(), nullptr);
  EXPECT_EQ(bad.error().Find<Failure>()->reason, Failure::Reason::kInvalid);
}

TEST(NetHttpTest, MethodsBodiesAndHeadersGoAsGiven) {
  Loopback server;
  // The echo reports the method, the body, and the Content-Type, Accept and Expect headers the
  // server received. The cases check that nothing beyond the given headers is added: Accept stays
  // empty when not given, and no Expect header is sent even for a 3000-byte PUT body.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " [" + req.body + "] type=[" + req.get_header_value("Content-Type") + "] accept=[" +
                        req.get_header_value("Accept") + "] expect=[" + req.get_header_value("Expect") + "]",
                    "text/plain");
  };
  server.srv().Post("/m", echo);
  server.srv().Delete("/m", echo);
  server.srv().Put("/m", echo);
  server.Start();
  Client http;
  struct Case {
    std::string method, body;
    HeaderList headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
       "POST [{\"a\":1}] type=[application/json] accept=[text/event-stream] expect=[]"},
      {"POST", "", {}, "POST [] type=[] accept=[] expect=[]"},
      {"DELETE", "", {{"Mcp-Session-Id", "s"}}, "DELETE [] type=[] accept=[] expect=[]"},
      {"PUT", std::string(3000, 'p'), {{"Content-Type", "text/plain"}},
       "PUT [" + std::string(3000, 'p') + "] type=[text/plain] accept=[] expect=[]"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.url("/m");
    req.body = c.body;
    req.headers = c.headers;
    auto reply = http.Do(core::Background(), req);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->body, c.want);
  }
}

TEST(NetHttpTest, CredentialHeadersAreMaskedForLogs) {
  HeaderList headers = {{"Authorization", "Bearer sk-secret"}, {"X-API-Key", "k1"},       {"Content-Type", "a/b"},
                        {"Cookie", "s=1"},                     {"X-Auth-Token", "t"},     {"proxy-authorization", "Basic zz"},
                        {"Accept", "text/event-stream"}};
  // A value that starts with a scheme word such as Bearer or Basic keeps that word, and only the
  // rest becomes ***; other credential values are masked whole. Names keep their case, and
  // X-Auth-Token is masked because it holds "token".
  EXPECT_EQ(HeadersForLog(headers),
            "Authorization: Bearer ***\nX-API-Key: ***\nContent-Type: a/b\nCookie: ***\nX-Auth-Token: ***\n"
            "proxy-authorization: Basic ***\nAccept: text/event-stream");
  // A session id is passed on but is not treated as a credential, so it would show in logs.
  EXPECT_FALSE(IsCredentialHeader("Mcp-Session-Id"));
}

}  // namespace
}  // namespace tavrune::net

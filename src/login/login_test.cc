// The browser login's callback server driven over loopback, with the fake gateway doing the
// code exchange.
#include "login/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/strings.h"
#include "net/http.h"
#include "testing/fake_gateway.h"

namespace tavrune::login {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// This is the upper bound on every wait for the login thread, its browser step or the result. A
// login that hangs then fails the test instead of stalling it.
constexpr auto kWait = std::chrono::seconds(30);

// One login running on a thread of its own; the sign-in URL it "opens" is caught.
class LoginRun {
 public:
  // The print and open callbacks run on the login's own thread. So they record into printed_ and
  // url_ under mu_, and open wakes WaitURL through cv_ instead of starting a browser. Returning Ok
  // tells the login the page was opened.
  LoginRun(const std::string& base, std::chrono::milliseconds timeout, std::function<void()> on_callback = nullptr) {
    cancel_ = core::WithCancel(core::Background());
    LoginOptions opts;
    opts.timeout = timeout;
    opts.print = [this](std::string_view s) {
      std::lock_guard lk(mu_);
      printed_ += s;
    };
    opts.open = [this](const std::string& url) {
      std::lock_guard lk(mu_);
      url_ = url;
      cv_.notify_all();
      return core::Ok();
    };
    opts.on_callback = std::move(on_callback);
    // The options are copied into the thread, but their callbacks still point at this object. The
    // destructor's wait is what keeps those pointers valid.
    result_ = std::async(std::launch::async, [ctx = cancel_.ctx, base, opts] { return RunBrowserLogin(ctx, base, opts); });
  }
  // Cancelling first ends a login that is still waiting for its callback, so the wait returns
  // promptly. valid() is false once Result() has taken the value, and then there is nothing to
  // wait for.
  ~LoginRun() {
    cancel_.cancel();
    if (result_.valid()) result_.wait();
  }

  // The sign-in URL once the login has opened it; the port and state are taken from it.
  std::string WaitURL() {
    std::unique_lock lk(mu_);
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in void functions. If
    // the URL never arrives or does not match, port_ stays 0 and state_ stays empty, and callers
    // check for that.
    EXPECT_TRUE(cv_.wait_for(lk, kWait, [&] { return !url_.empty(); })) << "the login never opened the browser";
    std::smatch m;
    // The URL must end in the port's digits and a 64-character lower-case hex state, which is the
    // hex form of a 32-byte HMAC-SHA256.
    if (std::regex_search(url_, m, std::regex(R"(\?port=(\d+)&state=([0-9a-f]{64})$)"))) {
      port_ = std::stoi(m[1]);
      state_ = m[2];
    }
    return url_;
  }
  int port() const { return port_; }
  const std::string& state() const { return state_; }

  // Sends a plain GET to the login's own listener. A transport failure is reported and an empty
  // Reply is returned, so the caller's status checks fail instead of dereferencing an error.
  net::Reply Callback(const std::string& query) {
    net::Request req;
    req.url = core::Sprintf("http://127.0.0.1:%d/callback%s", port_, query.c_str());
    auto reply = net::Client().Do(core::Background(), req);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? *reply : net::Reply{};
  }
  net::Reply GoodCallback(const std::string& code) { return Callback("?state=" + state_ + "&code=" + code); }

  // A zero wait polls the future without blocking.
  bool Finished() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // get() can be called only once on the future.
  core::Result<LoginResult> Result() {
    EXPECT_EQ(result_.wait_for(kWait), std::future_status::ready) << "the login did not end";
    return result_.get();
  }
  void Cancel() { cancel_.cancel(); }
  std::string Printed() {
    std::lock_guard lk(mu_);
    return printed_;
  }

 private:
  core::CancelCtx cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string url_;
  std::string printed_;
  int port_ = 0;
  std::string state_;
  std::future<core::Result<LoginResult>> result_;
};

// Each test gets its own fake gateway on a free port (port 0).
class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway_.Start(0).ok()); }
  void TearDown() override { gateway_.Stop(); }
  testing::FakeGateway gateway_;
};

TEST_F(BrowserLoginTest, BadCallbacksAreRefusedAndTheLoginWaitsForAGoodOne) {
  // The e-mail holds markup and an ampersand so the success page's escaping can be checked.
  gateway_.SetLogin("one-time-code", "new-account-key", "<b>kim</b>&co@example.com");
  // The base URL ends in a slash, yet the check below expects a single slash before "cli/login".
  LoginRun run(gateway_.url() + "/", std::chrono::minutes(5));
  const std::string url = run.WaitURL();
  EXPECT_TRUE(core::StartsWith(url, gateway_.url() + "/cli/login?port=")) << url;
  ASSERT_GT(run.port(), 0) << url;
  // The printed "5분" matches the five-minute time-out passed in.
  EXPECT_EQ(run.Printed(),
            "\nMarlox 로그인이 필요합니다. 브라우저에서 승인해주세요 (5분 내).\n취소하려면 Ctrl+C 를 누르세요.\n\n");

  // The bad queries are a well-formed wrong state, no state, a state one character short, no code,
  // and an empty code. Each must get a 400 and leave the login waiting. The zero exchange count
  // afterwards shows none of them reached the gateway.
  struct Bad {
    std::string query;
    std::string body;
  } bad[] = {
      {"?state=" + std::string(64, '0') + "&code=one-time-code", "state mismatch"},
      {"?code=one-time-code", "state mismatch"},
      {"?state=" + run.state().substr(0, 63) + "&code=one-time-code", "state mismatch"},
      {"?state=" + run.state(), "code missing"},
      {"?state=" + run.state() + "&code=", "code missing"},
  };
  for (const auto& b : bad) {
    auto reply = run.Callback(b.query);
    EXPECT_EQ(reply.head.status, 400) << b.query;
    EXPECT_EQ(reply.body, b.body) << b.query;
    EXPECT_FALSE(run.Finished()) << "a bad callback ended the login: " << b.query;
  }
  EXPECT_EQ(gateway_.CodeExchanges(), 0u);

  // The first valid callback ends the login. The browser gets the success page before Result() is
  // read.
  auto page = run.GoodCallback("one-time-code");
  EXPECT_EQ(page.head.status, 200);
  EXPECT_EQ(page.head.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Tavrune 로그인 완료</title>"));
  EXPECT_THAT(page.body, HasSubstr("로그인 완료!"));
  // The e-mail comes from the gateway: shown as text, never as markup.
  EXPECT_THAT(page.body, HasSubstr("<strong>&lt;b&gt;kim&lt;/b&gt;&amp;co@example.com</strong>님, 환영합니다 🎉"));
  EXPECT_THAT(page.body, Not(HasSubstr("<b>kim")));

  auto result = run.Result();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->APIKey, "new-account-key");
  // Only the page escapes the e-mail. The returned result keeps it exactly as the gateway sent it.
  EXPECT_EQ(result->Email, "<b>kim</b>&co@example.com");
  EXPECT_EQ(gateway_.CodeExchanges(), 1u);
  // The exchange sent the code as JSON.
  bool seen = false;
  // Scans every request the fake gateway recorded, so an exchange sent with the wrong method, type
  // or body is caught.
  for (const auto& r : gateway_.Requests()) {
    if (r.path != "/api/v1/auth/cli-token") continue;
    seen = true;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"code":"one-time-code"})");
  }
  EXPECT_TRUE(seen);
}

// In one case the gateway hands out an empty key. In the other the callback brings a code the
// gateway does not know, and the gateway answers 400. Either way the browser sees a generic 500
// and the login ends with the reason.
TEST_F(BrowserLoginTest, AFailedExchangeFailsTheLoginAndShows500) {
  struct Case {
    std::string name;
    std::string key;    // what the gateway's exchange hands out
    std::string code;   // what the callback brings (the gateway knows "the-code")
    std::string error;
  } cases[] = {
      {"empty key", "", "the-code", "cli-token 교환 실패: 서버가 api_key를 반환하지 않았습니다"},
      {"unknown code", "k", "not-the-code", "cli-token 교환 실패: 서버 응답 400"},
  };
  for (const auto& c : cases) {
    gateway_.SetLogin("the-code", c.key, "a@example.com");
    // Each case gets a fresh login, and it is destroyed (cancelled and waited on) at the end of
    // the iteration.
    LoginRun run(gateway_.url(), std::chrono::minutes(5));
    run.WaitURL();
    auto reply = run.GoodCallback(c.code);
    EXPECT_EQ(reply.head.status, 500) << c.name;
    EXPECT_EQ(reply.body, "토큰 교환 실패") << c.name;
    auto result = run.Result();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // Neither the code nor the state ever reaches an error text.
    EXPECT_THAT(result.error().message(), Not(HasSubstr(c.code)));
    EXPECT_THAT(result.error().message(), Not(HasSubstr(run.state())));
  }
}

TEST_F(BrowserLoginTest, TwoCallbacksAtOnceMakeOneExchangeAndOneOutcome) {
  gateway_.SetLogin("c0de", "the-key", "");
  // The exchange is held until both callbacks have reached the local server.
  std::mutex mu;
  std::condition_variable cv;
  int callbacks = 0;
  // The gate holds the gateway's exchange until on_callback has counted two arrivals, so the
  // second callback arrives while the first exchange is still in flight. The wait is bounded by
  // kWait so that a lost callback cannot hang the test.
  gateway_.SetExchangeGate([&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWait, [&] { return callbacks >= 2; });
  });
  // on_callback shares mu with the gate, so the count and the wake-up cannot race.
  LoginRun run(gateway_.url(), std::chrono::minutes(5), [&] {
    std::lock_guard lk(mu);
    ++callbacks;
    cv.notify_all();
  });
  run.WaitURL();
  auto first = std::async(std::launch::async, [&] { return run.GoodCallback("c0de"); });
  auto second = std::async(std::launch::async, [&] { return run.GoodCallback("c0de"); });
  // Both requests get the success page, though only one exchange is made.
  for (auto* f : {&first, &second}) {
    auto reply = f->get();
    EXPECT_EQ(reply.head.status, 200);
    // An empty e-mail greets the user by a generic name.
    EXPECT_THAT(reply.body, HasSubstr("<strong>사용자</strong>님, 환영합니다"));
  }
  auto result = run.Result();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->APIKey, "the-key");
  EXPECT_EQ(gateway_.CodeExchanges(), 1u);
  // Clearing the gate means the gateway is not left holding a function that refers to this test's
  // locals.
  gateway_.SetExchangeGate(nullptr);
}

TEST_F(BrowserLoginTest, TimeOutAndCancellationEndTheLoginAndCloseThePort) {
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    bool cancel;
    std::string error;
  } cases[] = {
      {"time-out", std::chrono::milliseconds(300), false, "로그인 시간이 초과되었습니다 (5분)"},
      {"cancelled", std::chrono::minutes(5), true, "로그인이 취소되었습니다"},
  };
  for (const auto& c : cases) {
    LoginRun run(gateway_.url(), c.timeout);
    run.WaitURL();
    ASSERT_GT(run.port(), 0);
    if (c.cancel) run.Cancel();
    auto result = run.Result();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // The callback port is closed once the login has returned.
    net::Request req;
    req.url = core::Sprintf("http://127.0.0.1:%d/callback", run.port());
    auto reply = net::Client().Do(core::Background(), req);
    ASSERT_FALSE(reply.ok()) << c.name << ": the port still answers";
    EXPECT_THAT(reply.error().message(), HasSubstr("connection refused")) << c.name;
  }
  EXPECT_EQ(gateway_.CodeExchanges(), 0u);
}

TEST_F(BrowserLoginTest, AnOpenerThatFailsLeavesTheURLToOpenByHand) {
  gateway_.SetLogin("c", "k", "e@example.com");
  auto cancel = core::WithCancel(core::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::string printed;
  LoginOptions opts;
  opts.print = [&](std::string_view s) {
    std::lock_guard lk(mu);
    printed += s;
    cv.notify_all();
  };
  // The opener fails just as a missing xdg-open would. The login must then print the address for
  // the user.
  opts.open = [](const std::string&) { return core::Error("start \"xdg-open\": executable file not found in PATH"); };
  auto result = std::async(std::launch::async, [&] { return RunBrowserLogin(cancel.ctx, gateway_.url(), opts); });
  std::string url;
  {
    std::unique_lock lk(mu);
    // Waits until the printed text holds the indented URL line. The regex then takes that URL from
    // the end of the output.
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return printed.find("  http") != std::string::npos; })) << printed;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("열어주세요:\n\n  (\\S+)\n\n$"))) << printed;
    url = m[1];
  }
  EXPECT_TRUE(core::StartsWith(url, gateway_.url() + "/cli/login?port=")) << url;
  // Following the printed address by hand signs in.
  net::Request req;
  req.url = url;
  req.follow_redirects = true;
  auto page = net::Client().Do(core::Background(), req);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_THAT(page->body, HasSubstr("e@example.com"));
  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->APIKey, "k");
}

// The replies are a non-object body, a non-string api_key, a missing api_key and a 503. Neither
// the reply ("secret-in-reply") nor the code ("secret-code") may appear in the error.
TEST(ExchangeCode, OddRepliesAreErrorsThatNeverQuoteTheReply) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, "api_key=secret-in-reply", "decode cli-token reply: not a JSON object"},
      {200, R"({"api_key": ["secret-in-reply"], "email": "e"})", "decode cli-token reply: api_key and email must be strings"},
      {200, R"({"email": "secret-in-reply"})", "서버가 api_key를 반환하지 않았습니다"},
      {503, R"({"api_key": "secret-in-reply"})", "서버 응답 503"},
  };
  for (const auto& c : cases) {
    httplib::Server srv;
    std::string seen_body;
    srv.Post("/api/v1/auth/cli-token", [&](const httplib::Request& req, httplib::Response& res) {
      seen_body = req.body;
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // A real server on a free loopback port, one per case.
    const int port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread t([&] { srv.listen_after_bind(); });
    // The base URL ends in "//", yet the exchange must still reach the handler, as the seen_body
    // check confirms.
    auto got = exchangeCode(core::Background(), core::Sprintf("http://127.0.0.1:%d//", port), "secret-code");
    while (!srv.is_running()) std::this_thread::yield();
    srv.stop();
    t.join();
    EXPECT_EQ(seen_body, R"({"code":"secret-code"})");
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().message(), c.error) << c.body;
    EXPECT_THAT(got.error().message(), Not(HasSubstr("secret")));
  }
}

// Two states for the same port differ because each uses a fresh random key. A one-character-short
// prefix must not compare equal.
TEST(LoginState, IsAFreshHexMacEveryTime) {
  auto a = MakeLoginState(40123);
  auto b = MakeLoginState(40123);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual(*a, *a));
  EXPECT_FALSE(ConstantTimeEqual(*a, *b));
  EXPECT_FALSE(ConstantTimeEqual(*a, a->substr(0, 63)));
}

// The inputs are a file path, a script URL, a Windows program path, a settings scheme, an empty
// string and an http URL with a newline in it. Each is refused as an invalid argument.
TEST(OpenBrowser, OpensWebAddressesOnly) {
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "C:\\Windows\\System32\\calc.exe",
                                "ms-settings:", "", "http://host/a\nb"}) {
    auto st = openBrowser(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error().kind(), core::ErrorKind::kInvalidArgument) << url;
  }
}

}  // namespace
}  // namespace tavrune::login

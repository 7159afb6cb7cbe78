/*
 * Tests Client against a fake gateway, or against a raw server that plays back prepared replies in
 * order, one per request. The tests cover exact request bytes and headers, stream parsing edge
 * cases, retry and fallback counts, Retry-After delays, cancellation timing, the connection check,
 * the constructors and GatewayRoot. Each ClientTest starts a FakeGateway that accepts kKey.
 * NewClient installs a fake clock and records every OnRetry call in retries_, so tests can compare
 * attempt numbers, delays and messages exactly.
 */
#include "llm/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/auth.h"
#include "llm/fake_clock.h"
#include "llm/test_server.h"
#include "platform/home.h"
#include "testing/fake_gateway.h"

namespace tavrune::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavrune::testing::FakeGateway;
using tavrune::testing::Reply;

// The key the FakeGateway accepts; a client built with any other key gets 401 from it.
constexpr char kKey[] = "sk-test";

// One user message; the expected bodies show "content" before "role" because that is how the JSON
// dumper orders the keys.
core::Json Messages(const std::string& text) { return core::Json::array({{{"role", "user"}, {"content", text}}}); }

// Stores the model under kModelKey; an empty name still goes out as "auto".
core::Ctx WithModel(const std::string& model) { return core::WithValue(core::Background(), kModelKey, model); }

Reply ErrorReply(int status, std::string body, std::string retry_after = "") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.retry_after = std::move(retry_after);
  return r;
}

Reply TextReply(std::vector<std::string> chunks, std::string model = "") {
  Reply r;
  r.chunks = std::move(chunks);
  r.model = std::move(model);
  return r;
}

struct RetryCall {
  int attempt;
  nanoseconds delay;
  std::string message;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start().ok()); }

  Client NewClient(const std::string& url) {
    Client c = Client::NewWithCreds(url, kKey);
    // The policy's second member returns zero for every input, which keeps computed retry delays
    // fixed for the Retry-After test.
    c.SetRetryPolicy(RetryPolicy{&clock_, [](nanoseconds) { return nanoseconds(0); }});
    // Every retry wait and every fallback notice is recorded, so a test can count both.
    c.OnRetry = [this](int attempt, nanoseconds delay, const core::Error& err) {
      retries_.push_back({attempt, delay, err.message()});
    };
    return c;
  }
  Client NewClient() { return NewClient(gw_.url()); }

  struct Collected {
    std::string text;
    StreamResult result;
  };
  Collected StreamText(Client& c, const core::Ctx& ctx, const std::string& prompt = "hi") {
    Collected out;
    out.result = c.Stream(ctx, Messages(prompt), [&](const std::string& piece) { out.text += piece; });
    return out;
  }

  // Reads "model" from a recorded request body.
  static std::string BodyModel(const tavrune::testing::RecordedRequest& r) {
    return core::GetString(core::ParseJson(r.body).value_or(core::Json()), "model");
  }

  FakeGateway gw_{kKey};
  FakeClock clock_;
  std::vector<RetryCall> retries_;
};

// Every header the client chose to send (the transport's Host and Content-Length aside).
std::map<std::string, std::string> SentHeaders(const tavrune::testing::RecordedRequest& r) {
  // Only the headers the client added are compared, so the transport's own headers are removed
  // from a copy.
  auto headers = r.headers;
  headers.erase("Host");
  headers.erase("Content-Length");
  return headers;
}

TEST_F(ClientTest, StreamSendsTheExactRequestAndCollectsUsage) {
  // The empty middle piece is not passed to onDelta, so the text is "Hello" from two pieces.
  Reply reply = TextReply({"Hel", "", "lo"}, "claude-sonnet-4-6");
  reply.usage = core::Json{{"prompt_tokens", 10}, {"completion_tokens", 5}};
  gw_.AddReply(reply);
  // The second reply names another model; the checks at the end show a stream without usage keeps
  // the earlier model and usage.
  gw_.AddReply(TextReply({"again"}, "other-model"));

  // Trailing slashes on the base URL must not appear in the request path.
  Client c = NewClient(gw_.url() + "//");
  auto got = StreamText(c, WithModel("code"));
  ASSERT_TRUE(got.result.ok()) << got.result.status.error().message();
  EXPECT_EQ(got.text, "Hello");
  EXPECT_EQ(got.result.pieces, 2);
  EXPECT_EQ(c.LastModel(), "claude-sonnet-4-6");
  // prompt_tokens and completion_tokens become the input and output counts.
  EXPECT_EQ(c.LastUsage(), (Usage{"claude-sonnet-4-6", 10, 5, 0, 0}));

  auto reqs = gw_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(SentHeaders(reqs[0]), (std::map<std::string, std::string>{
                                      {"Content-Type", "application/json"},
                                      {"Authorization", "Bearer sk-test"},
                                      {"Accept", "text/event-stream"},
                                      {"X-Stream-Usage-Delta", "true"},
                                  }));
  // The exact bytes, including key order, max_tokens and the include_usage stream option.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"code","messages":[{"content":"hi","role":"user"}],"max_tokens":16384,"stream":true,)"
            R"("stream_options":{"include_usage":true}})");

  // A later stream neither renames the model nor clears the usage when it reports none.
  auto again = StreamText(c, WithModel("code"));
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(c.LastModel(), "claude-sonnet-4-6");
  EXPECT_EQ(c.LastUsage().InputTokens, 10);
}

TEST_F(ClientTest, ChatSendsTheExactRequest) {
  Reply reply = TextReply({"whole ", "answer"}, "claude-haiku-4-5");
  // The reply carries both input_tokens 7 and prompt_tokens 10; the expected usage shows 7, so
  // input_tokens is the value used.
  reply.usage = core::Json{{"input_tokens", 7}, {"prompt_tokens", 10}, {"output_tokens", 2}};
  gw_.AddReply(reply);
  gw_.AddReply(TextReply({"second"}, ""));

  Client c = NewClient();
  auto text = c.Chat(core::Background(), Messages("summarise"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "whole answer");
  EXPECT_EQ(c.LastModel(), "claude-haiku-4-5");
  EXPECT_EQ(c.LastUsage(), (Usage{"claude-haiku-4-5", 7, 2, 0, 0}));

  auto reqs = gw_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(SentHeaders(reqs[0]), (std::map<std::string, std::string>{
                                      {"Content-Type", "application/json"},
                                      {"Authorization", "Bearer sk-test"},
                                  }));
  // Without a model in the context the body names "auto", and a whole-answer request sends no
  // stream headers.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"auto","messages":[{"content":"summarise","role":"user"}],"max_tokens":16384,"stream":false})");

  // A whole answer always replaces model and usage, even without a usage block.
  text = c.Chat(WithModel(""), Messages("more"));
  ASSERT_TRUE(text.ok());
  // The second reply names no model, and the expectation shows the fake gateway then reports
  // "fake-model".
  EXPECT_EQ(c.LastModel(), "fake-model");
  EXPECT_EQ(c.LastUsage(), (Usage{"fake-model", 0, 0, 0, 0}));
  EXPECT_EQ(BodyModel(gw_.ChatRequests()[1]), "auto");
}

TEST_F(ClientTest, StreamEventsReachTheCallbacks) {
  Reply reply = TextReply({"text"});
  // Per the expectations, an empty warming event becomes state "warming", a usage_delta with zero
  // tokens is not passed on, and an unnamed non-JSON event is ignored.
  reply.events = {
      {"warming", core::Json::object()},
      {"warming", core::Json{{"state", "starting"}, {"role", "main"}}},
      {"ready", core::Json{{"instance", "i-3"}}},
      {"usage_delta", core::Json{{"output_tokens_est", 0}, {"elapsed_s", 0.5}}},
      {"usage_delta", core::Json{{"output_tokens_est", 12}, {"elapsed_s", 1.5}}},
      {"", "not json"},
  };
  gw_.AddReply(reply);

  Client c = NewClient();
  std::vector<WarmingMeta> warmings;
  std::vector<std::pair<std::int64_t, double>> usage_deltas;
  c.OnWarming = [&](const WarmingMeta& m) { warmings.push_back(m); };
  std::string text;
  auto result = c.Stream(
      core::Background(), Messages("hi"), [&](const std::string& t) { text += t; },
      [&](std::int64_t n, double s) { usage_deltas.emplace_back(n, s); });
  ASSERT_TRUE(result.ok()) << result.status.error().message();
  EXPECT_EQ(text, "text");
  EXPECT_EQ(result.pieces, 1);
  EXPECT_THAT(warmings, ElementsAre(WarmingMeta{"warming", "", ""}, WarmingMeta{"starting", "main", ""},
                                    WarmingMeta{"ready", "", "i-3"}));
  EXPECT_THAT(usage_deltas, ElementsAre(std::pair<std::int64_t, double>{12, 1.5}));
}

TEST_F(ClientTest, StreamBodiesWithoutDone) {
  RawServer raw;
  // A stream that simply ends, a plain JSON answer, a "data:" line without its blank.
  raw.Add({200, "text/event-stream", "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"c", 0});
  // A plain JSON answer on a stream request contains no stream data line.
  raw.Add({200, "application/json", R"({"model":"m","choices":[{"message":{"content":"plain"}}]})", 0});
  // An HTML page served with status 200.
  raw.Add({200, "text/html", "<html>\n<body>gateway maintenance</body>\n</html>\n", 0});
  // A comment line, non-JSON data, a JSON array and a named event: none of these counts as stream
  // data.
  raw.Add({200, "text/event-stream", ": keep-alive\n\ndata: not json\ndata: [1,2]\nevent: warming\ndata: 5\n", 0});
  // The first "data:[DONE]" without a space does not end the stream, "data: [DONE]" with trailing
  // spaces and CR does, so "never" is not delivered.
  raw.Add({200, "text/event-stream",
           "data:[DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\ndata: [DONE]  \r\ndata: "
           "{\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n",
           0});
  Client c = NewClient(raw.url());
  auto ended = StreamText(c, core::Background());
  ASSERT_TRUE(ended.result.ok()) << ended.result.status.error().message();
  // The first body ends in a cut-off line; the piece before it still counts as an answer.
  EXPECT_EQ(ended.text, "a");
  // Bodies without a single data line of the stream's own are no answer (and not retried).
  for (const char* what : {"plain JSON", "HTML page", "noise"}) {
    // Each empty body fails on its single request, because the raw server is asked exactly five
    // times in all.
    auto empty = StreamText(c, core::Background());
    ASSERT_FALSE(empty.result.ok()) << what;
    EXPECT_EQ(empty.result.status.error().message(), kEmptyResponseText) << what;
    EXPECT_EQ(empty.result.pieces, 0);
  }
  auto done = StreamText(c, core::Background());
  ASSERT_TRUE(done.result.ok());
  EXPECT_EQ(done.text, "b");
  // One request per stream means none of the five was retried.
  EXPECT_EQ(raw.paths().size(), 5u);
}

TEST_F(ClientTest, StreamLineLimit) {
  // The chunk's JSON wrapper adds well under 200 bytes to the piece.
  const std::string fits(kMaxStreamLine - 200, 'a');
  // The payload alone is longer than the limit, so its data line fails before any piece is
  // emitted.
  const std::string too_long(kMaxStreamLine + 10, 'b');
  gw_.AddReply(TextReply({fits}));
  gw_.AddReply(TextReply({too_long}));
  gw_.AddReply(TextReply({"unused"}));

  Client c = NewClient();
  auto ok = StreamText(c, core::Background());
  ASSERT_TRUE(ok.result.ok()) << ok.result.status.error().message();
  EXPECT_EQ(ok.text.size(), fits.size());

  auto failed = StreamText(c, core::Background());
  ASSERT_FALSE(failed.result.ok());
  EXPECT_THAT(failed.result.status.error().message(), HasSubstr("line longer than"));
  EXPECT_EQ(failed.result.pieces, 0);
  // The over-long line fails the call without a retry, and the third reply is never requested.
  EXPECT_EQ(gw_.ChatRequests().size(), 2u);  // not retried
  EXPECT_TRUE(retries_.empty());
}

TEST_F(ClientTest, DroppedStreamAfterAPieceIsNotRetried) {
  Reply dropped = TextReply({"first", "second"});
  // The gateway drops the connection after sending one chunk.
  dropped.drop_after = 1;
  gw_.AddReply(dropped);
  gw_.AddReply(TextReply({"would repeat"}));

  Client c = NewClient();
  auto got = StreamText(c, WithModel("code"));
  ASSERT_FALSE(got.result.ok());
  // The drop is retried, but the new attempt refuses to run because a piece was already emitted.
  EXPECT_EQ(got.result.status.error().message(), "stream retry would double-emit: attempt aborted");
  EXPECT_EQ(got.result.pieces, 1);
  EXPECT_EQ(got.text, "first");
  // The read error was judged transient (one retry announced), the next attempt refused to run.
  ASSERT_EQ(retries_.size(), 1u);
  // The retry is announced before its attempt runs, which is why one retry is recorded but only
  // one request reaches the gateway.
  EXPECT_EQ(retries_[0].attempt, 1);
  EXPECT_THAT(retries_[0].message, HasSubstr("EOF"));
  EXPECT_EQ(gw_.ChatRequests().size(), 1u);
}

TEST_F(ClientTest, DroppedStreamBeforeAnyPieceIsRetried) {
  Reply dropped = TextReply({"lost"});
  // Dropped before any chunk, so nothing was emitted and a normal retry sends a second request.
  dropped.drop_after = 0;
  gw_.AddReply(dropped);
  gw_.AddReply(TextReply({"fine"}));
  Client c = NewClient();
  auto got = StreamText(c, core::Background());
  ASSERT_TRUE(got.result.ok()) << got.result.status.error().message();
  EXPECT_EQ(got.text, "fine");
  EXPECT_EQ(got.result.pieces, 1);
  EXPECT_EQ(gw_.ChatRequests().size(), 2u);
}

TEST_F(ClientTest, FallbackToGeneralOnce) {
  // The same script runs for both paths, with requests and recorded retries cleared between them.
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "Stream" : "Chat");
    gw_.ClearRequests();
    retries_.clear();
    // Five 502s use up all attempts for "code", and the sixth reply answers the fallback.
    for (int i = 0; i < 5; ++i) gw_.AddReply(ErrorReply(502, "bad gateway"));
    gw_.AddReply(TextReply({"from general"}));

    Client c = NewClient();
    std::string text;
    if (stream) {
      auto got = StreamText(c, WithModel("code"));
      ASSERT_TRUE(got.result.ok()) << got.result.status.error().message();
      text = got.text;
    } else {
      auto got = c.Chat(WithModel("code"), Messages("hi"));
      ASSERT_TRUE(got.ok()) << got.error().message();
      text = *got;
    }
    EXPECT_EQ(text, "from general");
    auto reqs = gw_.ChatRequests();
    ASSERT_EQ(reqs.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(BodyModel(reqs[i]), "code");
    EXPECT_EQ(BodyModel(reqs[5]), "general");
    ASSERT_EQ(retries_.size(), 5u);
    // Retries 1 to 4 come from withRetry for "code"; the fifth record is the fallback notice with
    // attempt 0 and no delay.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(retries_[i].attempt, i + 1);
    EXPECT_EQ(retries_[4].attempt, 0);
    EXPECT_EQ(retries_[4].delay, nanoseconds(0));
    EXPECT_EQ(retries_[4].message,
              "code 브랜치를 쓸 수 없어 general 로 한 번 더 시도합니다: LLM API transient error 502: bad gateway");
  }
}

TEST_F(ClientTest, NoFallbackForAutoOrGeneralOrClientErrors) {
  struct Case {
    std::string model;
    int status;
    std::size_t requests;
  };
  // Empty, "auto" and "general" never fall back; 400 and 501 are not transient and get one
  // request; 429 is transient but below 500, so it is retried five times without fallback.
  const Case cases[] = {{"", 503, 5}, {"auto", 503, 5}, {"general", 500, 5}, {"code", 400, 1}, {"code", 501, 1},
                        {"code", 429, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.model + " " + std::to_string(tc.status));
    // Leftover queued replies from the previous case are dropped.
    gw_.SetScript({});
    gw_.ClearRequests();
    retries_.clear();
    for (int i = 0; i < 6; ++i) gw_.AddReply(ErrorReply(tc.status, "{\"error\":\"no\"}"));
    Client c = NewClient();
    auto got = StreamText(c, WithModel(tc.model));
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(gw_.ChatRequests().size(), tc.requests);
    const char* fmt = IsTransientStatus(tc.status) ? "LLM API transient error %d: %s" : "LLM API error %d: %s";
    EXPECT_EQ(got.result.status.error().message(), core::Sprintf(fmt, tc.status, "{\"error\":\"no\"}"));
    // Attempt 0 would mean a fallback notice was sent.
    for (const auto& r : retries_) EXPECT_NE(r.attempt, 0);
  }
  // A 501 message is classified as "unknown".
  EXPECT_EQ(ClassifyError(core::Error("LLM API error 501: x")), "unknown");
}

TEST_F(ClientTest, RetryAfterIsHonouredAndCapped) {
  // A Retry-After of 120 s is capped; the expected first delay is 30 s.
  gw_.AddReply(ErrorReply(429, "slow down", "120"));
  // 20 s after the fake clock's now, as an HTTP date.
  gw_.AddReply(ErrorReply(503, "busy", "Tue, 14 Nov 2023 22:13:40 GMT"));
  // A Retry-After of "0" gives no wait request, so the delay is computed.
  gw_.AddReply(ErrorReply(503, "busy", "0"));
  gw_.AddReply(TextReply({"ok"}));
  // The fake clock starts at a fixed instant; the second reply's date header is 20 s after it,
  // giving the expected 20 s delay.
  ASSERT_EQ(clock_.Now().time_since_epoch(), seconds(1'700'000'000));  // Tue, 14 Nov 2023 22:13:20 GMT

  Client c = NewClient();
  auto got = c.Chat(core::Background(), Messages("hi"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(retries_.size(), 3u);
  EXPECT_EQ(retries_[0].attempt, 1);
  EXPECT_EQ(retries_[0].delay, seconds(30));
  EXPECT_EQ(retries_[1].delay, seconds(20));
  EXPECT_EQ(retries_[2].delay, seconds(2));  // no wish: computed, jitter 0 (third retry: 2-4 s)
  // The fake clock records the same waits instead of sleeping.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(30), seconds(20), seconds(2)}));
}

TEST_F(ClientTest, ChatReplyDecoding) {
  RawServer raw;
  // An empty choices array makes the client read the top-level "content".
  raw.Add({200, "application/json", R"({"model":"m","choices":[],"content":"ok"})", 0});
  // Text after the JSON object is ignored.
  raw.Add({200, "application/json", R"({"model":"m","choices":[{"message":{"content":"first"}}]} trailing)", 0});
  // Not JSON, so the call fails with a decode error and is not retried; the fourth reply is never
  // requested.
  raw.Add({200, "text/plain", "hello, not json", 0});
  raw.Add({200, "application/json", "{\"model\":\"never\"}", 0});
  Client c = NewClient(raw.url());
  auto content = c.Chat(core::Background(), Messages("hi"));
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, "ok");
  auto first = c.Chat(core::Background(), Messages("hi"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "first");

  auto bad = c.Chat(core::Background(), Messages("hi"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("LLM response decode: "));
  EXPECT_EQ(raw.paths().size(), 3u);  // not retried
  EXPECT_TRUE(retries_.empty());
}

TEST_F(ClientTest, TransportFailures) {
  std::string url;
  {
    // The server is destroyed at the end of this block, leaving a URL on which connections are
    // refused.
    RawServer gone;
    url = gone.url();
  }
  Client c = NewClient(url);
  auto chat = c.Chat(core::Background(), Messages("hi"));
  ASSERT_FALSE(chat.ok());
  EXPECT_THAT(chat.error().message(), StartsWith("LLM request failed: Post \"" + url + "/v1/chat/completions\": dial tcp "));
  EXPECT_THAT(chat.error().message(), HasSubstr("connection refused"));
  // Connection failures are retried: five attempts in all give four recorded retries.
  EXPECT_EQ(retries_.size(), 4u);  // five attempts in all

  retries_.clear();
  auto stream = StreamText(c, WithModel("code"));
  ASSERT_FALSE(stream.result.ok());
  EXPECT_THAT(stream.result.status.error().message(), StartsWith("LLM stream request failed: Post "));
  EXPECT_EQ(ClassifyError(stream.result.status), "network");
  // A network failure carries no server status, so no fallback notice follows the four retries.
  EXPECT_EQ(retries_.size(), 4u);  // and no fallback: not a server status

  // An object in place of an array fails before any request is sent.
  auto bad = c.Chat(core::Background(), core::Json{{"role", "user"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::kInvalidArgument);
}

TEST_F(ClientTest, CancelMidStreamReturnsPromptly) {
  Reply reply = TextReply({"late"});
  // The gateway sends "early" at once, then waits 20 s before sending "late".
  reply.events = {{"", core::Json{{"choices", {{{"delta", {{"content", "early"}}}}}}}}};
  reply.delay_ms = 20000;
  gw_.AddReply(reply);

  Client c = NewClient();
  auto cc = core::WithCancel(core::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool got_piece = false;
  std::atomic<std::int64_t> cancelled_at{0};
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    // The wait gives up after 20 s, so the test cannot hang if no piece arrives.
    if (!cv.wait_for(lock, seconds(20), [&] { return got_piece; })) return;
    lock.unlock();
    // The thread cancels 300 ms after the first piece, while the gateway is still delaying.
    std::this_thread::sleep_for(milliseconds(300));
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cc.cancel();
  });
  std::string text;
  // onDelta runs on the calling thread and wakes the canceller.
  auto result = c.Stream(cc.ctx, Messages("hi"), [&](const std::string& t) {
    text += t;
    std::lock_guard lock(mu);
    got_piece = true;
    cv.notify_all();
  });
  auto returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.status.error().Is(core::ErrorKind::kCancelled));
  EXPECT_EQ(ClassifyError(result.status), "canceled");
  EXPECT_EQ(text, "early");
  EXPECT_EQ(result.pieces, 1);
  ASSERT_NE(cancelled_at.load(), 0);
  // The stream must return within 500 ms of the cancel rather than waiting out the gateway's
  // delay.
  EXPECT_LT(nanoseconds(returned_at - cancelled_at.load()), milliseconds(500));
}

TEST_F(ClientTest, CheckConnection) {
  // With the right key, both probes succeed.
  EXPECT_TRUE(NewClient().CheckConnection().ok());

  // A wrong key gets 401 from the models probe.
  Client wrong = Client::NewWithCreds(gw_.url(), "sk-wrong");
  auto st = wrong.CheckConnection();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().SameAs(ErrUnauthorized()));
  EXPECT_EQ(st.error().message(), "unauthorized: API 키가 유효하지 않습니다");
  EXPECT_EQ(ClassifyError(st), "unauthorized");

  auto reqs = gw_.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/server/info");
  // Only the models probe carries the key.
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].path, "/v1/models");
  EXPECT_EQ(reqs[1].headers.at("Authorization"), "Bearer sk-test");

  RawServer raw;
  // A 500 on the info probe is ignored; only the models status is judged.
  raw.Add({500, "text/plain", "info may fail", 0});
  raw.Add({410, "text/plain", "gone", 0});
  raw.Add({200, "text/plain", "", 0});
  raw.Add({503, "text/plain", "", 0});
  // The trailing slash is removed, so the error text shows raw.url() unchanged.
  Client moved = Client::NewWithCreds(raw.url() + "/", kKey);
  st = moved.CheckConnection();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            raw.url() + " 은(는) 더 이상 모델 API를 제공하지 않습니다 (HTTP 410).\ntvr auth 로 API URL을 " +
                config::kDefaultGatewayURL + " 으로 바꾸거나, ~/.tavrune/secrets/auth.json 을 확인하세요");
  // The second check uses the next two replies: info answers 200, and models answers 503, which is
  // a server error.
  st = moved.CheckConnection();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "서버 오류 (HTTP 503)");

  std::string url;
  {
    RawServer gone;
    url = gone.url();
  }
  // A refused connection on the first probe fails with its own prefix and is classified as
  // "network".
  st = Client::NewWithCreds(url, kKey).CheckConnection();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("서버에 연결할 수 없습니다: Get \"" + url + "/server/info\": "));
  EXPECT_EQ(ClassifyError(st), "network");
}

TEST_F(ClientTest, ConstructorsPickCredentials) {
  gw_.AddReply(TextReply({"via context"}));
  // Context credentials with a key win, and their URL is normalised like any other.
  core::Ctx ctx = core::WithValue(core::Background(), kCredentialsKey, Credentials{gw_.url() + "/", kKey});
  Client from_ctx = Client::NewFromContext(ctx);
  EXPECT_EQ(from_ctx.APIURL(), gw_.url());
  auto got = from_ctx.Chat(ctx, Messages("hi"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "via context");

  // Without a key in the context: the configured provider, here from a temporary home.
#ifdef _WIN32
  const std::string home_var = "USERPROFILE";
#else
  // The temporary home replaces the user's home directory, so configuration is not read from the
  // real home directory.
  const std::string home_var = "HOME";
#endif
  auto home = std::filesystem::temp_directory_path() /
              ("tvr-llm-home-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(home);
  const std::optional<std::string> saved_home = platform::GetEnv(home_var);
  ASSERT_TRUE(platform::SetEnv(home_var, home.string()).ok());
  ASSERT_TRUE(platform::SetEnv("MARLOX_API_KEY", "sk-env").ok());
  // The empty key in the context makes NewFromContext ignore these credentials, including the URL.
  Client configured = Client::NewFromContext(
      core::WithValue(core::Background(), kCredentialsKey, Credentials{"http://ignored", ""}));
  (void)platform::UnsetEnv("MARLOX_API_KEY");
  // The environment is restored before the checks, so a failing expectation cannot leave the
  // override in place.
  if (saved_home) (void)platform::SetEnv(home_var, *saved_home);
  std::filesystem::remove_all(home);
  EXPECT_EQ(configured.APIKey(), "sk-env");
  // The key comes from the provider key variable set above, and the URL is the default gateway.
  EXPECT_EQ(configured.APIURL(), config::kDefaultGatewayURL);
}

// Each provider's built-in base URL, and the forms users store, join the request paths once.
TEST(GatewayRootTest, BaseURLsJoinThePathsOnce) {
  // The built-in base URLs, a trailing slash, a trailing "/v1" at the root or under a path, and
  // two suffixes that only look like "/v1".
  const std::pair<std::string, std::string> cases[] = {
      {config::kDefaultGatewayURL, "https://api.marlox.ai"},
      {config::kDefaultOpenAIURL, "https://api.openai.com"},
      {config::kDefaultAnthropicURL, "https://api.anthropic.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080"},
      {"http://h/proxy/v1", "http://h/proxy"},
      {"http://h/v10", "http://h/v10"},
      {"http://h/api/v1x", "http://h/api/v1x"},
  };
  for (const auto& [base, root] : cases) {
    EXPECT_EQ(GatewayRoot(base), root) << base;
    // Joining a path onto the client's normalised URL must produce exactly one "/v1".
    EXPECT_EQ(Client::NewWithCreds(base, "k").APIURL() + "/v1/chat/completions", root + "/v1/chat/completions");
  }
}

}  // namespace
}  // namespace tavrune::llm

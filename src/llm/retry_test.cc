/*
 * Checks the retry helpers from llm/retry.h: Retry-After parsing, how HTTP responses become
 * transient or permanent errors, the back-off that shouldRetry and BackoffDelay choose, the
 * withRetry loop, and ClassifyError's category names. A FakeClock fixes the current instant and
 * records sleeps, so delays can be compared exactly. FixedJitter pins the random part of the
 * back-off to the bottom or the top of its window.
 */
#include "llm/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/strings.h"
#include "llm/fake_clock.h"

namespace tavrune::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The reference instant for every date case below; each date case expects its distance from this
// instant, or zero when it is not later.
const auto kNow = std::chrono::system_clock::time_point(seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT

// The jitter is asked for an amount up to `max`; this returns all of it or none, so a delay lands
// exactly on the top or the bottom of its window.
JitterFunc FixedJitter(bool upper) {
  return [upper](nanoseconds max) { return upper ? max : nanoseconds(0); };
}

TEST(RetryAfterTest, SecondsAndDates) {
  struct Case {
    const char* value;
    nanoseconds want;
  };
  // A wait comes only from a plain non-negative count of whole seconds (surrounding spaces
  // allowed) or from a future GMT date in one of the three date formats. Zero, negative,
  // fractional, non-numeric, empty and overflowing values give zero, as do present, past, non-GMT
  // and impossible dates.
  const Case cases[] = {
      {"120", seconds(120)},
      {" 5 ", seconds(5)},
      {"0", nanoseconds(0)},
      {"-3", nanoseconds(0)},
      {"1.5", nanoseconds(0)},
      {"soon", nanoseconds(0)},
      {"", nanoseconds(0)},
      {"99999999999999999999999", nanoseconds(0)},
      {"Sun, 06 Nov 1994 08:50:17 GMT", seconds(40)},      // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:47 GMT", seconds(10)},     // RFC 850
      {"Sun Nov  6 08:50:37 1994", seconds(60)},           // asctime
      {"Sun, 06 Nov 1994 08:49:37 GMT", nanoseconds(0)},   // now
      {"Sat, 05 Nov 1994 08:49:37 GMT", nanoseconds(0)},   // past
      {"Sun, 06 Nov 1994 08:50:17 PST", nanoseconds(0)},   // not GMT
      {"Sun, 31 Feb 1994 99:00:00 GMT", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    // The header value is streamed along so a failing case names itself.
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << c.value;
  }
}

// A 2xx response yields no error; the statuses below split into transient ones, which carry the
// server's wait, and permanent ones, which carry only the message.
TEST(ClassifyResponseTest, TransientAndPermanentStatuses) {
  FakeClock clock(kNow);
  HttpResponse ok{200, {}};
  EXPECT_FALSE(classifyResponse(ok, "whatever", clock));

  for (int status : {408, 425, 429, 500, 502, 503, 504, 529}) {
    // A lower-case "retry-after" header of 7 must reach the transient error as seven seconds.
    HttpResponse resp{status, {{"retry-after", "7"}}};
    auto err = classifyResponse(resp, "busy", clock);
    ASSERT_TRUE(err);
    const auto* t = err->Find<transientStatusError>();
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->StatusCode, status);
    EXPECT_EQ(t->RetryAfter, seconds(7));
    EXPECT_EQ(err->message(), core::Sprintf("LLM API transient error %d: busy", status));
  }
  // 501 and 505 are 5xx codes too, yet they end up as plain errors with no transient part.
  for (int status : {400, 401, 404, 501, 505}) {
    auto err = classifyResponse(HttpResponse{status, {}}, "nope", clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Find<transientStatusError>(), nullptr) << status;
    EXPECT_EQ(err->message(), core::Sprintf("LLM API error %d: nope", status));
  }

  // An 800-byte body is cut to its first 500 bytes in the transient error, and with no retry-after
  // header the wait stays zero.
  std::string long_body(800, 'x');
  auto err = classifyResponse(HttpResponse{503, {}}, long_body, clock);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Find<transientStatusError>()->Body.size(), 500u);
  EXPECT_EQ(err->Find<transientStatusError>()->RetryAfter, nanoseconds(0));
}

// Worked number: attempt 2 has a base of 1 s x 4 = 4 s, so the delay lies between 2 s (no jitter)
// and 4 s (full jitter).
TEST(ShouldRetryTest, DelaysAndLimits) {
  // Computed back-off: half of 1 s x 2^n plus up to the other half.
  const nanoseconds lower[] = {milliseconds(500), seconds(1), seconds(2), seconds(4)};
  for (int n = 0; n < 4; ++n) {
    auto err = NewTransientStatusError(503, "", nanoseconds(0));
    EXPECT_EQ(shouldRetry(err, n, FixedJitter(false)), lower[n]) << n;
    EXPECT_EQ(shouldRetry(err, n, FixedJitter(true)), 2 * lower[n]) << n;
  }
  // Attempt 4 is the fifth and last, so no retry is offered after it.
  EXPECT_FALSE(shouldRetry(NewTransientStatusError(503, "", nanoseconds(0)), 4));
  // The real jitter stays inside its window.
  for (int i = 0; i < 200; ++i) {
    auto d = BackoffDelay(2);
    ASSERT_GE(d, seconds(2));
    ASSERT_LE(d, seconds(4));
  }
  // Attempt 10 at full jitter would be 1024 s; the cap holds it to 30 s.
  EXPECT_EQ(BackoffDelay(10, FixedJitter(true)), seconds(30));

  // The server's wish wins, capped at 30 s; also when the status error is wrapped.
  EXPECT_EQ(shouldRetry(NewTransientStatusError(429, "", seconds(120)), 0), seconds(30));
  // The transient error is still found under a wrapping message, and a server wait of 3 s is used
  // as is.
  EXPECT_EQ(shouldRetry(core::Wrap("ctx", NewTransientStatusError(429, "", seconds(3))), 1), seconds(3));

  // A reset connection is retried with the computed back-off, here the bottom of attempt 0's
  // window.
  EXPECT_EQ(shouldRetry(core::Error("read tcp 1.2.3.4:443: connection reset by peer"), 0, FixedJitter(false)),
            milliseconds(500));
  // End of input and an expired deadline are retried; cancellation, a permanent API error and the
  // double-emit guard are not.
  EXPECT_TRUE(shouldRetry(core::Error("x", core::ErrorKind::kEndOfInput), 0));
  EXPECT_TRUE(shouldRetry(core::DeadlineError(), 0));
  EXPECT_FALSE(shouldRetry(core::Wrap("LLM stream request failed", core::CancelledError()), 0));
  EXPECT_FALSE(shouldRetry(core::Error("LLM API error 400: bad"), 0));
  EXPECT_FALSE(shouldRetry(core::Error("stream retry would double-emit: attempt aborted"), 0));
}

// Records what withRetry tells its on-retry callback, and how many times the operation ran.
struct RetryRun {
  std::vector<int> attempts_told;
  std::vector<nanoseconds> delays_told;
  int calls = 0;
};

// Five calls in all: the callback hears attempts 1 to 4 with the bottom delays, and the clock
// slept exactly those delays, so withRetry waits through the policy's clock.
TEST(WithRetryTest, FiveAttemptsThenTheLastFailure) {
  FakeClock clock;
  RetryRun run;
  auto st = withRetry(
      core::Background(),
      [&](int attempt, nanoseconds delay, const core::Error&) {
        run.attempts_told.push_back(attempt);
        run.delays_told.push_back(delay);
      },
      [&]() -> core::Status { return NewTransientStatusError(503, core::Sprintf("try %d", ++run.calls), nanoseconds(0)); },
      RetryPolicy{&clock, FixedJitter(false)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "LLM API transient error 503: try 5");
  EXPECT_EQ(run.calls, 5);
  EXPECT_THAT(run.attempts_told, ::testing::ElementsAre(1, 2, 3, 4));
  std::vector<nanoseconds> want = {milliseconds(500), seconds(1), seconds(2), seconds(4)};
  EXPECT_EQ(run.delays_told, want);
  EXPECT_EQ(clock.Sleeps(), want);
}

// Two end-of-input failures are retried and the third call succeeds; a null callback is accepted.
TEST(WithRetryTest, StopsOnSuccessAndOnPermanentFailure) {
  FakeClock clock;
  int calls = 0;
  auto st = withRetry(
      core::Background(), nullptr,
      [&]() -> core::Status {
        if (++calls < 3) return core::Error("unexpected EOF", core::ErrorKind::kEndOfInput);
        return core::Ok();
      },
      RetryPolicy{&clock, FixedJitter(false)});
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 3);

  calls = 0;
  // A permanent 400 error stops after the first call and is returned as is.
  st = withRetry(
      core::Background(), nullptr,
      [&]() -> core::Status {
        ++calls;
        return core::Error("LLM API error 400: bad request");
      },
      RetryPolicy{&clock, nullptr});
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(st.error().message(), HasSubstr("400"));
}

// The real clock and no policy: the callback cancels the context before the 30 s wait, so the run
// must end well within that time with a cancellation.
TEST(WithRetryTest, CancelDuringWaitEndsAtOnce) {
  auto cc = core::WithCancel(core::Background());
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // The real clock: the wait of 30 s must be cut short by the cancellation.
  auto st = withRetry(
      cc.ctx, [&](int, nanoseconds, const core::Error&) { cc.cancel(); },
      [&]() -> core::Status {
        ++calls;
        return NewTransientStatusError(429, "", seconds(30));
      });
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled));
  // The cancellation still classifies as "canceled" after passing through withRetry.
  EXPECT_EQ(ClassifyError(st), "canceled");
}

// Typed errors decide first (cancellation, the unauthorized sentinel, deadline, transient status
// codes); other errors are sorted by the words in their message.
TEST(ClassifyErrorTest, Categories) {
  struct Case {
    core::Error err;
    const char* want;
  };
  // A bare transient 408 is "unknown", while a 425 whose body mentions a reset counts as
  // "network"; an end-of-input error is "network" too.
  const Case cases[] = {
      {core::CancelledError(), "canceled"},
      {core::Wrap("LLM request failed", core::CancelledError()), "canceled"},
      {ErrUnauthorized(), "unauthorized"},
      {core::Wrap("check", ErrUnauthorized()), "unauthorized"},
      {core::DeadlineError(), "timeout"},
      {core::Error("Post \"x\": dial tcp 10.0.0.1:443: i/o timeout"), "timeout"},
      {core::Error("Post \"x\": net/http: timeout awaiting response headers"), "timeout"},
      {core::Error("Client.Timeout exceeded while awaiting headers"), "timeout"},
      {NewTransientStatusError(429, "", nanoseconds(0)), "rate_limit"},
      {NewTransientStatusError(503, "", nanoseconds(0)), "overloaded"},
      {NewTransientStatusError(529, "", nanoseconds(0)), "overloaded"},
      {NewTransientStatusError(500, "", nanoseconds(0)), "server_error"},
      {NewTransientStatusError(504, "", nanoseconds(0)), "server_error"},
      {NewTransientStatusError(408, "", nanoseconds(0)), "unknown"},
      {NewTransientStatusError(425, "connection reset", nanoseconds(0)), "network"},
      {core::Error("LLM API error 401: no"), "unauthorized"},
      {core::Error("upstream said Unauthorized"), "unauthorized"},
      {core::Error("LLM API error 429: slow down"), "rate_limit"},
      {core::Error("LLM API error 501: not implemented"), "unknown"},
      {core::Error("LLM API error 400: bad"), "unknown"},
      {core::Error("Post \"x\": dial tcp 127.0.0.1:1: connect: connection refused"), "network"},
      {core::Error("Post \"x\": dial tcp: lookup nowhere: no such host"), "network"},
      {core::Error("dial tcp 10.0.0.1:443: connect: network is unreachable"), "network"},
      {core::Error("unexpected EOF", core::ErrorKind::kEndOfInput), "network"},
      {core::Error("서버에 연결할 수 없습니다: x"), "network"},
      {core::Error("something else"), "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyError(c.err), c.want) << c.err.message();
  }
  // A success has no category and yields "unknown".
  EXPECT_EQ(ClassifyError(core::Ok()), "unknown");
  // A look-alike of the unauthorized error is not the unauthorized error.
  EXPECT_FALSE(core::Error("unauthorized: API 키가 유효하지 않습니다").SameAs(ErrUnauthorized()));
}

}  // namespace
}  // namespace tavrune::llm

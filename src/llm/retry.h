// Retry and error classification of gateway calls: which failures get another attempt,
// how long to wait before it, and the short category a failure is shown under.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "llm/http_client.h"

namespace tavrune::llm {

inline constexpr int kMaxAttempts = 5;
inline constexpr std::chrono::nanoseconds kRetryBaseDelay = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kRetryMaxDelay = std::chrono::seconds(30);
// How much of an error reply's body is kept in the error.
inline constexpr std::size_t kErrorBodyLimit = 500;

// An HTTP status worth retrying; found on an error with err.Find<transientStatusError>().
struct transientStatusError : core::ErrorDetail {
  int StatusCode = 0;
  std::string Body;                          // at most the first 500 bytes of the reply body
  std::chrono::nanoseconds RetryAfter{0};    // 0 when the server gave none
};

// "LLM API transient error %d: %s" carrying a transientStatusError detail.
core::Error NewTransientStatusError(int status, std::string body, std::chrono::nanoseconds retry_after);

// The one unauthorized error ("unauthorized: API 키가 유효하지 않습니다"), recognised by
// identity: err.SameAs(ErrUnauthorized()).
const core::Error& ErrUnauthorized();

bool IsTransientStatus(int status);

// The server's wait from a Retry-After value: whole seconds, or an HTTP date (IMF-fixdate,
// RFC 850 or asctime form) in the future. 0 for anything else.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// Nothing for a status below 400; a transientStatusError for the transient statuses;
// otherwise "LLM API error %d: %s". `body` is the start of the reply body (cut to 500 bytes).
std::optional<core::Error> classifyResponse(const HttpResponse& resp, std::string_view body,
                                            core::Clock& clock = core::SystemClock());

bool isTransientNetworkError(const core::Error& err);

// A uniformly random duration in [0, max], both ends included.
using JitterFunc = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds max)>;
// The process-wide jitter source (safe for concurrent use).
std::chrono::nanoseconds DefaultJitter(std::chrono::nanoseconds max);

// Exponential back-off for retry number n (0 for the first retry), capped, with jitter
// over its upper half.
std::chrono::nanoseconds BackoffDelay(int n, const JitterFunc& jitter = nullptr);

// The wait before retrying after failure `err`, n being the retries so far; nothing when
// the failure is not worth another attempt or the attempts are used up.
std::optional<std::chrono::nanoseconds> shouldRetry(const core::Error& err, int n,
                                                    const JitterFunc& jitter = nullptr);

using RetryFunc = std::function<void(int attempt, std::chrono::nanoseconds delay, const core::Error& err)>;

// Where waits come from; tests inject a clock that does not sleep and a fixed jitter.
struct RetryPolicy {
  core::Clock* clock = nullptr;  // null: the system clock
  JitterFunc jitter;             // null: DefaultJitter
};

// Runs `attempt` up to five times while the failure is transient, waiting between
// attempts (ended early by the context). The last failure is returned unchanged.
core::Status withRetry(const core::Ctx& ctx, const RetryFunc& onRetry, const std::function<core::Status()>& attempt,
                       const RetryPolicy& policy = {});

// "unknown", "canceled", "unauthorized", "timeout", "rate_limit", "overloaded",
// "server_error" or "network".
std::string ClassifyError(const core::Error& err);
// "unknown" for success.
std::string ClassifyError(const core::Status& status);

}  // namespace tavrune::llm

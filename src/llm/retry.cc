/*
 * Decides which failed gateway calls get another attempt and how long to wait first, then runs
 * that loop. classifyResponse turns a reply with status 400 or above into an error, and attaches a
 * transientStatusError holding the parsed Retry-After for the retryable statuses. shouldRetry
 * reads that detail or matches network error text, and returns either the server's wait capped at
 * 30 s or a jittered exponential back-off. withRetry calls the attempt, consults shouldRetry,
 * reports through onRetry and sleeps on the policy's clock. It stops on success, on a final
 * failure or when the context ends. ClassifyError maps any failure to a short label by kind,
 * identity, status code and message text.
 */
#include "llm/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "core/strings.h"

namespace tavrune::llm {

namespace {

// An empty detail type, attached only to the error that ErrUnauthorized returns.
struct UnauthorizedTag : core::ErrorDetail {};

// Filled piece by piece by the parsers; month becomes 1-based only when a parser succeeds.
struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};

// A small cursor over the date text; every Take* fails on anything unexpected.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Writes out only after all n characters are digits, and consumes nothing on failure.
  bool Digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // Day of month padded with a blank (" 6") or two digits ("16").
  bool SpaceDay(int& out) {
    if (Lit(" ")) return Digits(1, out);
    return Digits(2, out);
  }
  template <std::size_t N>
  bool Name(const std::array<const char*, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Clock(DateParts& d) {
    return Digits(2, d.hour) && Lit(":") && Digits(2, d.minute) && Lit(":") && Digits(2, d.second);
  }
  bool End() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Checks each field's range on its own. A second of 60 is admitted, and the seconds sum rolls it
// into the next minute.
bool Valid(const DateParts& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour <= 23 && d.minute <= 59 &&
         d.second <= 60;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ParseIMF(std::string_view s, DateParts& d) {
  Cursor c(s);
  int m = 0;
  if (!(c.Name(kShortDays) && c.Lit(", ") && c.Digits(2, d.day) && c.Lit(" ") && c.Name(kMonths, &m) &&
        c.Lit(" ") && c.Digits(4, d.year) && c.Lit(" ") && c.Clock(d) && c.Lit(" GMT") && c.End())) {
    return false;
  }
  d.month = m + 1;
  return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ParseRFC850(std::string_view s, DateParts& d) {
  Cursor c(s);
  int m = 0;
  int yy = 0;
  if (!(c.Name(kLongDays) && c.Lit(", ") && c.Digits(2, d.day) && c.Lit("-") && c.Name(kMonths, &m) &&
        c.Lit("-") && c.Digits(2, yy) && c.Lit(" ") && c.Clock(d) && c.Lit(" GMT") && c.End())) {
    return false;
  }
  d.month = m + 1;
  // Years 69 to 99 map to the 1900s and 00 to 68 to the 2000s, so "94" gives 1994 and "23" gives
  // 2023.
  d.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool ParseAsctime(std::string_view s, DateParts& d) {
  Cursor c(s);
  int m = 0;
  if (!(c.Name(kShortDays) && c.Lit(" ") && c.Name(kMonths, &m) && c.Lit(" ") && c.SpaceDay(d.day) &&
        c.Lit(" ") && c.Clock(d) && c.Lit(" ") && c.Digits(4, d.year) && c.End())) {
    return false;
  }
  d.month = m + 1;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of a year, and then split into
  // 400-year eras of 146097 days. Tracing 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  DateParts d;
  bool parsed = false;
  for (auto parse : {&ParseIMF, &ParseRFC850, &ParseAsctime}) {
    // d is reset before each form because a failed parser may already have written some of its
    // fields.
    d = DateParts{};
    if (parse(s, d)) {
      parsed = true;
      break;
    }
  }
  if (!parsed || !Valid(d)) return std::nullopt;
  // The result is seconds since 1970-01-01; system_clock's epoch is that same instant, so the
  // time_point is built directly from it.
  std::int64_t secs = DaysFromCivil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (core::Contains(text, n)) return true;
  }
  return false;
}

}  // namespace

core::Error NewTransientStatusError(int status, std::string body, std::chrono::nanoseconds retry_after) {
  auto detail = std::make_shared<transientStatusError>();
  detail->StatusCode = status;
  detail->Body = std::move(body);
  detail->RetryAfter = retry_after;
  std::string msg = core::Sprintf("LLM API transient error %d: %s", status, detail->Body.c_str());
  return core::Error(std::move(msg), core::ErrorKind::kUnknown, detail);
}

const core::Error& ErrUnauthorized() {
  static const core::Error err("unauthorized: API 키가 유효하지 않습니다", core::ErrorKind::kUnauthorized,
                               std::make_shared<UnauthorizedTag>());
  return err;
}

// Statuses not listed, 401 among them, get a plain error from classifyResponse with no
// transientStatusError.
bool IsTransientStatus(int status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504: case 529:
      return true;
    default:
      return false;
  }
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = core::TrimSpace(value);
  if (value.empty()) return std::chrono::nanoseconds(0);
  std::string_view digits = value;
  // A leading '+' is skipped. A leading '-' fails the test below and sends the value to the date
  // parsers, which reject it, so the result is 0.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty() && digits.front() != '-') {
    if (secs <= 0) return std::chrono::nanoseconds(0);
    // Anything beyond a day is capped by the caller anyway; keep the arithmetic in range.
    secs = std::min<std::int64_t>(secs, 86400);
    return std::chrono::seconds(secs);
  }
  // A number too large for int64 yields 0 rather than being tried as a date.
  if (ec == std::errc::result_out_of_range) return std::chrono::nanoseconds(0);
  auto when = ParseHTTPDate(value);
  // Dates now or in the past give 0, which shouldRetry treats as no server wait.
  if (!when || *when <= now) return std::chrono::nanoseconds(0);
  auto left = *when - now;
  if (left > std::chrono::hours(24)) return std::chrono::hours(24);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::optional<core::Error> classifyResponse(const HttpResponse& resp, std::string_view body, core::Clock& clock) {
  if (resp.status < 400) return std::nullopt;
  // substr stops at the body's end, so a body shorter than 500 bytes is kept whole.
  std::string text(body.substr(0, kErrorBodyLimit));
  if (IsTransientStatus(resp.status)) {
    return NewTransientStatusError(resp.status, std::move(text), ParseRetryAfter(resp.Header("Retry-After"), clock.Now()));
  }
  return core::Error(core::Sprintf("LLM API error %d: %s", resp.status, text.c_str()));
}

bool isTransientNetworkError(const core::Error& err) {
  // Cancellation is checked first, so a cancelled call is never repeated even if its message
  // contains a network phrase.
  if (err.Is(core::ErrorKind::kCancelled)) return false;
  if (err.Is(core::ErrorKind::kDeadline) || err.Is(core::ErrorKind::kEndOfInput)) return true;
  return ContainsAny(err.message(), {"connection reset", "connection refused", "broken pipe", "i/o timeout",
                                     "timeout awaiting response headers", "EOF", "TLS handshake", "no such host"});
}

std::chrono::nanoseconds DefaultJitter(std::chrono::nanoseconds max) {
  if (max <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds(0);
  // One engine is shared by the whole process and seeded once. The mutex serialises draws because
  // a standard engine must not be used by two threads at once.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(0, max.count());
  std::lock_guard lock(mu);
  return std::chrono::nanoseconds(dist(rng));
}

std::chrono::nanoseconds BackoffDelay(int n, const JitterFunc& jitter) {
  std::chrono::nanoseconds d = kRetryMaxDelay;
  // The base delay doubles per retry up to the cap: n = 0 to 4 gives 1, 2, 4, 8 and 16 s, and n ≥
  // 5 gives 30 s without a large shift. A negative n counts as 0.
  if (n < 5) d = std::min(kRetryBaseDelay * (std::int64_t{1} << std::max(n, 0)), kRetryMaxDelay);
  auto half = d / 2;
  auto extra = jitter ? jitter(half) : DefaultJitter(half);
  // The wait is half of d plus jitter clamped to [0, half], so even a custom jitter stays in its
  // window. For example, n = 2 gives 2 to 4 s.
  return half + std::clamp(extra, std::chrono::nanoseconds(0), half);
}

std::optional<std::chrono::nanoseconds> shouldRetry(const core::Error& err, int n, const JitterFunc& jitter) {
  // n counts retries already made. At n = 4 five attempts have run, so no wait is returned.
  if (n >= kMaxAttempts - 1) return std::nullopt;
  if (const auto* t = err.Find<transientStatusError>()) {
    // A positive server wait is used as given, with no jitter, up to 30 s.
    if (t->RetryAfter > std::chrono::nanoseconds::zero()) return std::min(t->RetryAfter, kRetryMaxDelay);
    return BackoffDelay(n, jitter);
  }
  if (isTransientNetworkError(err)) return BackoffDelay(n, jitter);
  return std::nullopt;
}

core::Status withRetry(const core::Ctx& ctx, const RetryFunc& onRetry, const std::function<core::Status()>& attempt,
                       const RetryPolicy& policy) {
  core::Clock& clock = policy.clock ? *policy.clock : core::SystemClock();
  // n is raised only after a retry is granted. So shouldRetry sees 0 on the first failure, and
  // onRetry sees 1 for the first retry.
  for (int n = 0;;) {
    // Checked before each attempt, so a context that has already ended makes no call at all.
    if (ctx->Done()) return ctx->Err();
    core::Status st = attempt();
    if (st.ok()) return st;
    auto delay = shouldRetry(st.error(), n, policy.jitter);
    if (!delay) return st;
    ++n;
    if (onRetry) onRetry(n, *delay, st.error());
    // A false from Sleep returns the context's error instead of the last failure.
    if (!clock.Sleep(ctx, *delay)) return ctx->Err();
  }
}

std::string ClassifyError(const core::Error& err) {
  // Checks run in order and the first match wins; for example, a cancelled error is "canceled"
  // even if its text mentions a timeout.
  if (err.Is(core::ErrorKind::kCancelled)) return "canceled";
  if (err.SameAs(ErrUnauthorized())) return "unauthorized";
  const std::string& text = err.message();
  if (err.Is(core::ErrorKind::kDeadline) ||
      ContainsAny(text, {"Client.Timeout", "deadline exceeded", "i/o timeout", "timeout awaiting response headers"})) {
    return "timeout";
  }
  // Transient statuses not matched here, such as 408 and 425, fall through to the text checks.
  // They end as "unknown" unless the message, which includes the reply body, contains one of those
  // phrases.
  if (const auto* t = err.Find<transientStatusError>()) {
    int code = t->StatusCode;
    if (code == 401) return "unauthorized";
    if (code == 429) return "rate_limit";
    if (code == 503 || code == 529) return "overloaded";
    if (code >= 500) return "server_error";
  }
  // A 401 reply carries no detail; its plain "LLM API error 401" message is caught here.
  if (ContainsAny(text, {"error 401", "Unauthorized"})) return "unauthorized";
  if (core::Contains(text, "error 429")) return "rate_limit";
  if (ContainsAny(text, {"connection reset", "connection refused", "broken pipe", "EOF", "TLS handshake",
                         "no such host", "dial tcp", "서버에 연결할 수 없습니다"})) {
    return "network";
  }
  return "unknown";
}

std::string ClassifyError(const core::Status& status) {
  if (status.ok()) return "unknown";
  return ClassifyError(status.error());
}

}  // namespace tavrune::llm

// Time stamps of the settings, state and secret files: RFC 3339 text with
// fractional seconds when present; a time stamp never set is the zero time,
// written as "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::config {

struct Timestamp {
  // Unix seconds of 0001-01-01T00:00:00Z, the zero time.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds = kZeroUnixSeconds;  // the instant, in UTC
  std::int32_t nanos = 0;                        // 0..999999999
  std::int32_t utc_offset = 0;  // seconds east of UTC the text was written in; kept for writing back

  // The current time in UTC.
  static Timestamp Now();
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point tp);
  // "2006-01-02T15:04:05.999999999Z07:00"; nothing when the text is not RFC 3339.
  static std::optional<Timestamp> Parse(std::string_view text);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // RFC 3339 in the stored offset ("Z" for UTC), fraction without trailing zeros.
  std::string Format() const;
  // The instant as a time point, clamped to the clock's range.
  std::chrono::system_clock::time_point ToTimePoint() const;

  // Instant comparisons (the offset does not matter).
  bool Before(const Timestamp& o) const {
    return unix_seconds < o.unix_seconds || (unix_seconds == o.unix_seconds && nanos < o.nanos);
  }
  bool After(const Timestamp& o) const { return o.Before(*this); }
  bool SameInstant(const Timestamp& o) const { return !Before(o) && !o.Before(*this); }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace tavrune::config

/*
 * Converts between RFC 3339 text, Unix seconds plus nanoseconds, and system_clock time points
 * using integer calendar arithmetic. Parse checks the fixed layout field by field and turns the
 * date into days since 1970 with DaysFromCivil. It then subtracts the offset to get the UTC
 * instant and keeps the offset so Format can write the same local time back. Format does the
 * reverse: it adds the offset back, splits the result into days and seconds with floor division,
 * and rebuilds the date with CivilFromDays. Floor division keeps instants before 1970 correct.
 */
#include "config/timestamp.h"

#include <cstdlib>
#include <limits>

#include "core/strings.h"

namespace tavrune::config {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // March is treated as the first month, so a leap day falls at the end of the year and January
  // and February count toward the previous year. For example, 1970-01-01 gives y=1969, era 4, yoe
  // 369, doy 306 and doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // For negative years, subtracting 399 turns truncating division into floor division, so era
  // stays correct before year 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  // Moves the origin to 719468 days before 1970-01-01 (the constant traced in DaysFromCivil) and
  // then undoes DaysFromCivil step by step. The era line uses the same floor trick for negative
  // day counts.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days accumulated up to doe, so that dividing by 365 gives the year within
  // the 400-year era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 is March, 11 is February). The lines below map it back to 1..12
  // and move January and February into the following year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12. Parse checks the month range before it calls this function.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos...]; false when any is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  // A read that would run past the end fails instead of reading out of range; Parse relies on this
  // for the offset digits.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Rounds toward negative infinity: FloorDiv(-1, 1000000000) is -1, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Timestamp Timestamp::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Timestamp t;
  t.unix_seconds = FloorDiv(ns, 1000000000);
  // Because of the floor division, nanos stays within 0..999999999 even before 1970. For example,
  // -1 ns becomes second -1 plus 999999999 nanos.
  t.nanos = static_cast<std::int32_t>(ns - t.unix_seconds * 1000000000);
  t.utc_offset = 0;
  return t;
}

std::chrono::system_clock::time_point Timestamp::ToTimePoint() const {
  using std::chrono::system_clock;
  // Adding the nanos would overflow a nanosecond count once the seconds reach about ±9.2e9, so
  // such values are clamped to the clock's limits instead. kZeroUnixSeconds (about -6.2e10) is
  // beyond that limit, so the zero time maps to time_point::min().
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (unix_seconds <= -kMaxSeconds) return system_clock::time_point::min();
  if (unix_seconds >= kMaxSeconds) return system_clock::time_point::max();
  const auto d = std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

std::string Timestamp::Format() const {
  // Formatting happens in the stored offset's local time: Unix second 0 with an offset of 32400
  // prints 1970-01-01T09:00:00+09:00.
  const std::int64_t local = unix_seconds + utc_offset;
  // Floor division keeps secs within 0..86399 before 1970; local -1 gives day -1 and 86399
  // seconds, which is 1969-12-31T23:59:59.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  std::string out = core::Sprintf("%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                                  static_cast<long long>(secs / 3600),
                                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  if (nanos != 0) {
    // The fraction is nine digits with trailing zeros removed, so 500000000 becomes ".5"; a zero
    // fraction is left out entirely.
    std::string frac = core::Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (utc_offset == 0) {
    out += "Z";
  } else {
    // The offset is printed in whole minutes. Parse only ever produces whole-minute offsets.
    const int off = std::abs(utc_offset) / 60;
    out += core::Sprintf("%c%02d:%02d", utc_offset < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

std::optional<Timestamp> Timestamp::Parse(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first 19 characters must match YYYY-MM-DDTHH:MM:SS exactly. The minimum size of 20 leaves
  // room for a zone character and keeps the fixed-index reads in range.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  // The ranges are checked after the layout. Second 60 and hour 24 are refused, and the day is
  // checked against its month, so 2023-02-29 fails while 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Digits after the ninth are consumed but ignored once scale reaches 0, so the fraction is
    // truncated to nanoseconds; a dot followed by no digits is refused.
    std::int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  // A zone is required: either Z or ±HH:MM with a colon. Anything else, including +0900, fails.
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is stored as seconds east of UTC and subtracted below, so 09:00 at +09:00 gives
    // Unix second 0.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone is refused, for example "Zjunk".
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  t.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                       kSecondsPerDay +
                   hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.utc_offset = offset;
  return t;
}

}  // namespace tavrune::config

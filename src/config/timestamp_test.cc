/*
 * Checks Timestamp's text round trip, its rejection of malformed input, and its instant
 * comparisons and clock conversions.
 */
#include "config/timestamp.h"

#include <gtest/gtest.h>

namespace tavrune::config {
namespace {

TEST(TimestampTest, ParsesAndWritesBackRfc3339) {
  struct Case {
    const char* in;
    const char* out;  // the text written back
  };
  // The output differs from the input only where Format normalizes the fraction, by dropping
  // trailing zeros or removing an all-zero fraction. Offsets, times before 1970 and the extreme
  // years 0001 and 9999 come back unchanged.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.123456789+09:00", "2024-02-29T23:59:59.123456789+09:00"},
      {"2024-01-01T00:00:00.500Z", "2024-01-01T00:00:00.5Z"},
      {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"2023-06-15T08:30:00-05:30", "2023-06-15T08:30:00-05:30"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
  EXPECT_TRUE(Timestamp::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Timestamp().Format(), "0001-01-01T00:00:00Z");
  // The stored instant ignores the offset: 09:00 at +09:00 is Unix second 0.
  EXPECT_EQ(Timestamp::Parse("1970-01-01T09:00:00+09:00")->unix_seconds, 0);
}

TEST(TimestampTest, RefusesTextThatIsNotRfc3339) {
  // Each string breaks exactly one rule: a missing zone or time, a wrong separator, an impossible
  // date, hour or second, an empty fraction, trailing text, an offset without a colon, or a
  // two-digit year.
  for (const char* bad : {"", "2024-01-01", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zjunk", "2024-01-01T00:00:00+0900",
                          "24-01-01T00:00:00Z", "2024-01-01T00:00:60Z"}) {
    EXPECT_FALSE(Timestamp::Parse(bad).has_value()) << bad;
  }
}

TEST(TimestampTest, ComparesInstantsAcrossOffsetsAndRoundTripsNow) {
  auto utc = *Timestamp::Parse("2024-05-01T00:00:00Z");
  auto seoul = *Timestamp::Parse("2024-05-01T09:00:00+09:00");
  // These two are the same instant, yet operator== would call them different because it also
  // compares utc_offset.
  EXPECT_TRUE(utc.SameInstant(seoul));
  EXPECT_FALSE(utc.Before(seoul));
  EXPECT_TRUE(Timestamp().Before(utc));

  Timestamp now = Timestamp::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(now.utc_offset, 0);
  auto back = Timestamp::Parse(now.Format());
  ASSERT_TRUE(back.has_value());
  // Exact equality holds because Now uses offset 0 and Format writes every nonzero fraction digit,
  // which Parse reads back at full nanosecond precision.
  EXPECT_EQ(*back, now);
  // Now already comes from system_clock, so converting to a time point and back loses nothing.
  EXPECT_EQ(Timestamp::FromTimePoint(now.ToTimePoint()), now);
}

}  // namespace
}  // namespace tavrune::config

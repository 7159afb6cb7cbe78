/*
 * Tests compareVer against a table checked in both directions, VersionFrom's choice between stamp
 * and embedded names, and how ResultCapFor turns a flag value into a head and tail split.
 */
#include "app/version.h"

#include <gtest/gtest.h>

#include "app/root.h"

namespace tavrune::app {
namespace {

TEST(Version, CompareVer) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.10", "0.9", 1},   {"1.2.0", "1.2", 0},   {"2a", "2", 0},      {"0.3.10", "0.3.9", 1},
      {"1.2", "1.10", -1},  {"", "0", 0},          {"x.1", "0.1", 0},   {"1..2", "1.0.2", 0},
      {"99999999999999999999", "1", 1},
  };
  for (const auto& c : cases) {
    int got = compareVer(c.a, c.b);
    // Only the sign is compared: (got > 0) - (got < 0) maps any result to -1, 0 or 1, and the
    // swapped call must give the opposite sign.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    int back = compareVer(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(Version, StampOrEmbeddedNames) {
  EXPECT_EQ(VersionFrom("1.4.2", {"v0.3.111.txt"}), "1.4.2");
  EXPECT_EQ(VersionFrom("", {"v0.3.9.txt", "v0.3.111.txt", "notes.txt", "v1.txt.bak"}), "0.3.111");
  EXPECT_EQ(VersionFrom("dev", {"v0.3.10.txt", "v0.3.9.txt"}), "0.3.10");
  EXPECT_EQ(VersionFrom("dev", {}), "dev");
  // Holds only while the build stamp is empty or "dev" and the newest embedded release-note name
  // is v0.3.111.txt.
  EXPECT_EQ(Version(), "0.3.111");
}

TEST(ResultCap, FromTheFlag) {
  auto cap = ResultCapFor(9000);
  EXPECT_EQ(cap.max, 9000);
  EXPECT_EQ(cap.head, 6000);
  EXPECT_EQ(cap.tail, 3000);
  for (long long n : {0LL, -5LL}) {
    cap = ResultCapFor(n);
    EXPECT_EQ(cap.max, 8000);
    EXPECT_EQ(cap.head, 4000);
    EXPECT_EQ(cap.tail, 2000);
  }
  cap = ResultCapFor(10);
  EXPECT_EQ(cap.head + cap.tail, 10);
}

}  // namespace
}  // namespace tavrune::app

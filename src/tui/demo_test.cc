// The key diagnostic's line for one read of raw bytes.
#include "tui/demo.h"

#include <gtest/gtest.h>

namespace tavrune::tui {
namespace {

TEST(DemoKeys, HexAndQuotedForm) {
  EXPECT_EQ(keyLogLine("\x1b[A"), "hex: 1b5b41                \"\\x1b[A\"");
  EXPECT_EQ(keyLogLine("가"), "hex: eab080                \"가\"");
  EXPECT_EQ(keyLogLine("\t"), "hex: 09                    \"\\t\"");
}

}  // namespace
}  // namespace tavrune::tui

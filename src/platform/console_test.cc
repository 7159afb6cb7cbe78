// The console layer with redirected streams (as under ctest, and as wine runs programs in
// CI): no console is an answer, not an error, and text arrives as its UTF-8 bytes, in order
// with what the C streams printed before it.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/context.h"
#include "platform/home.h"
#include "platform/process.h"

namespace tavrune::platform {
namespace {

// The C streams translate newlines on Windows (text mode); WriteStd never does.
#ifdef _WIN32
const std::string kCrtNewline = "\r\n";
#else
const std::string kCrtNewline = "\n";
#endif

// In the child role the binary prints through both paths and exits before the tests run.
const bool kChild = [] {
  if (GetEnv("TVR_CONSOLE_CHILD").value_or("") != "1") return false;
  std::printf("printf first\n");  // buffered in the C stream: must come out before the rest
  const std::string text = "안녕 ✓ \xf0\x9f\x98\x80\n";
  // Split inside multi-byte characters on purpose.
  (void)WriteStd(StdStream::kOut, text.substr(0, 2));
  (void)WriteStd(StdStream::kOut, text.substr(2, 7));
  (void)WriteStd(StdStream::kOut, text.substr(9));
  (void)WriteStd(StdStream::kErr, "오류\n");
  std::printf("console:%d columns:%d escapes:%d\n", IsConsole(StdStream::kOut) ? 1 : 0, ConsoleColumns(),
              EnableConsoleEscapes() ? 1 : 0);
  std::fflush(stdout);
  std::exit(0);
}();

TEST(ConsoleTest, RedirectedStreamsGetTheExactBytesAndAreNoConsole) {
  ProcessSpec spec;
  spec.program = ExecutablePath().value();
  spec.env = {{"TVR_CONSOLE_CHILD", "1"}};
  auto r = platform::Run(core::Background(), spec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(r->out, "printf first" + kCrtNewline + "안녕 ✓ \xf0\x9f\x98\x80\nconsole:0 columns:-1 escapes:0" + kCrtNewline);
  EXPECT_EQ(r->err, "오류\n");
  EXPECT_FALSE(WriteStd(StdStream::kIn, "x").ok());
}

}  // namespace
}  // namespace tavrune::platform

// Named pipes on Windows: the path, a round trip both ways, a name in use, a missing pipe,
// a connect that waits while every instance is busy, and Close or a context waking a
// blocked reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/local_pipe.h"
#include "platform/win32.h"
#include "platform/wine_check_win.h"

namespace tavrune::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

std::string UniqueName(const char* what) {
  return std::string("tvr-test-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

TEST(LocalPipeWinTest, RoundTripBothWays) {
  const std::string name = UniqueName("trip");
  EXPECT_EQ(LocalPipePath(name), "\\\\.\\pipe\\" + name);
  auto listener = LocalPipeListener::Listen(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ((*listener)->path(), "\\\\.\\pipe\\" + name);

  std::string big(300000, 'z');  // more than the pipe's buffer
  std::thread server([&] {
    auto conn = (*listener)->Accept(core::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    std::string got;
    char buf[4096];
    while (got.size() < 5 + big.size()) {
      auto n = (*conn)->Read(core::Background(), buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      ASSERT_GT(*n, 0u);
      got.append(buf, *n);
    }
    EXPECT_EQ(got.substr(0, 5), "ping:");
    ASSERT_TRUE((*conn)->Write(core::Background(), "pong:" + std::to_string(got.size() - 5)).ok());
    (*conn)->Close();
  });
  auto conn = DialLocalPipe(core::Background(), name, seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->Write(core::Background(), "ping:" + big).ok());
  std::string reply;
  char buf[64];
  for (;;) {
    auto n = (*conn)->Read(core::Background(), buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;  // the server closed: end of stream after its reply
    reply.append(buf, *n);
  }
  server.join();
  EXPECT_EQ(reply, "pong:" + std::to_string(big.size()));

  // A second server cannot take the name while the first holds it. Wine ignores the
  // first-instance flag this rests on, so only Windows itself can show it.
  if (!testsupport::UnderWine()) {
    auto second = LocalPipeListener::Listen(name);
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().message(), HasSubstr("pipe in use"));
  }
}

TEST(LocalPipeWinTest, MissingPipeFailsAtOnceAndBadNamesAreRefused) {
  auto started = std::chrono::steady_clock::now();
  auto conn = DialLocalPipe(core::Background(), UniqueName("missing"), seconds(5));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(core::ErrorKind::kNotFound)) << conn.error().message();
  EXPECT_THAT(conn.error().message(), HasSubstr("connect: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(4));

  for (const char* bad : {"", "..", "a\\b", "a/b", "x\ny"}) {
    EXPECT_FALSE(DialLocalPipe(core::Background(), bad, milliseconds(10)).ok()) << bad;
    EXPECT_FALSE(LocalPipeListener::Listen(bad).ok()) << bad;
  }
}

TEST(LocalPipeWinTest, ConnectWaitsForABusyServer) {
  const std::string name = UniqueName("busy");
  auto listener = LocalPipeListener::Listen(name);
  ASSERT_TRUE(listener.ok());
  // The first client takes the only instance; until the server accepts it and offers the
  // next, a second client finds every instance busy and has to wait.
  auto first = DialLocalPipe(core::Background(), name, seconds(5));
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::thread server([&] {
    std::this_thread::sleep_for(milliseconds(800));
    auto a = (*listener)->Accept(core::Background());
    ASSERT_TRUE(a.ok());
    auto b = (*listener)->Accept(core::Background());
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE((*b)->Write(core::Background(), "second").ok());
  });
  auto second = DialLocalPipe(core::Background(), name, seconds(20));
  ASSERT_TRUE(second.ok()) << second.error().message();
  char buf[16];
  auto n = (*second)->Read(core::Background(), buf, sizeof buf);
  server.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "second");

  // With nobody accepting, the wait ends at the time-out.
  auto third_listener_conn = DialLocalPipe(core::Background(), name, seconds(5));  // takes the offered instance
  ASSERT_TRUE(third_listener_conn.ok());
  auto timed_out = DialLocalPipe(core::Background(), name, milliseconds(300));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(core::ErrorKind::kDeadline)) << timed_out.error().message();
}

TEST(LocalPipeWinTest, CloseAndCancellationWakeBlockedCalls) {
  const std::string name = UniqueName("wake");
  auto listener = LocalPipeListener::Listen(name);
  ASSERT_TRUE(listener.ok());
  auto client = DialLocalPipe(core::Background(), name, seconds(5));
  ASSERT_TRUE(client.ok());
  auto server = (*listener)->Accept(core::Background());
  ASSERT_TRUE(server.ok());

  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(300));
    (*client)->Close();
  });
  char buf[8];
  auto r = (*client)->Read(core::Background(), buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kEndOfInput));
  // The server sees the end of the stream.
  auto end = (*server)->Read(core::Background(), buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);

  auto cc = core::WithCancel(core::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    cc.cancel();
  });
  auto accepted = (*listener)->Accept(cc.ctx);
  canceller.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(accepted.error().Is(core::ErrorKind::kCancelled));

  // The listener still serves after a cancelled accept.
  std::thread late([&] {
    auto c = DialLocalPipe(core::Background(), name, seconds(5));
    ASSERT_TRUE(c.ok());
  });
  auto again = (*listener)->Accept(core::Background());
  late.join();
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace tavrune::platform

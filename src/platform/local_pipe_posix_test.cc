// Local pipes over Unix-domain sockets: where they live, their access, a round trip,
// refused names, a missing pipe, leftovers and a busy name, and Close waking a reader.
#include "platform/local_pipe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/home.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;

// Fixture that points XDG_RUNTIME_DIR at a per-process temporary folder, so the pipes these tests
// create land there and are removed afterwards.
class LocalPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves the previous value so TearDown can restore it, or unset the variable when there was
    // none.
    old_ = GetEnv("XDG_RUNTIME_DIR");
    // The process id in the folder name keeps test runs that happen at the same time from sharing
    // a folder.
    dir_ = fs::temp_directory_path() / ("tvr-pipe-test-" + std::to_string(::getpid()));
    // Clears a folder left by an earlier run with the same process id before creating it again,
    // empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(SetEnv("XDG_RUNTIME_DIR", dir_.string()).ok());
  }
  void TearDown() override {
    if (old_) {
      (void)SetEnv("XDG_RUNTIME_DIR", *old_);
    } else {
      (void)UnsetEnv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(dir_);
  }
  std::optional<std::string> old_;
  fs::path dir_;
};

TEST_F(LocalPipeTest, OwnerOnlySocketInTheRuntimeFolderCarriesBytesBothWays) {
  auto listener = LocalPipeListener::Listen("tvr-test-pipe");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // The listener's path and LocalPipePath agree: the name joined onto the runtime folder.
  EXPECT_EQ((*listener)->path(), (dir_ / "tvr-test-pipe").string());
  EXPECT_EQ(LocalPipePath("tvr-test-pipe"), (dir_ / "tvr-test-pipe").string());
  struct stat st;
  ASSERT_EQ(::lstat((*listener)->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket, so the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the socket is left in the folder (the private staging folder is gone).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Server side: accepts one connection, reads one chunk and answers with "pong:" followed by it.
  // The client loop below stops only on a zero-byte read, so it depends on the server's connection
  // ending when conn leaves scope.
  std::thread server([&] {
    auto conn = (*listener)->Accept(core::Background());
    ASSERT_TRUE(conn.ok());
    char buf[64];
    auto n = (*conn)->Read(core::Background(), buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE((*conn)->Write(core::Background(), "pong:" + std::string(buf, *n)).ok());
  });
  auto conn = DialLocalPipe(core::Background(), "tvr-test-pipe", std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->Write(core::Background(), "ping").ok());
  std::string got;
  char buf[64];
  // Reads until a zero-byte read, collecting the reply in whatever chunks it arrives.
  for (;;) {
    auto n = (*conn)->Read(core::Background(), buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  server.join();
  EXPECT_EQ(got, "pong:ping");

  (*listener)->Close();
  // Closing the listener also removes its socket file from the folder.
  EXPECT_FALSE(fs::exists(dir_ / "tvr-test-pipe"));
}

TEST_F(LocalPipeTest, NamesThatCouldLeaveTheFolderAreRefused) {
  // Each name is empty, a dot name, contains a slash or backslash, or contains a control
  // character. Dial must refuse it with kInvalidArgument, and Listen must refuse it too.
  for (std::string name : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "a\nb"}) {
    auto conn = DialLocalPipe(core::Background(), name, std::chrono::milliseconds(100));
    ASSERT_FALSE(conn.ok()) << name;
    EXPECT_TRUE(conn.error().Is(core::ErrorKind::kInvalidArgument)) << name;
    EXPECT_FALSE(LocalPipeListener::Listen(name).ok()) << name;
  }
  // Dots, dashes and underscores inside a name are accepted.
  EXPECT_TRUE(ValidateLocalPipeName("pontiq-mcp-abc.123_X").ok());
}

TEST_F(LocalPipeTest, AMissingPipeFailsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto conn = DialLocalPipe(core::Background(), "nobody-here", std::chrono::seconds(5));
  ASSERT_FALSE(conn.ok());
  // The dial fails with kNotFound at once rather than retrying until the 5 s timeout, and the 4 s
  // bound checks that.
  EXPECT_EQ(conn.error().message(), "connect: no such file or directory");
  EXPECT_TRUE(conn.error().Is(core::ErrorKind::kNotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(LocalPipeTest, LeftoverSocketIsReplacedButALiveOneIsNot) {
  {
    auto first = LocalPipeListener::Listen("tvr-reuse");
    ASSERT_TRUE(first.ok());
    // A second listener on a name whose socket still has a live listener fails with "pipe in use".
    auto busy = LocalPipeListener::Listen("tvr-reuse");
    ASSERT_FALSE(busy.ok());
    EXPECT_NE(busy.error().message().find("pipe in use"), std::string::npos) << busy.error().message();
    // A server that died without cleaning up leaves its socket file behind.
    std::string path = (*first)->path();
    fs::path keep = dir_ / "kept";
    // The hard link keeps the socket file alive while first is destroyed. Renaming the link back
    // leaves a socket file at the path with nobody listening on it.
    fs::create_hard_link(path, keep);
    first->reset();
    fs::rename(keep, path);
  }
  ASSERT_TRUE(fs::exists(dir_ / "tvr-reuse"));
  // Listen on a name that holds only a leftover socket succeeds.
  auto again = LocalPipeListener::Listen("tvr-reuse");
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(LocalPipeTest, CloseWakesABlockedRead) {
  auto listener = LocalPipeListener::Listen("tvr-wake");
  ASSERT_TRUE(listener.ok());
  auto conn = DialLocalPipe(core::Background(), "tvr-wake", std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  auto peer = (*listener)->Accept(core::Background());
  ASSERT_TRUE(peer.ok());
  // Closes the client connection from another thread after 50 ms, while the main thread is blocked
  // in Read on it.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*conn)->Close();
  });
  char buf[8];
  auto n = (*conn)->Read(core::Background(), buf, sizeof buf);
  closer.join();
  // The woken read may report either an error or the end of the stream.
  EXPECT_TRUE(!n.ok() || *n == 0);
  // The peer sees the end of the stream.
  auto m = (*peer)->Read(core::Background(), buf, sizeof buf);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 0u);
}

}  // namespace
}  // namespace tavrune::platform

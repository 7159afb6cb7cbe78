/*
 * Tests the shutdown sequence end to end: each scenario runs in a forked child, and the parent
 * checks the child's exit status, how long it took and the files it wrote. The child writes
 * through Append, which opens, appends and closes on every call, so each line is on disk even
 * though the child ends with _exit and runs no destructors. The 4.5 s upper bounds show the
 * sequence finished before its 5 s watchdog, while the watchdog test expects the full 5 s.
 */
#include "app/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "diag/trace.h"
#include "platform/home.h"

namespace tavrune::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A unique directory made from mkdtemp's XXXXXX template, removed with everything in it when the
// object goes out of scope; removal errors are ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tvr-shutdown-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void Append(const std::string& path, const std::string& text) {
  // Opening per call puts each line on disk at once; a failed open or write is ignored.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  int exit_code = -1;  // -1 when the child did not exit normally
  double seconds = 0;
};

// Runs body in a forked child (the shutdown state is process-wide and the sequence ends
// the process) and reports how it ended and how long it took.
Outcome InChild(const std::function<void()>& body) {
  // Flushing before fork keeps buffered parent output from being written a second time by the
  // child.
  std::fflush(nullptr);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  // In the child the body must end the process; returning falls through to exit status 99, which
  // no test expects.
  if (pid == 0) {
    body();
    ::_exit(99);  // the body must not return
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A child killed by a signal did not exit normally, so exit_code stays -1.
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

// Keeps the child's main thread alive while the shutdown runs on other threads.
[[noreturn]] void Idle() {
  for (;;) std::this_thread::sleep_for(seconds(1));
}

TEST(ShutdownTest, TerminationSignalWhileIdleRunsCleanupsAndExits143) {
  TempDir dir;
  std::string log = dir.File("events");
  fs::path trace_file = dir.path() / "home" / ".tavrune" / "logs" / "debug.log";
  Outcome o = InChild([&] {
    // SetupSignals comes first, before any thread starts, so SIGTERM reaches the watcher thread;
    // HOME then points the debug trace into the temp directory.
    SetupSignals();
    (void)platform::SetEnv("HOME", (dir.path() / "home").string());
    (void)platform::UnsetEnv("LOCALAPPDATA");
    (void)platform::UnsetEnv("XDG_STATE_HOME");
    (void)platform::SetEnv("TAVRUNE_DEBUG", "1");
    diag::trace::Init();
    diag::trace::State("screen", "idle");  // an open state line, ended by the close
    RegisterCleanup([&] { Append(log, "first\n"); });
    // A throwing clean-up must not keep the later ones from running.
    RegisterCleanup([] { throw std::runtime_error("a failing clean-up"); });
    RegisterCleanup([&] {
      Append(log, "second\n");
      // This late registration is not run: the sequence works on a copy of the list taken before
      // the clean-ups start.
      RegisterCleanup([&] { Append(log, "registered too late\n"); });
    });
    if (std::freopen(dir.File("stdout").c_str(), "w", stdout) == nullptr) ::_exit(98);
    // No newline and no flush, so the text stays in stdout's buffer until the sequence's final
    // flush writes it.
    std::fputs("written before the signal", stdout);  // still buffered when the signal comes
    ::kill(::getpid(), SIGTERM);
    Idle();
  });
  // 143 is the status SIGTERM maps to.
  EXPECT_EQ(o.exit_code, 143);
  EXPECT_LT(o.seconds, 4.5);
  EXPECT_EQ(ReadFile(log), "first\nsecond\n");
  EXPECT_EQ(ReadFile(dir.File("stdout")), "written before the signal");
  std::string trace = ReadFile(trace_file.string());
  ASSERT_GE(trace.size(), 14u);
  // The last 14 bytes are two spaces, "screen=idle" and a newline, showing that closing the trace
  // ended the open state line.
  EXPECT_EQ(trace.substr(trace.size() - 14), "  screen=idle\n");
}

TEST(ShutdownTest, RunningTaskIsCancelledBeforeTheCleanups) {
  TempDir dir;
  std::string log = dir.File("events");
  Outcome o = InChild([&] {
    SetupSignals();
    setShutdownTaskCancel([&] { Append(log, "cancel\n"); });
    RegisterCleanup([&] { Append(log, "cleanup\n"); });
    ::kill(::getpid(), SIGTERM);
    Idle();
  });
  EXPECT_EQ(o.exit_code, 143);
  // The task cancel runs before any clean-up.
  EXPECT_EQ(ReadFile(log), "cancel\ncleanup\n");

  // A cleared task cancel is not called.
  o = InChild([&] {
    // A fresh child, so nothing from the first run is registered; an unchanged log shows that a
    // cleared cancel is not called.
    setShutdownTaskCancel([&] { Append(log, "stale cancel\n"); });
    setShutdownTaskCancel(nullptr);
    GracefulShutdown(0);
  });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(ReadFile(log), "cancel\ncleanup\n");
}

TEST(ShutdownTest, HungCleanupDelaysTheExitByAboutTwoSeconds) {
  TempDir dir;
  std::string log = dir.File("events");
  Outcome o = InChild([&] {
    RegisterCleanup([&] { Append(log, "started\n"); });
    // The clean-ups run one after another on one thread, so this 10 s sleep holds back the third,
    // and the 2 s budget lets the exit go ahead without it.
    RegisterCleanup([] { std::this_thread::sleep_for(seconds(10)); });
    RegisterCleanup([&] { Append(log, "never\n"); });
    GracefulShutdown(7);
  });
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_GE(o.seconds, 1.9);
  EXPECT_LT(o.seconds, 4.5);
  EXPECT_EQ(ReadFile(log), "started\n");
}

TEST(ShutdownTest, ConcurrentCallsRunTheSequenceOnce) {
  TempDir dir;
  std::string log = dir.File("events");
  Outcome o = InChild([&] {
    setShutdownTaskCancel([&] { Append(log, "cancel\n"); });
    RegisterCleanup([&] { Append(log, "cleanup\n"); });
    // Three callers race; the started flag lets only one run the sequence while the others block,
    // so each line appears once.
    std::thread a([] { GracefulShutdown(3); });
    std::thread b([] { GracefulShutdown(3); });
    GracefulShutdown(3);
  });
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(ReadFile(log), "cancel\ncleanup\n");
}

TEST(ShutdownTest, WatchdogEndsAShutdownThatHangs) {
  Outcome o = InChild([] {
    // The sequence stalls at the cancel step, so only the watchdog ends the child, after 5 s and
    // with code 9.
    setShutdownTaskCancel([] { Idle(); });  // a cancel that never returns
    GracefulShutdown(9);
  });
  EXPECT_EQ(o.exit_code, 9);
  EXPECT_GE(o.seconds, 4.9);
  EXPECT_LT(o.seconds, 15.0);
}

TEST(ShutdownTest, ShutdownClosesTheTrace) {
  TempDir dir;
  std::string home = (dir.path() / "home").string();
  Outcome o = InChild([&] {
    (void)platform::SetEnv("HOME", home);
    (void)platform::UnsetEnv("LOCALAPPDATA");
    (void)platform::UnsetEnv("XDG_STATE_HOME");
    (void)platform::SetEnv("TAVRUNE_DEBUG", "1");
    diag::trace::Init();
    diag::trace::Log("before");
    // After Shutdown the trace is closed: the later Log writes nothing and Enabled reports false.
    Shutdown();
    diag::trace::Log("after");
    ::_exit(diag::trace::Enabled() ? 1 : 0);
  });
  EXPECT_EQ(o.exit_code, 0);
  std::string trace = ReadFile(home + "/.tavrune/logs/debug.log");
  EXPECT_NE(trace.find(" before\n"), std::string::npos);
  EXPECT_EQ(trace.find("after"), std::string::npos);
}

}  // namespace
}  // namespace tavrune::app

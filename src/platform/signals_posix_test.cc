#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrune::platform {
namespace {

TEST(SignalsTest, TerminationSignalRunsTheWatcherInsteadOfKilling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> calls{0};
        WatchTerminationSignal([&] {
          if (++calls == 2) _exit(42);
        });
        // A thread started afterwards inherits the blocked mask and is never the target.
        std::thread worker([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
        worker.detach();
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 2000 && calls.load() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace tavrune::platform

/*
 * Runs the watcher in a death-test child, sends SIGTERM then SIGHUP to the process, and passes
 * only if both reached the callback in that order with statuses 143 and 129.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrune::platform {
namespace {

TEST(SignalsTest, TermAndHangupRunTheWatcherWithTheirStatusInsteadOfKilling) {
  // The threadsafe style re-runs the test binary for the statement, so signals are blocked in a
  // freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> calls{0};
        std::atomic<int> first_status{0};
        WatchTerminationSignal([&](int status) {
          // The first call records its status; a second call exits 42 only for 143 then 129,
          // otherwise 3.
          if (++calls == 1) {
            first_status = status;
          } else if (first_status == 143 && status == 129) {
            _exit(42);
          } else {
            _exit(3);
          }
        });
        // A thread started afterwards inherits the blocked mask and is never the target.
        std::thread worker([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
        worker.detach();
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 2000 && calls.load() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace tavrune::platform

#include "app/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "platform/child_groups.h"
#include "platform/signals.h"
#include "tools/tasks.h"

namespace tavrune::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kWatchdog{5};
constexpr milliseconds kUnwind{50};
constexpr seconds kCleanupBudget{2};
// The background agents' share of the clean-up time.
constexpr milliseconds kBackgroundAgentsBudget{1500};
// How long the children get after the polite signal before their groups are killed.
constexpr milliseconds kChildGrace{300};

struct State {
  std::mutex cleanup_mu;
  std::vector<std::function<void()>> cleanups;
  std::mutex cancel_mu;
  std::function<void()> task_cancel;
  std::atomic<bool> started{false};
  core::CancelCtx root = core::WithCancel(core::Background());
};

State& S() {
  static auto* s = new State();  // never destroyed: shutdown threads outlive statics
  return *s;
}

[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Ends the process at once: no atexit handlers or static destructors, which other
// threads may still be using (what an atexit handler would do, the sequence does first).
[[noreturn]] void ExitNow(int code) { ::_exit(code); }

}  // namespace

void SetupSignals() {
  platform::WatchTerminationSignal([](int status) { GracefulShutdown(status); });
}

core::Ctx ShutdownContext() { return S().root.ctx; }

void RegisterCleanup(std::function<void()> fn) {
  if (!fn) return;
  State& s = S();
  std::lock_guard lock(s.cleanup_mu);
  s.cleanups.push_back(std::move(fn));
}

void setShutdownTaskCancel(std::function<void()> fn) {
  State& s = S();
  std::lock_guard lock(s.cancel_mu);
  s.task_cancel = std::move(fn);
}

void GracefulShutdown(int code) {
  State& s = S();
  if (s.started.exchange(true)) BlockForever();

  // 1. Whatever happens below, the process is gone after 5 s. The watchdog does not
  // flush: a hung writer may hold the stream's lock.
  std::thread([code] {
    std::this_thread::sleep_for(kWatchdog);
    ExitNow(code);
  }).detach();

  // 2. Cancel the running task (read under the lock, called outside it).
  std::function<void()> cancel;
  {
    std::lock_guard lock(s.cancel_mu);
    cancel = s.task_cancel;
  }
  if (cancel) cancel();
  s.root.cancel();

  // 3. Let the cancelled task unwind, then end every child's process group, whether its
  // owner got round to it or not: tool commands, hooks and MCP servers.
  std::this_thread::sleep_for(kUnwind);
  platform::EndAllChildGroups(kChildGrace);

  // 4. Run a copy of the clean-up list on its own thread, for at most 2 s.
  std::vector<std::function<void()>> cleanups;
  {
    std::lock_guard lock(s.cleanup_mu);
    cleanups = s.cleanups;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([cleanups = std::move(cleanups), done] {
    // The background agents first (the normal exit stops them from an atexit handler,
    // which the immediate exit below skips).
    try {
      tools::StopBackgroundAgents(kBackgroundAgentsBudget);
    } catch (...) {
    }
    for (const auto& fn : cleanups) {
      try {
        fn();
      } catch (...) {
        // A failing clean-up must not stop the others or the exit.
      }
    }
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  {
    std::unique_lock lock(done->mu);
    done->cv.wait_for(lock, kCleanupBudget, [&] { return done->done; });
  }

  // Whatever a clean-up or an unwinding task started meanwhile.
  platform::EndAllChildGroups(kChildGrace);

  // 5. Close the debug trace.
  diag::trace::Close();

  // 6. Exit with what was written still reaching its destination.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ExitNow(code);
}

bool ShutdownStarted() { return S().started.load(); }

void Shutdown() { diag::trace::Close(); }

}  // namespace tavrune::app

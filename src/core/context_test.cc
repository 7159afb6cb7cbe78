/*
 * Tests of contexts and errors: cancellation reaching children and value contexts, hooks run once
 * or never once removed, deadlines waking waiters, a cancel from another thread, and the cause
 * chain that Wrap and WrapAs build.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrune::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndRunsHooks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  static const ValueKey<std::string> kKey{"k"};
  // The value context has no cancel of its own; it ends with the child it wraps, as the Done
  // checks after cancel() show.
  auto valued = WithValue(child, kKey, std::string("v"));
  std::atomic<int> hooks{0};
  // The returned DoneHook must stay alive, because destroying it unregisters the hook and it would
  // never run.
  auto hook = valued->OnDone([&] { hooks++; });
  EXPECT_FALSE(valued->Done());
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(valued->Done());
  EXPECT_TRUE(valued->Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(hooks.load(), 1);
  cancel();  // a second cancel does nothing
  EXPECT_EQ(hooks.load(), 1);
  ASSERT_NE(valued->Value(kKey), nullptr);
  EXPECT_EQ(*valued->Value(kKey), "v");
  static const ValueKey<int> kOther{"o"};
  // Lookup matches the address of the key object, so a key never set gives nullptr and ValueOr
  // falls back to 7.
  EXPECT_EQ(valued->Value(kOther), nullptr);
  EXPECT_EQ(valued->ValueOr(kOther, 7), 7);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel();
}

TEST(Context, DeadlineFiresHooksAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  std::atomic<bool> fired{false};
  auto hook = ctx->OnDone([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  // The 30 ms deadline ends the context long before 5 s, so Wait returns true; the 2 s bound
  // catches a wait that ran to its limit.
  EXPECT_TRUE(ctx->Wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(ctx->Err().Is(ErrorKind::kDeadline));
  // A child inherits the nearer deadline.
  auto [child, c2] = WithTimeout(ctx, 1h);
  // The parent is already past its deadline, so the child is done at once despite its hour.
  EXPECT_TRUE(child->Done());
}

TEST(Context, RemovedHookDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    // The hook is destroyed at the end of this block, before cancel(), which is what removes it.
    auto hook = ctx->OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  // A hook added after the end runs at once.
  bool late = false;
  auto hook = ctx->OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx->Wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Error, WrapKeepsKindAndDetail) {
  struct Status : ErrorDetail {
    int code = 503;
  };
  auto detail = std::make_shared<Status>();
  Error base("LLM API transient error 503: busy", ErrorKind::kUnknown, detail);
  Error wrapped = Wrap("save state", Wrap("inner", Error("gone", ErrorKind::kNotFound)));
  EXPECT_EQ(wrapped.message(), "save state: inner: gone");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  // WrapAs keeps base as its cause, so Find and SameAs still reach the 503 detail.
  Error w2 = WrapAs("fallback: " + base.message(), base);
  ASSERT_NE(w2.Find<Status>(), nullptr);
  EXPECT_EQ(w2.Find<Status>()->code, 503);
  EXPECT_TRUE(w2.SameAs(base));
  EXPECT_FALSE(wrapped.SameAs(base));
}

}  // namespace
}  // namespace tavrune::core

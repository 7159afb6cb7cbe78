// A clock for tests of waiting code: Now() stands still and Sleep records the wait and
// returns at once (false when the context has already ended).
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace tavrune::llm {

class FakeClock : public core::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1'700'000'000)))
      : now_(now) {}

  std::chrono::system_clock::time_point Now() override { return now_; }
  bool Sleep(const core::Ctx& ctx, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return !ctx->Done();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::chrono::system_clock::time_point now_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tavrune::llm

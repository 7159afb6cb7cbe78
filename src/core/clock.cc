/*
 * Backs SystemClock with the system clock and context-aware waits, and wraps the reentrant
 * localtime and gmtime calls.
 */
#include "core/clock.h"

namespace tavrune::core {

namespace {
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) override {
    // A zero or negative wait returns at once. Otherwise Wait returns true when ctx ended, hence
    // the negation.
    if (d <= std::chrono::nanoseconds::zero()) return !ctx->Done();
    return !ctx->Wait(d);
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) tm = std::tm{};
#else
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
#endif
  return tm;
}

std::tm UtcTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) tm = std::tm{};
#else
  if (gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
#endif
  return tm;
}

}  // namespace tavrune::core

#include "core/clock.h"

namespace tavrune::core {

namespace {
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) override {
    if (d <= std::chrono::nanoseconds::zero()) return !ctx->Done();
    return !ctx->Wait(d);
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tavrune::core

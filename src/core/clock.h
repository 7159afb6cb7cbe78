// An injectable clock: code that waits (retry back-off, polling) takes one so tests
// can run without sleeping.
#pragma once

#include <chrono>
#include <ctime>

#include "core/context.h"

namespace tavrune::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits d or until ctx ends; true when the whole wait passed, false when ctx ended.
  virtual bool Sleep(const Ctx& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clock (process-wide).
Clock& SystemClock();

// The broken-down local and UTC times of a moment, safe to call from any thread; all
// fields zero when the moment cannot be converted.
std::tm LocalTm(std::time_t t);
std::tm UtcTm(std::time_t t);

}  // namespace tavrune::core

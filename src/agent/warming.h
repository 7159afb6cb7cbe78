// The cold-start notice: the gateway's model instances sleep when idle, and the first
// answer after a pause may take minutes. A stream attempt that follows a long pause starts
// a detector that, when no text has come after 3 s, reports the pool's state as
// "llm_warming" events every 7 s until the first text piece, a ready pool or the end of
// the attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/event.h"
#include "agent/session.h"
#include "core/clock.h"
#include "core/context.h"
#include "llm/pool.h"

namespace tavrune::llm {
class Client;
}

namespace tavrune::agent {

inline constexpr std::chrono::minutes kColdStartIdle{30};
inline constexpr std::chrono::seconds kWarmingFirstWait{3};
inline constexpr std::chrono::seconds kWarmingPollInterval{7};

// Where the detector's waits and elapsed times come from (tests put a clock here that
// does not sleep); absent: the system clock.
inline const core::ValueKey<core::Clock*> kWarmingClockKey{"agent.warming_clock"};

// True when the session has had no successful answer yet or the last one is at least
// 30 minutes old.
bool shouldDetectColdStart(const Session& session, std::chrono::system_clock::time_point now);
// "backup", "main" or "" from the booting instances' names.
std::string classifyRoleFromStatus(const std::vector<llm::InstanceStatus>& instances);
// "early" below 120 s, "mid" below 240 s, "late" below 360 s, else "overdue".
std::string WarmingPhase(std::int64_t elapsed_sec);

// A running detector. Stop is idempotent and may be called from any thread; after it
// returns no further event is emitted. Destroying the handle stops the detector and waits
// for its task.
class ColdStartDetector {
 public:
  ColdStartDetector() = default;
  ColdStartDetector(ColdStartDetector&&) noexcept = default;
  ColdStartDetector& operator=(ColdStartDetector&& other) noexcept;
  ColdStartDetector(const ColdStartDetector&) = delete;
  ColdStartDetector& operator=(const ColdStartDetector&) = delete;
  ~ColdStartDetector();

  void Stop();
  bool Running() const { return state_ != nullptr; }

  struct State;

 private:
  friend ColdStartDetector startWarmingDetector(const core::Ctx&, llm::Client&, const OnEvent&, core::Clock&);
  std::shared_ptr<State> state_;
  std::thread task_;
};

// Starts a detector on the attempt's context; the client's gateway and key are asked for
// the pool status.
ColdStartDetector startWarmingDetector(const core::Ctx& ctx, llm::Client& client, const OnEvent& on_event,
                                       core::Clock& clock);
// The stream attempt's entry: a detector when shouldDetectColdStart holds, else an idle
// handle. The clock is the context's kWarmingClockKey, else the system clock.
ColdStartDetector StartColdStartDetector(const core::Ctx& ctx, llm::Client& client, const Session& session,
                                         const OnEvent& on_event);

}  // namespace tavrune::agent

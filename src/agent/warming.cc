/*
 * Implements the cold-start detector. StartColdStartDetector uses the session's last answer time
 * to decide whether to start it; startWarmingDetector then runs RunDetector on a thread under a
 * cancellable child context. RunDetector waits, asks for the pool status, and unless an instance
 * is ready and none is booting, emits llm_warming events while polling. The handle and the thread
 * share a State: a mutex guards the stopped flag, and the cancel function ends the thread's waits.
 * The destructor and move assignment stop the thread and join it before the handle lets go of it.
 */
#include "agent/warming.h"

#include <mutex>
#include <utility>

#include "llm/client.h"

namespace tavrune::agent {

struct ColdStartDetector::State {
  std::mutex mu;
  bool stopped = false;
  std::function<void()> cancel;

  // Emits unless stopped; Stop waits for an emission in progress, so nothing is emitted
  // after Stop has returned.
  void Emit(const OnEvent& on_event, const std::string& state, const std::string& role, std::int64_t elapsed) {
    std::lock_guard lock(mu);
    if (stopped || !on_event) return;
    on_event(Event{events::kLLMWarming, "",
                   core::Json{{"state", state}, {"role", role}, {"elapsed_sec", elapsed}, {"phase", WarmingPhase(elapsed)}}});
  }
};

namespace {

// Ready wins over booting: with both true the state is "ready".
std::string PoolState(bool any_ready, bool any_booting) {
  if (any_ready) return "ready";
  if (any_booting) return "booting_runtime";
  return "waiting_for_server";
}

void RunDetector(const std::shared_ptr<ColdStartDetector::State>& st, const core::Ctx& ctx, llm::PoolClient pool,
                 const OnEvent& on_event, core::Clock& clock) {
  // The first wait ends early when the context is cancelled, and then nothing is emitted; a failed
  // status query also ends the detector silently.
  if (!clock.Sleep(ctx, kWarmingFirstWait) || ctx->Done()) return;
  auto instances = pool.Status(ctx);
  if (!instances.ok()) return;
  const bool ready = llm::AnyReady(*instances);
  const bool booting = llm::AnyBooting(*instances);
  // Only a pool with an instance ready and nothing booting stays silent; ready while another boots
  // still reports.
  if (ready && !booting) return;

  // Elapsed time counts from after the status check, so the first report carries 0 and phase
  // "early".
  const auto start = clock.Now();
  st->Emit(on_event, PoolState(ready, booting), classifyRoleFromStatus(*instances), 0);
  pool.PollWarming(
      ctx, kWarmingPollInterval,
      [&](bool, bool any_booting, bool any_ready, const std::string& role, double) {
        // Truncated to whole seconds, e.g. 7.9 s reports 7.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
        st->Emit(on_event, PoolState(any_ready, any_booting), role, static_cast<std::int64_t>(elapsed));
      },
      clock);
}

}  // namespace

bool shouldDetectColdStart(const Session& session, std::chrono::system_clock::time_point now) {
  // A default time_point means no answer has been recorded yet.
  if (session.LastLLMCall == std::chrono::system_clock::time_point{}) return true;
  return now - session.LastLLMCall >= kColdStartIdle;
}

std::string classifyRoleFromStatus(const std::vector<llm::InstanceStatus>& instances) {
  return llm::classifyRole(instances);
}

std::string WarmingPhase(std::int64_t elapsed_sec) {
  if (elapsed_sec < 120) return "early";
  if (elapsed_sec < 240) return "mid";
  if (elapsed_sec < 360) return "late";
  return "overdue";
}

// Stops and joins the current thread first; assigning onto a joinable std::thread would call
// std::terminate.
ColdStartDetector& ColdStartDetector::operator=(ColdStartDetector&& other) noexcept {
  if (this != &other) {
    Stop();
    if (task_.joinable()) task_.join();
    state_ = std::move(other.state_);
    task_ = std::move(other.task_);
  }
  return *this;
}

ColdStartDetector::~ColdStartDetector() {
  Stop();
  if (task_.joinable()) task_.join();
}

void ColdStartDetector::Stop() {
  if (!state_) return;
  std::function<void()> cancel;
  {
    std::lock_guard lock(state_->mu);
    // A second Stop finds the flag set and returns, so cancel runs at most once.
    if (state_->stopped) return;
    state_->stopped = true;
    cancel = state_->cancel;
  }
  // Called outside the lock, after stopped is set; an Emit already running finished before the
  // lock was taken here.
  if (cancel) cancel();
}

ColdStartDetector startWarmingDetector(const core::Ctx& ctx, llm::Client& client, const OnEvent& on_event,
                                       core::Clock& clock) {
  ColdStartDetector detector;
  auto child = core::WithCancel(ctx);
  detector.state_ = std::make_shared<ColdStartDetector::State>();
  detector.state_->cancel = child.cancel;
  // The thread holds its own shared_ptr to the State, so the State lives as long as the thread.
  // The clock is taken by reference and must outlive the detector, which the join in the
  // destructor and move assignment bounds.
  detector.task_ = std::thread([st = detector.state_, task_ctx = child.ctx, pool = llm::PoolClient(client), on_event,
                                &clock]() mutable { RunDetector(st, task_ctx, std::move(pool), on_event, clock); });
  return detector;
}

ColdStartDetector StartColdStartDetector(const core::Ctx& ctx, llm::Client& client, const Session& session,
                                         const OnEvent& on_event) {
  core::Clock* clock = ctx->ValueOr<core::Clock*>(kWarmingClockKey, nullptr);
  if (clock == nullptr) clock = &core::SystemClock();
  // An idle handle: Running() is false and Stop does nothing.
  if (!shouldDetectColdStart(session, clock->Now())) return ColdStartDetector();
  return startWarmingDetector(ctx, client, on_event, *clock);
}

}  // namespace tavrune::agent

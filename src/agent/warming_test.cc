/*
 * Tests the cold-start detector. Its plain rules are checked directly: when to detect, the phase
 * boundaries, and the role taken from instance names. Whole runs go through RunGraph against the
 * fake gateway, with the pool status and the reply delay set for each case. A GateClock passed in
 * through kWarmingClockKey lets the detector's first waits pass at once and holds later ones until
 * cancellation, so the number of warming reports does not depend on real timing. Recorder collects
 * events under a lock, so the callback may be called from any thread.
 */
#include "agent/warming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/graph.h"
#include "agent/temp_workspace.h"
#include "llm/client.h"
#include "llm/context_keys.h"
#include "testing/fake_gateway.h"

namespace tavrune::agent {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using tavrune::testing::FakeGateway;
using tavrune::testing::Reply;

// The same key goes to the gateway and to the run's credentials, so the chat and pool-status
// requests are accepted.
constexpr char kWarmKey[] = "sk-warm";

// Time moves only when the detector waits; the first `free` waits pass at once, later ones
// last until the detector is stopped.
class GateClock : public core::Clock {
 public:
  explicit GateClock(int free) : free_(free) {}
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const core::Ctx& ctx, std::chrono::nanoseconds d) override {
    bool gate;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      // Example with free_ = 3: the first three waits return at once and the fourth blocks.
      gate = ++sleeps_ > free_;
    }
    // Fake time has already moved by `d` when the block begins; after cancellation the wait
    // returns false because the context is done.
    if (gate) ctx->WaitDone();
    return !ctx->Done();
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  int free_;
  int sleeps_ = 0;
};

// A status body with one instance whose name and status the test chooses; the name is what the
// role is taken from.
core::Json Pool(const std::string& name, const std::string& status) {
  return {{"instances", {{{"instance_id", "i1"}, {"name", name}, {"status", status}}}}};
}

class Recorder {
 public:
  OnEvent Fn() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    };
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Of(const std::string& type) {
    std::vector<Event> out;
    for (const auto& ev : Events()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST(ColdStartTest, WhenToDetectAndPhases) {
  const auto now = std::chrono::system_clock::now();
  Session s;
  EXPECT_TRUE(shouldDetectColdStart(s, now));
  s.LastLLMCall = now - minutes(10);
  EXPECT_FALSE(shouldDetectColdStart(s, now));
  s.LastLLMCall = now - minutes(30);
  // The limit is inclusive: exactly 30 minutes idle already counts as a cold start.
  EXPECT_TRUE(shouldDetectColdStart(s, now));
  s.LastLLMCall = now - minutes(31);
  EXPECT_TRUE(shouldDetectColdStart(s, now));

  struct Case {
    std::int64_t elapsed;
    const char* phase;
  };
  for (const Case& c : {Case{0, "early"}, Case{119, "early"}, Case{120, "mid"}, Case{239, "mid"}, Case{240, "late"},
                        Case{359, "late"}, Case{360, "overdue"}, Case{5000, "overdue"}}) {
    EXPECT_EQ(WarmingPhase(c.elapsed), c.phase) << c.elapsed;
  }
  // A name of one family gives "backup", another gives "main"; the mapping itself belongs to
  // llm::classifyRole.
  EXPECT_EQ(classifyRoleFromStatus({{"", "Gemma-E4B", "starting", false, {}}}), "backup");
  EXPECT_EQ(classifyRoleFromStatus({{"", "Qwen 32B", "warming", false, {}}}), "main");
}

class WarmingRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start().ok()); }

  // One run whose answer's first piece comes after `delay_ms`.
  std::vector<Event> Run(int delay_ms, core::Clock* clock, Session& session) {
    Reply reply;
    reply.chunks = {"준비됐습니다.", " 끝."};
    // The pause before the first piece is real time; the detector's own waits run on the clock
    // that was passed in.
    reply.delay_ms = delay_ms;
    gw_.AddReply(reply);
    core::Ctx ctx = core::WithValue(core::Background(), llm::kCredentialsKey, llm::Credentials{gw_.url(), kWarmKey});
    if (clock != nullptr) ctx = core::WithValue(ctx, kWarmingClockKey, clock);
    Recorder rec;
    RunGraph(ctx, "안녕", session, rec.Fn());
    return rec.Events();
  }

  TempWorkspace ws_;
  FakeGateway gw_{kWarmKey};
};

std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(ev.Type);
  return out;
}

TEST_F(WarmingRunTest, ReportsWhileBootingAndStopsAtTheFirstPiece) {
  gw_.SetPoolStatus(200, Pool("Qwen3-32B-L40S", "warming"));
  GateClock clock(3);  // the 3 s wait and two 7 s poll intervals pass at once
  Session session;
  auto events = Run(1500, &clock, session);

  // thinking, the warming reports, then the answer; nothing after the first chunk.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Type, events::kThinking);
  EXPECT_EQ(events.back().Type, events::kDone);
  std::vector<Event> warming;
  std::size_t i = 1;
  // Warming reports may only follow the opening thinking event without a gap; the next loop fails
  // on any that come later.
  for (; i < events.size() && events[i].Type == events::kLLMWarming; ++i) warming.push_back(events[i]);
  for (; i < events.size(); ++i) EXPECT_NE(events[i].Type, events::kLLMWarming) << "event " << i << " after the text began";
  // The first event after the reports is a chunk, so reporting ended with the first piece of text.
  EXPECT_EQ(events[1 + warming.size()].Type, events::kChunk);

  // The detector's report at 3 s, the first poll at once, then polls every 7 s. Four
  // reports are the full set this clock allows; the answer's 1.5 s leave ample time.
  ASSERT_GE(warming.size(), 2u);
  ASSERT_LE(warming.size(), 4u);
  // Each free wait moves fake time by exactly 3 or 7 s, so the values are exact: 0 from the first
  // report and the first poll, then 7 and 14. All are below 120, hence "early".
  const std::int64_t elapsed[] = {0, 0, 7, 14};
  for (std::size_t k = 0; k < warming.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(warming[k].Message, "");
    EXPECT_EQ(warming[k].Data["state"], "booting_runtime");
    EXPECT_EQ(warming[k].Data["role"], "main");
    EXPECT_EQ(warming[k].Data["elapsed_sec"], elapsed[k]);
    EXPECT_EQ(warming[k].Data["phase"], "early");
  }
  // The successful answer records the call time, so a further run within 30 minutes in this
  // session would start no detector.
  EXPECT_NE(session.LastLLMCall, std::chrono::system_clock::time_point{});
}

TEST_F(WarmingRunTest, SilentWhenReadyFastOrRecent) {
  struct Case {
    const char* name;
    int status;
    core::Json pool;
    int delay_ms;
    bool real_clock;
    bool recent_call;
  };
  // Each case is silent for its own reason. A ready pool ends RunDetector after the status check,
  // and a 401 makes the status query fail. A real clock's 3 s first wait is cancelled when the
  // attempt ends early, and a recent answer starts no detector.
  const Case cases[] = {
      {"ready pool", 200, Pool("Qwen3-32B", "ready"), 600, false, false},
      {"status refused", 401, core::Json{{"error", "unauthorized"}}, 600, false, false},
      {"first piece within 3 s", 200, Pool("Qwen3-32B", "warming"), 300, true, false},
      {"answer 10 minutes ago", 200, Pool("Qwen3-32B", "warming"), 600, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_.SetPoolStatus(c.status, c.pool);
    // 100 free waits never block, so any silence comes from the detector's own conditions, not
    // from a held clock.
    GateClock clock(100);
    Session session;
    if (c.recent_call) session.LastLLMCall = std::chrono::system_clock::now() - minutes(10);
    auto events = Run(c.delay_ms, c.real_clock ? nullptr : &clock, session);
    // Exactly the plain run's sequence, with no llm_warming event anywhere.
    EXPECT_EQ(Types(events), (std::vector<std::string>{events::kThinking, events::kChunk, events::kChunk,
                                                       events::kStream, events::kDone}));
  }
}

}  // namespace
}  // namespace tavrune::agent

/*
 * Tests PoolClient against a FakeGateway that serves a pool status the test can set and records
 * the requests it receives. A RawServer supplies malformed bodies, and a closed port supplies
 * transport errors. The fact and role helpers are checked on hand-built records. Polling tests use
 * StepClock, which advances only when the poller sleeps and cancels the context after a set number
 * of sleeps. That makes every loop end on its own and makes each elapsed time an exact multiple of
 * the interval.
 */
#include "llm/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "llm/client.h"
#include "llm/test_server.h"
#include "testing/fake_gateway.h"

namespace tavrune::llm {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavrune::testing::FakeGateway;

// The gateway is built with this key, and the tests that send any other key get 401.
constexpr char kPoolKey[] = "sk-pool";

// is_warm is true only for "ready", and the id is "i-" followed by the name, which the decode test
// checks.
core::Json Instance(const std::string& name, const std::string& status) {
  return {{"instance_id", "i-" + name}, {"name", name}, {"status", status}, {"is_warm", status == "ready"},
          {"capabilities", {"chat"}}};
}

core::Json Pool(std::vector<core::Json> instances) { return {{"instances", instances}}; }

// Builds records with only the name and status set, which is all the fact and role helpers read.
std::vector<InstanceStatus> Instances(std::vector<std::pair<std::string, std::string>> rows) {
  std::vector<InstanceStatus> out;
  for (auto& [name, status] : rows) out.push_back({"", name, status, false, {}});
  return out;
}

// Time moves only when the poller waits. After `max_sleeps` waits the context is cancelled,
// which ends polling the way the end of a round does.
class StepClock : public core::Clock {
 public:
  StepClock(std::function<void()> cancel, int max_sleeps) : cancel_(std::move(cancel)), max_sleeps_(max_sleeps) {}
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Records the wait and advances time by it. Sleeps before the max_sleeps-th return !Done. The
  // max_sleeps-th sleep cancels the context and returns false; with a cap of 3, the poller makes
  // three polls and three sleeps.
  bool Sleep(const core::Ctx& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      // The cast is needed because system_clock's duration type may differ from nanoseconds.
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      if (static_cast<int>(sleeps_.size()) < max_sleeps_) return !ctx->Done();
    }
    cancel_();
    return false;
  }
  std::vector<nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_{seconds(1'700'000'000)};
  std::vector<nanoseconds> sleeps_;
  std::function<void()> cancel_;
  int max_sleeps_;
};

// The arguments of one callback call, kept for later checks.
struct Poll {
  bool all_offline, any_booting, any_ready;
  std::string role;
  double elapsed;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.Start().ok());
    // Rebuilds the client with the gateway's URL once Start succeeds, and the ASSERT fails the
    // test if it does not.
    client_ = Client::NewWithCreds(gw_.url(), kPoolKey);
  }
  FakeGateway gw_{kPoolKey};
  Client client_ = Client::NewWithCreds("http://127.0.0.1:1", kPoolKey);  // replaced once the gateway listens
};

TEST_F(PoolTest, StatusSendsTheKeyAndDecodesInstances) {
  gw_.SetPoolStatus(200, Pool({Instance("gemma 26B (L40S)", "ready"), Instance("e4b-l4", "warming")}));
  PoolClient pool(client_);
  auto got = pool.Status(core::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].InstanceID, "i-gemma 26B (L40S)");
  EXPECT_EQ((*got)[0].Name, "gemma 26B (L40S)");
  EXPECT_EQ((*got)[0].Status, "ready");
  EXPECT_TRUE((*got)[0].IsWarm);
  EXPECT_EQ((*got)[0].Capabilities, std::vector<std::string>{"chat"});
  EXPECT_EQ((*got)[1].Status, "warming");

  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/llm/status");
  EXPECT_EQ(reqs[0].headers["Authorization"], std::string("Bearer ") + kPoolKey);
  EXPECT_EQ(reqs[0].headers["Accept"], "application/json");
}

TEST_F(PoolTest, StatusErrors) {
  // A wrong key: the one unauthorized error.
  HttpClient http;
  // Uses its own HttpClient and the wrong key, so the gateway answers 401.
  PoolClient wrong_key(gw_.url(), "sk-wrong", http);
  auto unauthorized = wrong_key.Status(core::Background());
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_TRUE(unauthorized.error().SameAs(ErrUnauthorized()));

  gw_.SetPoolStatus(503, core::Json{{"error", "busy"}});
  auto busy = PoolClient(client_).Status(core::Background());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "status HTTP 503");

  RawServer raw;
  raw.Add({200, "application/json", "not json", 0});
  // These replies are used in order. The first four fail to decode: text that is not JSON, a list
  // given as an object, a numeric name and an empty body.
  raw.Add({200, "application/json", R"({"instances": {"name": "x"}})", 0});
  raw.Add({200, "application/json", R"({"instances": [{"name": 7}]})", 0});
  raw.Add({200, "application/json", "", 0});
  // The fifth reply's null list and unknown "extra" key decode to an empty pool.
  raw.Add({200, "application/json", R"({"instances": null, "extra": 1})", 0});
  PoolClient pool(raw.url(), kPoolKey, http);
  for (int i = 0; i < 4; ++i) {
    auto bad = pool.Status(core::Background());
    ASSERT_FALSE(bad.ok()) << i;
    EXPECT_THAT(bad.error().message(), StartsWith("status decode: ")) << i;
  }
  auto empty = pool.Status(core::Background());
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  std::string gone_url;
  {
    RawServer gone;
    gone_url = gone.url();
  }
  // The closed port yields a transport error, which Status wraps as "status request failed".
  auto refused = PoolClient(gone_url, kPoolKey, http).Status(core::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("status request failed: "));
  EXPECT_THAT(refused.error().message(), HasSubstr("connection refused"));
}

TEST(PoolFactsTest, DerivedFactsAndRole) {
  auto empty = Instances({});
  // An empty list is neither offline, booting nor ready.
  EXPECT_FALSE(AllOffline(empty));
  EXPECT_FALSE(AnyBooting(empty));
  EXPECT_FALSE(AnyReady(empty));
  EXPECT_EQ(classifyRole(empty), "");

  // "stopped" and "" both count as offline.
  auto offline = Instances({{"a", "stopped"}, {"b", ""}});
  EXPECT_TRUE(AllOffline(offline));
  EXPECT_FALSE(PoolStatus{Instances({{"a", "ready"}, {"b", "stopped"}})}.AllOffline());
  EXPECT_TRUE(PoolStatus{Instances({{"a", "starting"}})}.AnyBooting());
  EXPECT_TRUE(PoolStatus{Instances({{"a", "ready"}})}.AnyReady());

  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    const char* role;
  };
  const Case cases[] = {
      {{{"Gemma E4B (L4)", "starting"}, {"Qwen 32B (L40S)", "warming"}}, "backup"},  // backup wins
      {{{"qwen-32B-L40S", "warming"}}, "main"},
      {{{"qwen 32B L40S", "warming"}}, "backup"},   // " l4" matches before "l40s"
      {{{"qwen 32B (L40S)", "warming"}}, "backup"},  // "(l4" likewise
      {{{"gemma-26b", "starting"}}, "main"},
      {{{"E4B", "ready"}, {"26B", "stopped"}}, ""},  // only booting instances count
      {{{"mystery", "warming"}}, ""},
  };
  for (const auto& c : cases) {
    // The first name is streamed into the failure message to show which case failed.
    EXPECT_EQ(classifyRole(Instances(c.rows)), c.role) << c.rows[0].first;
  }
}

TEST_F(PoolTest, PollWarmingStopsAtTheFirstReadyPoll) {
  gw_.SetPoolStatus(200, Pool({Instance("qwen-32B-L40S", "warming")}));
  auto cc = core::WithCancel(core::Background());
  // The cap of 100 sleeps is only a bound; the ready poll ends the loop first.
  StepClock clock(cc.cancel, 100);
  std::vector<Poll> polls;
  PoolClient(client_).PollWarming(
      cc.ctx, nanoseconds(0),
      [&](bool all_offline, bool any_booting, bool any_ready, const std::string& role, double elapsed) {
        polls.push_back({all_offline, any_booting, any_ready, role, elapsed});
        // After the third callback the gateway switches to ready, so the fourth poll sees ready
        // and the loop returns without a fourth sleep.
        if (polls.size() == 3) gw_.SetPoolStatus(200, Pool({Instance("qwen-32B-L40S", "ready")}));
      },
      clock);
  ASSERT_EQ(polls.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(polls[i].any_booting);
    EXPECT_FALSE(polls[i].any_ready);
    EXPECT_EQ(polls[i].role, "main");
    EXPECT_DOUBLE_EQ(polls[i].elapsed, 7.0 * i);  // at once, then every 7 s (zero interval)
  }
  EXPECT_TRUE(polls[3].any_ready);
  EXPECT_FALSE(polls[3].all_offline);
  // The role is empty because the one instance is now ready, not booting.
  EXPECT_EQ(polls[3].role, "");
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{seconds(7), seconds(7), seconds(7)}));
  // The context is still live, which shows the loop ended on the ready poll and not on StepClock's
  // cap.
  EXPECT_FALSE(cc.ctx->Done());
}

TEST_F(PoolTest, PollWarmingSkipsFailedPollsUntilTheContextEnds) {
  HttpClient http;
  PoolClient wrong_key(gw_.url(), "sk-wrong", http);  // every poll is a 401
  auto cc = core::WithCancel(core::Background());
  // A cap of 3 allows three polls and three sleeps before the cancel.
  StepClock clock(cc.cancel, 3);
  int calls = 0;
  wrong_key.PollWarming(cc.ctx, seconds(2), [&](bool, bool, bool, const std::string&, double) { ++calls; }, clock);
  // Every poll failed, so the callback never ran, yet each poll still reached the gateway.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{seconds(2), seconds(2), seconds(2)}));
  EXPECT_EQ(gw_.Requests().size(), 3u);

  // An empty pool reports nothing ready and keeps polling.
  gw_.ClearRequests();
  auto cc2 = core::WithCancel(core::Background());
  // A cap of 2 allows two polls.
  StepClock clock2(cc2.cancel, 2);
  std::vector<Poll> polls;
  PoolClient(client_).PollWarming(
      cc2.ctx, seconds(1),
      [&](bool all_offline, bool any_booting, bool any_ready, const std::string& role, double elapsed) {
        polls.push_back({all_offline, any_booting, any_ready, role, elapsed});
      },
      clock2);
  ASSERT_EQ(polls.size(), 2u);
  // An empty pool reports nothing offline, booting or ready, so the loop runs until the context
  // ends.
  EXPECT_FALSE(polls[1].all_offline || polls[1].any_booting || polls[1].any_ready);
  EXPECT_EQ(polls[1].role, "");
}

}  // namespace
}  // namespace tavrune::llm

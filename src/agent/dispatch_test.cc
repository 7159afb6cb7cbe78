/*
 * Exercises dispatchCalls and its helpers with fake tools in a per-test registry. A fake
 * permission engine, a fake hook runner and a scripted input function enter the context only when
 * a test sets them. Recorder keeps the tools' own log lines and the dispatcher's events in one
 * list under one mutex, so their order shows whether a call was announced before or after it ran.
 * Concurrency makes batched Read calls block until a given number run at once, which proves real
 * parallelism and the cap of four. The free tests at the end call trackPostExecution,
 * looksLikeError, the failure hints and ToolLabel directly.
 */
#include "agent/dispatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/labels.h"
#include "core/strings.h"
#include "tools/args.h"
#include "tools/context_keys.h"

namespace tavrune::agent {
namespace {

using core::Json;
namespace fs = std::filesystem;

// What the fake tools and the event callback saw, in order.
class Recorder {
 public:
  // Locks because batched handlers log from several threads at the same time.
  void Log(std::string entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }
  // Returns a copy, so a test can scan it with no lock held.
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  OnEvent Callback() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      log_.push_back(ev.Type + ":" + ev.Message);
    };
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Event> events_;
};

// Counts running handlers; a handler asked to wait holds until `n` run at once.
class Concurrency {
 public:
  // Raises the active count, keeps the peak and wakes all waiters so a handler that is already
  // holding sees the new peak. With wait_for 2, the first Read waits until the second enters and
  // max_ reaches 2.
  void Enter(std::int64_t wait_for) {
    std::unique_lock lock(mu_);
    ++active_;
    max_ = std::max(max_, active_);
    cv_.notify_all();
    // When the calls never overlap, the wait ends after 20 seconds and reached_ becomes false.
    // Because it is only ever ANDed, it stays false from then on.
    if (wait_for > 0) {
      // Generous bound: only reached when the calls do not run together.
      reached_ = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return max_ >= wait_for; }) && reached_;
    }
  }
  // finished_ counts handlers that have left; one test reads it at each tool_start.
  void Leave() {
    std::lock_guard lock(mu_);
    --active_;
    ++finished_;
  }
  int Max() const {
    std::lock_guard lock(mu_);
    return max_;
  }
  bool Reached() const {
    std::lock_guard lock(mu_);
    return reached_;
  }
  int Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  int max_ = 0;
  int finished_ = 0;
  // Starts true, so a test whose handlers never wait still reports success.
  bool reached_ = true;
};

// Permission engine that takes its verdict from a function the test supplies. The mode is fixed at
// the default and SetMode does nothing.
class FakeEngine : public policy::Engine {
 public:
  std::function<policy::Evaluation(const policy::ToolMetadata&, const std::string&)> fn;
  policy::Evaluation Evaluate(const policy::ToolMetadata& tool, const std::string& target) const override {
    return fn(tool, target);
  }
  policy::Mode GetMode() const override { return policy::Mode::kDefault; }
  void SetMode(policy::Mode) override {}
};

// Writes the event name into each context it records, so a test can tell later which hook each
// entry in seen came from. Without fn, every hook gets an empty Response.
class FakeHooks : public policy::Runner {
 public:
  std::function<policy::Response(const std::string&, const policy::HookContext&)> fn;
  std::vector<policy::HookContext> seen;
  policy::Response Dispatch(const core::Ctx&, const std::string& event, policy::HookContext hc) override {
    hc.event = event;
    seen.push_back(hc);
    return fn ? fn(event, hc) : policy::Response{};
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // Every test starts with Read, which is read-only and concurrency-safe, and Edit, which is
  // neither. Other tools are added per test.
  void SetUp() override {
    registry_ = std::make_shared<tools::Registry>();
    // "Read": concurrency-safe; logs, honours "wait_for" and answers "read <path>".
    AddTool("Read", true, true, [this](const core::Ctx&, const tools::Args& args) {
      conc_.Enter(tools::intArg(args, "wait_for", 0));
      rec_.Log("run:Read " + tools::strArg(args, "path"));
      conc_.Leave();
      return "read " + tools::strArg(args, "path");
    });
    // "Edit": runs alone.
    AddTool("Edit", false, false, [this](const core::Ctx&, const tools::Args& args) {
      rec_.Log("run:Edit " + tools::strArg(args, "path"));
      return std::string("edited");
    });
  }

  // Keeps a copy in defs_ so a test can change a field such as NeedsConfirm and register it again
  // with Replace. The returned reference points into defs_, so a change made through it only
  // reaches the dispatcher after Replace.
  tools::ToolDef& AddTool(const std::string& name, bool read_only, bool safe, tools::Handler h) {
    tools::ToolDef def;
    def.Name = name;
    def.ReadOnly = read_only;
    def.ConcurrencySafe = safe;
    def.handler = std::move(h);
    defs_[name] = def;
    registry_->Add(def);
    return defs_[name];
  }
  // Registers a changed definition again under its name; the tests that call it expect the new
  // fields to take effect.
  void Replace(const tools::ToolDef& def) { registry_->Add(def); }

  // Builds a new context on every Run, so an engine, hooks, an input function or a root set
  // between runs of one test apply to the next run. Each is added only when set, and the
  // dispatcher treats a missing one as none.
  core::Ctx Ctx() const {
    core::Ctx ctx = core::WithValue(core::Background(), tools::registryKeyType, registry_);
    if (engine_) ctx = core::WithValue(ctx, tools::engineKeyType, std::shared_ptr<policy::Engine>(engine_));
    if (hooks_) ctx = core::WithValue(ctx, policy::hookRunnerKey, std::shared_ptr<policy::Runner>(hooks_));
    if (input_) ctx = core::WithValue(ctx, tools::inputKeyType, input_);
    if (!root_.empty()) ctx = core::WithValue(ctx, tools::cwdKeyType, root_);
    return ctx;
  }

  // All runs share session_ and rec_, so messages and events pile up across several Runs within
  // one test.
  std::vector<CallResult> Run(const std::vector<ToolCall>& calls, const DispatchOptions& opts = {}) {
    return dispatchCalls(Ctx(), session_, calls, rec_.Callback(), opts);
  }

  std::shared_ptr<tools::Registry> registry_;
  std::map<std::string, tools::ToolDef> defs_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<FakeHooks> hooks_;
  tools::InputFunc input_;
  std::string root_;
  Session session_;
  Recorder rec_;
  Concurrency conc_;
};

// Decodes a call id written in lowercase base 36 and flags any other character. For example, "1z"
// gives 1*36+35 = 71. Used to check that ids grow and that a question id comes right after its
// call id.
std::uint64_t ParseBase36(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << s;
    n = n * 36 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return n;
}

// The nine calls form groups. Reads a and b form a batch that needs two running at once. Edit e
// runs alone. Reads c, d and f form a batch that needs three. Edit h runs alone. Read g is a
// single safe call between two Edits. Edit i runs alone.
TEST_F(DispatchTest, BatchesConsecutiveSafeCallsAndRunsOthersAlone) {
  auto results = Run({{"Read", {{"path", "a"}, {"wait_for", 2}}},
                      {"Read", {{"path", "b"}, {"wait_for", 2}}},
                      {"Edit", {{"path", "e"}}},
                      {"Read", {{"path", "c"}, {"wait_for", 3}}},
                      {"Read", {{"path", "d"}, {"wait_for", 3}}},
                      {"Read", {{"path", "f"}, {"wait_for", 3}}},
                      {"Edit", {{"path", "h"}}},
                      {"Read", {{"path", "g"}}},
                      {"Edit", {{"path", "i"}}}});
  // A batch that ran its calls one after another would have timed out in Enter and cleared
  // reached_.
  EXPECT_TRUE(conc_.Reached()) << "batched reads did not run together";
  auto log = rec_.Log();
  // Batch events come after every call of the batch ran; calls run alone announce first.
  auto pos = [&](const std::string& entry) {
    // Gives the index of the first matching entry, so pos("tool_start:Read") is the first
    // announcement of the first batch.
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  // The first batch is announced only after both of its reads ran, while Edit e is announced
  // before its handler runs.
  const auto first_batch_start = pos("tool_start:Read");
  EXPECT_GT(first_batch_start, pos("run:Read a"));
  EXPECT_GT(first_batch_start, pos("run:Read b"));
  EXPECT_LT(pos("run:Read b"), pos("run:Edit e"));
  EXPECT_LT(pos("tool_start:Edit"), pos("run:Edit e"));
  // The lone Read before the last Edit is not a batch of one: it is announced before it runs.
  auto g = pos("run:Read g");
  // The line just before g's run line must be g's own tool_start.
  EXPECT_EQ(log[static_cast<std::size_t>(g) - 1], "tool_start:Read");

  ASSERT_EQ(results.size(), 9u);
  const std::vector<std::string> want = {"read a", "read b", "edited", "read c", "read d",
                                         "read f", "edited", "read g", "edited"};
  // Call ids must strictly increase across the whole answer, for batched calls and lone calls
  // alike.
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].Result, want[i]);
    EXPECT_TRUE(results[i].Ran);
    EXPECT_FALSE(results[i].IsError);
    std::uint64_t id = ParseBase36(results[i].CallID);
    EXPECT_GT(id, prev);
    prev = id;
  }
  // Conversation and events in call order.
  ASSERT_EQ(session_.Messages.size(), 9u);
  // Each conversation message is a "[Tool: name]" header line followed by the result text.
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(session_.Messages[i].content, "[Tool: " + results[i].Tool + "]\n" + want[i]);
  }
  std::vector<std::string> ends;
  // The tool_end results arrive in call order even though batch members finish in any order. Each
  // tool_start carries its label and the arguments.
  for (const auto& ev : rec_.Events()) {
    if (ev.Type == events::kToolEnd) ends.push_back(ev.Data["result"].get<std::string>());
    if (ev.Type == events::kToolStart) {
      EXPECT_EQ(ev.Data["label"], ToolLabel(ev.Message));
      EXPECT_TRUE(ev.Data.contains("args"));
    }
  }
  EXPECT_EQ(ends, want);
}

TEST_F(DispatchTest, BatchOfSixRunsAtMostFourAtOnce) {
  std::vector<ToolCall> calls;
  // Calls 0 to 3 each wait until four run at once. Calls 4 and 5 do not wait, so they get a worker
  // only after one of the first four leaves.
  for (int i = 0; i < 6; ++i) calls.push_back({"Read", {{"path", std::to_string(i)}, {"wait_for", i < 4 ? 4 : 0}}});
  std::vector<int> finished_at_start;
  // Records, for each tool_start, how many handlers had already finished.
  auto results = dispatchCalls(Ctx(), session_, calls, [&](const Event& ev) {
    if (ev.Type == events::kToolStart) finished_at_start.push_back(conc_.Finished());
  });
  EXPECT_TRUE(conc_.Reached()) << "four calls never ran together";
  // A peak of exactly four shows the cap; six workers running at once could have pushed the peak
  // higher.
  EXPECT_EQ(conc_.Max(), 4);
  // All six announcements see six finished handlers, so the batch's events come only after the
  // whole batch ran.
  EXPECT_EQ(finished_at_start, std::vector<int>(6, 6));
  // Ids were taken in call order before anything ran.
  for (std::size_t i = 1; i < results.size(); ++i) {
    // Consecutive ids differ by exactly one, so no other id was drawn between them.
    EXPECT_EQ(ParseBase36(results[i].CallID), ParseBase36(results[i - 1].CallID) + 1);
    EXPECT_EQ(results[i].Result, "read " + std::to_string(i));
  }
}

TEST_F(DispatchTest, FailuresBecomeResultTexts) {
  // Boom throws, Fails returns a text with a 404 status, and Nope is not registered at all.
  AddTool("Boom", false, false, [](const core::Ctx&, const tools::Args&) -> std::string {
    throw std::runtime_error("broken");
  });
  AddTool("Fails", false, false, [](const core::Ctx&, const tools::Args&) { return std::string("404 not found"); });
  auto results = Run({{"Nope", {}}, {"Boom", {}}, {"Fails", {}}, {"Edit", {{"path", "x"}}}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Result, "Error: unknown tool 'Nope'");
  EXPECT_TRUE(results[0].IsError);
  EXPECT_EQ(results[1].Result, "");  // a handler that throws yields an empty result
  EXPECT_FALSE(results[1].IsError);
  EXPECT_TRUE(results[2].IsError);
  EXPECT_EQ(results[3].Result, "edited");  // and the run goes on
  // The call that threw still leaves a conversation message, with an empty body under the header.
  EXPECT_EQ(session_.Messages[1].content, "[Tool: Boom]\n");
  // Without a registry every tool is unknown.
  Session s;
  // A plain background context has no registry. A null event callback is accepted as well.
  auto none = dispatchCalls(core::Background(), s, {{"Read", {}}}, nullptr);
  EXPECT_EQ(none[0].Result, "Error: unknown tool 'Read'");
}

TEST_F(DispatchTest, CancelledContextRunsNothing) {
  auto cancel = core::WithCancel(Ctx());
  cancel.cancel();
  // Cancelled before dispatch, so both calls come back with Ran false and empty results. No tool
  // runs, no event fires and the conversation stays empty.
  auto results = dispatchCalls(cancel.ctx, session_, {{"Edit", {}}, {"Read", {}}}, rec_.Callback());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].Ran);
  EXPECT_EQ(results[0].Result, "");
  EXPECT_TRUE(rec_.Log().empty());
  EXPECT_TRUE(session_.Messages.empty());
}

TEST_F(DispatchTest, MCPReadCache) {
  int reads = 0, outlines = 0;
  // Each real run bumps a counter, so a repeated number in a result shows that it came from the
  // cache.
  AddTool("mcp__doc__read_text", true, false, [&](const core::Ctx&, const tools::Args& args) {
    return "text " + tools::strArg(args, "id") + " #" + std::to_string(++reads);
  });
  AddTool("mcp__doc__read_document_outline", true, false,
          [&](const core::Ctx&, const tools::Args&) { return "outline #" + std::to_string(++outlines); });
  AddTool("mcp__doc__write_text", false, false, [](const core::Ctx&, const tools::Args&) { return std::string("ok"); });
  AddTool("mcp__doc__broken_write", false, false,
          [](const core::Ctx&, const tools::Args&) { return std::string("Error: nope"); });

  // The first two calls give the same arguments in a different order and share one cache entry.
  // The failed write and the successful write then show which writes invalidate the cache.
  auto r = Run({{"mcp__doc__read_text", {{"id", "1"}, {"b", 2}}},
                {"mcp__doc__read_text", {{"b", 2}, {"id", "1"}}},
                {"mcp__doc__read_text", {{"id", "2"}}},
                {"mcp__doc__read_document_outline", {}},
                {"mcp__doc__broken_write", {}},
                {"mcp__doc__read_text", {{"id", "1"}, {"b", 2}}},
                {"mcp__doc__write_text", {}},
                {"mcp__doc__read_text", {{"id", "1"}, {"b", 2}}},
                {"mcp__doc__read_document_outline", {}}});
  EXPECT_EQ(r[0].Result, "text 1 #1");
  EXPECT_EQ(r[1].Result, "text 1 #1");  // same arguments, cached
  EXPECT_EQ(r[2].Result, "text 2 #2");
  EXPECT_EQ(r[5].Result, "text 1 #1");  // a failed write invalidates nothing
  EXPECT_EQ(r[7].Result, "text 1 #3");  // a successful write dropped the content entries
  EXPECT_EQ(r[8].Result, "outline #1");  // but kept the outline
  // Events[3] is the second call's tool_end. It comes after the first call's start and end and the
  // second call's start.
  EXPECT_EQ(rec_.Events()[3].Data["result"], "text 1 #1");  // the cached result reaches tool_end
  ASSERT_NE(session_.MCPReadCache(), nullptr);
  // The key is the tool name, a bar, and the arguments as compact JSON with sorted keys, so the
  // order of the arguments in a call does not matter.
  EXPECT_EQ(session_.MCPReadCache()->count("mcp__doc__read_text|{\"b\":2,\"id\":\"1\"}"), 1u);
}

TEST_F(DispatchTest, PermissionDecisions) {
  int writes = 0;
  AddTool("Write", false, false, [&](const core::Ctx&, const tools::Args&) {
    ++writes;
    return std::string("written");
  });
  engine_ = std::make_shared<FakeEngine>();
  std::string target_seen;
  // The engine receives the path argument as its target, and this fake decides on that target
  // alone.
  engine_->fn = [&](const policy::ToolMetadata& tool, const std::string& target) {
    target_seen = target;
    const std::string path = target;
    if (path == "deny") return policy::Evaluation{policy::Decision::kDeny, "deny rule: Write(deny)"};
    if (path == "ask") return policy::Evaluation{policy::Decision::kAsk, "ask rule: Write(ask)"};
    // Write is not read-only, so "free" reaches the last branch and gets an ask with "no matching
    // rule".
    if (tool.IsReadOnly()) return policy::Evaluation{policy::Decision::kAllow, "read-only auto-allow"};
    return policy::Evaluation{policy::Decision::kAsk, "no matching rule"};
  };

  // There is no input function yet. A deny rule yields an error that names the rule, an ask rule
  // yields a no-input error, and the no-matching-rule ask is let through.
  auto r = Run({{"Write", {{"path", "deny"}}}, {"Write", {{"path", "ask"}}}, {"Write", {{"path", "free"}}}});
  EXPECT_EQ(r[0].Result,
            "Error: tool call denied by permission rule — deny rule: Write(deny). Tool: Write. Adjust "
            ".tavrune/settings.json permissions to allow this.");
  EXPECT_EQ(r[1].Result, "Error: 사용자 확인이 필요하지만 입력 수단이 없습니다");
  EXPECT_EQ(r[2].Result, "written");  // "no matching rule" goes on without a question
  EXPECT_EQ(writes, 1);
  // Only the "free" call ran, and it was the last target the engine saw.
  EXPECT_EQ(target_seen, "free");

  int asked = 0;
  std::vector<tools::AskRequest> questions;
  tools::AskResult answer{"yes", 0};
  // From here on, the scripted input function answers every question with the option at index 0.
  input_ = [&](const core::Ctx&, const tools::AskRequest& req) -> core::Result<tools::AskResult> {
    ++asked;
    questions.push_back(req);
    return answer;
  };
  // The tool's own confirmation is not asked again after a yes to the permission question.
  defs_["Write"].NeedsConfirm = [](const tools::Args&) {
    return std::optional<tools::AskRequest>(tools::AskRequest{"", "really?", {"yes", "no"}});
  };
  Replace(defs_["Write"]);
  r = Run({{"Write", {{"path", "ask"}}}});
  EXPECT_EQ(r[0].Result, "written");
  // Only the permission question was asked; the tool's own confirmation was skipped.
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(core::Contains(questions[0].Question, "Write"));
  EXPECT_TRUE(core::Contains(questions[0].Question, "ask rule: Write(ask)"));
  // The user sees what the call would do, not only the tool's name.
  EXPECT_TRUE(core::EndsWith(questions[0].Question, "\n대상: ask")) << questions[0].Question;
  EXPECT_EQ(questions[0].Options, (std::vector<std::string>{"yes", "no"}));
  // The question went out as an "ask_user" event under the id the input function got.
  bool saw_ask = false;
  for (const auto& ev : rec_.Events()) {
    if (ev.Type == events::kAskUser && ev.Data["ask_id"] == questions[0].AskID) saw_ask = true;
  }
  EXPECT_TRUE(saw_ask);
  EXPECT_TRUE(core::StartsWith(questions[0].AskID, "ask-"));

  // Option 1 cancels. The result is the cancellation text, it is not counted as an error, and the
  // tool does not run, so writes stays at 2.
  answer = {"아니요", 1};
  r = Run({{"Write", {{"path", "ask"}}}});
  EXPECT_EQ(r[0].Result, "사용자가 취소했습니다.");
  EXPECT_FALSE(r[0].IsError);
  EXPECT_EQ(writes, 2);
}

TEST_F(DispatchTest, ToolConfirmation) {
  int runs = 0;
  AddTool("Danger", false, false, [&](const core::Ctx&, const tools::Args&) {
    ++runs;
    return std::string("done");
  });
  // Asks only when the risky argument is true.
  defs_["Danger"].NeedsConfirm = [](const tools::Args& args) -> std::optional<tools::AskRequest> {
    if (!tools::boolArg(args, "risky")) return std::nullopt;
    return tools::AskRequest{"", "sure?", {"yes", "no"}};
  };
  Replace(defs_["Danger"]);

  struct Case {
    core::Result<tools::AskResult> answer;
    std::string want;
  };
  // An answer "whatever" at index 0 and "예" at index 2 both let the tool run, and index 1 cancels.
  // An input error becomes an error result that names the cause.
  const Case cases[] = {
      {tools::AskResult{"whatever", 0}, "done"},
      {tools::AskResult{"예", 2}, "done"},
      {tools::AskResult{"아니요", 1}, "사용자가 취소했습니다."},
      {core::Error("console closed"), "Error: 확인 중 오류: console closed"},
  };
  std::vector<std::string> ask_ids;
  for (const auto& c : cases) {
    // Captures the current case by reference; Run uses it before the loop moves on.
    input_ = [&](const core::Ctx&, const tools::AskRequest& req) {
      ask_ids.push_back(req.AskID);
      return c.answer;
    };
    auto r = Run({{"Danger", {{"risky", true}}}});
    EXPECT_EQ(r[0].Result, c.want);
    // The question id follows the call id on the same counter.
    EXPECT_EQ(ask_ids.back(), "ask-" + std::to_string(ParseBase36(r[0].CallID) + 1));
  }
  // Only the two cases that proceeded ran the tool.
  EXPECT_EQ(runs, 2);
  input_ = nullptr;
  EXPECT_EQ(Run({{"Danger", {{"risky", false}}}})[0].Result, "done");  // no question for these arguments
}

TEST_F(DispatchTest, HooksBlockRewriteAndFollowUp) {
  std::string seen_path;
  AddTool("Write", false, false, [&](const core::Ctx&, const tools::Args& args) {
    seen_path = tools::strArg(args, "path");
    return std::string("Error: disk full");
  });
  hooks_ = std::make_shared<FakeHooks>();
  // The pre-tool hook blocks Edit with or without a message and rewrites Write's input. The
  // post-tool hook adds a system message for every call that ran.
  hooks_->fn = [](const std::string& event, const policy::HookContext& hc) {
    policy::Response resp;
    if (event == policy::kHookPreToolUse && hc.tool == "Edit") {
      resp.Decision = "block";
      // An empty block message falls back to the generic "blocked by hook" text.
      resp.Message = hc.args.value("path", "") == "quiet" ? "" : "no edits today";
    }
    if (event == policy::kHookPreToolUse && hc.tool == "Write") resp.UpdatedInput = Json{{"path", "rewritten"}};
    if (event == policy::kHookPostToolUse) resp.SystemMessage = "checked " + hc.tool;
    return resp;
  };
  // Write's handler returns a failure text, so the post-tool hook should see failed set.
  auto r = Run({{"Edit", {{"path", "x"}}}, {"Edit", {{"path", "quiet"}}}, {"Write", {{"path", "orig"}}}});
  EXPECT_EQ(r[0].Result, "Error: no edits today (tool: Edit)");
  EXPECT_EQ(r[1].Result, "Error: blocked by hook (tool: Edit)");
  EXPECT_EQ(seen_path, "rewritten");
  EXPECT_EQ(r[2].PostMsg, "checked Write");
  EXPECT_EQ(r[2].Args["path"], "orig");  // the call as parsed
  // The post-tool hook saw the rewritten arguments and the tool's own result, marked as failed.
  const auto& post = hooks_->seen.back();
  EXPECT_EQ(post.event, policy::kHookPostToolUse);
  EXPECT_EQ(post.result, "Error: disk full");
  EXPECT_TRUE(post.failed);
  EXPECT_EQ(post.args["path"], "rewritten");
  EXPECT_EQ(rec_.Events().back().Data["post_msg"], "checked Write");
  EXPECT_FALSE(rec_.Events()[1].Data.contains("post_msg"));  // blocked call: no follow-up
  // None of these calls carries file-write metadata.
  for (const auto& ev : rec_.Events()) {
    if (ev.Type == events::kToolEnd) {
      EXPECT_FALSE(ev.Data.contains("meta"));
    }
  }
}

TEST_F(DispatchTest, FileWriteMetadataAndSeams) {
  // A directory per process under the system temp directory serves as the tools' working
  // directory, passed in the context as root_.
  fs::path dir = fs::temp_directory_path() / ("tvr_dispatch_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  root_ = dir.string();
  auto write_file = [&](const std::string& rel, const std::string& text) {
    std::ofstream(dir / rel, std::ios::binary) << text;
  };
  AddTool("Write", false, false, [&](const core::Ctx&, const tools::Args& args) {
    write_file(tools::strArg(args, "path"), tools::strArg(args, "content"));
    return "Created " + tools::strArg(args, "path");
  });
  AddTool("Edit", false, false, [&](const core::Ctx&, const tools::Args& args) {
    write_file(tools::strArg(args, "path"), "new body");
    return std::string("Edited");
  });
  write_file("old.txt", "old body");

  // Each seam leaves a visible mark. Preflight refuses only refused.txt, offload appends the tool
  // name in brackets, and cap keeps the first seven characters.
  DispatchOptions opts;
  std::vector<std::string> preflighted;
  opts.preflight = [&](const std::string& tool, const Json& args, Session&) {
    preflighted.push_back(tool);
    return tools::strArg(args, "path") == "refused.txt" ? std::string("Error: refused by preflight") : std::string();
  };
  opts.offload = [](const tools::ToolDef& tool, const std::string& result) { return result + " [" + tool.Name + "]"; };
  opts.cap = [](const std::string&, const std::string& result) { return result.substr(0, 7); };

  // The three writes run alone and the two Reads form a batch.
  auto r = Run({{"Write", {{"path", "new.txt"}, {"content", "hello"}}},
                {"Edit", {{"path", "old.txt"}}},
                {"Write", {{"path", "refused.txt"}, {"content", "x"}}},
                {"Read", {{"path", "p1"}}},
                {"Read", {{"path", "p2"}}}},
               opts);
  EXPECT_EQ(r[0].Result, "Created new.txt [Write]");
  // Meta records the path, the content before and after, and whether the file is new. For new.txt
  // the old content is empty and is_new is true.
  EXPECT_EQ(r[0].Meta, (Json{{"kind", "file_write"}, {"tool", "Write"}, {"path", "new.txt"},
                             {"old_content", ""}, {"new_content", "hello"}, {"is_new", true}}));
  EXPECT_EQ(r[1].Meta["old_content"], "old body");
  EXPECT_EQ(r[1].Meta["new_content"], "new body");
  EXPECT_EQ(r[1].Meta["is_new"], false);
  // The preflight refusal becomes the result. The tool does not run, so no file appears, and the
  // call has no metadata.
  EXPECT_EQ(r[2].Result, "Error: refused by preflight");
  EXPECT_TRUE(r[2].Meta.is_null());
  EXPECT_FALSE(fs::exists(dir / "refused.txt"));
  // Batched calls get no preflight check.
  EXPECT_EQ(preflighted, (std::vector<std::string>{"Write", "Edit", "Write"}));
  // Batched calls still go through offload.
  EXPECT_EQ(r[3].Result, "read p1 [Read]");
  EXPECT_EQ(session_.Messages[0].content, "[Tool: Write]\nCreated");  // capped for the conversation only
  // Events[1], the first call's tool_end, keeps the offloaded text without the cap.
  EXPECT_EQ(rec_.Events()[1].Data["result"], "Created new.txt [Write]");
  // Two successful writes counted; the refused one did not.
  EXPECT_EQ(session_.MutationCount, 2);
  fs::remove_all(dir);
}

TEST_F(DispatchTest, StreamingToolReportsChunksWhenRunAlone) {
  auto& def = AddTool("Bash", false, false, [](const core::Ctx&, const tools::Args&) { return std::string("plain"); });
  // A call run alone uses the stream handler instead of the plain one. Each progress line becomes
  // a tool_chunk event between the call's start and end.
  def.streamHandler = [](const core::Ctx&, const tools::Args&, const tools::ProgressFunc& progress) {
    progress("line 1");
    progress("line 2");
    return std::string("streamed");
  };
  Replace(def);
  auto r = Run({{"Bash", {{"command", "ls"}}}});
  EXPECT_EQ(r[0].Result, "streamed");
  EXPECT_EQ(rec_.Log(), (std::vector<std::string>{"tool_start:Bash", "tool_chunk:line 1", "tool_chunk:line 2",
                                                  "tool_end:Bash"}));
}

TEST(TrackPostExecutionTest, MutationsAndGitPreCheck) {
  struct Case {
    std::string tool;
    Json args;
    bool pre_check;
    std::int64_t mutations;
  };
  // Read-only git commands mark the pre-check as passed. A force push or hard reset counts as one
  // mutation, even when chained after git status. "-fx" is not read as a force flag, a command
  // that is not a string changes nothing, and each of the four file tools counts one mutation.
  const Case cases[] = {
      {"Bash", {{"command", "git status"}}, true, 0},
      {"Bash", {{"command", "git rev-parse HEAD"}}, true, 0},
      {"Bash", {{"command", "git status && git push --force"}}, false, 1},
      {"Bash", {{"command", "git push -f origin"}}, false, 1},
      {"Bash", {{"command", "git push -f\torigin"}}, false, 1},
      {"Bash", {{"command", "git push -fx"}}, false, 0},
      {"Bash", {{"command", "git reset --hard HEAD~1"}}, false, 1},
      {"Bash", {{"command", 5}}, false, 0},
      {"Edit", {}, false, 1},
      {"Write", {}, false, 1},
      {"InsertAfter", {}, false, 1},
      {"InsertBefore", {}, false, 1},
      {"Read", {}, false, 0},
  };
  for (const auto& c : cases) {
    // Uses a new session per case, so counts never carry over between cases.
    Session s;
    trackPostExecution(c.tool, c.args, s);
    EXPECT_EQ(s.GitPreChecksOK(), c.pre_check) << c.tool << " " << core::Dump(c.args);
    EXPECT_EQ(s.MutationCount, c.mutations) << c.tool << " " << core::Dump(c.args);
  }
}

TEST(LooksLikeErrorTest, Cases) {
  // Leading whitespace is skipped. "error" matches in any case even inside a longer word, but not
  // after other text. A status needs three digits starting with 4 or 5, so "40", "4a" and "600 ok"
  // are not errors. Empty and blank texts and the cancellation text are not errors either.
  const std::pair<std::string, bool> cases[] = {
      {"404 not found", true}, {"ERROR: x", true},        {"  error", true},   {"Errors galore", true},
      {"실패: x", true},        {"오류 발생", true},          {"500", true},       {"\n\t599 x", true},
      {"4a", false},           {"40", false},             {"   \n\t", false},  {"", false},
      {"사용자가 취소했습니다.", false}, {"No matches found.", false}, {"600 ok", false}, {"an error", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looksLikeError(text), want) << text;
}

TEST(FailureHintsTest, Texts) {
  // Edit hints come for an old_string that is missing or matches more than once, whatever the case
  // of the text. MCP hints depend on the error text, and any other error gets no hint.
  EXPECT_TRUE(core::StartsWith(editFailureHint("Error: OLD_STRING NOT FOUND in a.go"),
                               "\n\n[전략 전환 가이드]\nEdit(old_string) 매칭 실패 → InsertAfter 또는 InsertBefore"));
  EXPECT_TRUE(core::Contains(editFailureHint("3 matches found"), "2. InsertAfter/InsertBefore에 occurrence 파라미터를"));
  EXPECT_EQ(editFailureHint("permission denied"), "");
  EXPECT_TRUE(core::StartsWith(mcpFailureHint("mcp__p__update_paragraph", "표·이미지 블록에는 불가"),
                               "[전략 전환] update_paragraph는"));
  EXPECT_TRUE(core::StartsWith(mcpFailureHint("mcp__p__x", "INVALID_TYPE at cells"), "[인자 형식 오류]"));
  EXPECT_EQ(mcpFailureHint("mcp__p__update_paragraph", "timeout"), "");
  // GitCommit gets a Git label while GitPush falls back to the generic label.
  EXPECT_EQ(ToolLabel("Read"), "파일 읽는 중...");
  EXPECT_EQ(ToolLabel("GitCommit"), "Git 작업 중...");
  EXPECT_EQ(ToolLabel("GitPush"), "작업 중...");
}

}  // namespace
}  // namespace tavrune::agent

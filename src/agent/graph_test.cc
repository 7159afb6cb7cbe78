/*
 * Tests RunGraph end to end against a fake gateway that is started before each test and stopped
 * after it, using credentials and a model carried in the context. Run collects every event in
 * order, and the tests check event sequences, the messages sent to the gateway and the session
 * left behind. Separate tests cover the graph's helpers, token estimation, truncation, the
 * contradiction text and message encoding.
 */
#include "agent/graph.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/strings.h"
#include "llm/context_keys.h"
#include "testing/fake_gateway.h"

namespace tavrune::agent {
namespace {

using testing::FakeGateway;
using testing::Reply;

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway_.Start(0).ok()); }
  void TearDown() override { gateway_.Stop(); }

  core::Ctx Ctx(const core::Ctx& parent = core::Background()) {
    // The key "k" matches the one the fake gateway is built with, and the URL points at the fake's
    // own address.
    auto ctx = core::WithValue(parent, llm::kCredentialsKey, llm::Credentials{gateway_.url(), "k"});
    return core::WithValue(ctx, llm::kModelKey, std::string("code"));
  }

  // Events are captured by reference in emission order; the last one shows how the run ended.
  std::vector<Event> Run(const std::string& request, Session& session, const core::Ctx& ctx) {
    std::vector<Event> events;
    RunGraph(ctx, request, session, [&](const Event& e) { events.push_back(e); });
    return events;
  }

  static std::vector<std::string> Types(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }

  // A reply streamed as the given chunks, one delta each.
  static Reply Text(std::vector<std::string> chunks) {
    Reply r;
    r.chunks = std::move(chunks);
    return r;
  }

  FakeGateway gateway_{"k"};
};

TEST_F(GraphTest, AnswerWithoutToolsEndsWithDoneAndEstimatedUsage) {
  gateway_.AddReply(Text({"hello ", "world"}));
  Session session;
  auto events = Run("hi", session, Ctx());
  // A plain answer gives one thinking event, one chunk per piece, the stream event and done, with
  // no tool events.
  EXPECT_EQ(Types(events), (std::vector<std::string>{"thinking", "chunk", "chunk", "stream", "done"}));
  EXPECT_EQ(events[0].Data["round"], 1);
  const auto& stream = events[3];
  EXPECT_EQ(stream.Message, "hello world");
  // The tokens field equals the number of streamed pieces, here two.
  EXPECT_EQ(stream.Data["tokens"], 2);
  // No usage block: input is the conversation's bytes / 4, output the answer's.
  std::int64_t bytes = 0;
  for (const auto& m : session.Messages) {
    if (m.role != "assistant") bytes += static_cast<std::int64_t>(m.content.size());
  }
  EXPECT_EQ(stream.Data["usage"]["InputTokens"], bytes / 4);
  // "hello world" has 11 bytes, so 11 / 4 = 2 estimated output tokens; the model name comes from
  // the client's last model.
  EXPECT_EQ(stream.Data["usage"]["OutputTokens"], 11 / 4);
  EXPECT_EQ(stream.Data["usage"]["Model"], "fake-model");
  EXPECT_EQ(events[4].Message, "hello world");
  // The conversation: system prompt, request, answer. The budget follows the model's window.
  ASSERT_EQ(session.Messages.size(), 3u);
  EXPECT_EQ(session.Messages[0].role, "system");
  EXPECT_EQ(session.Messages[1].content, "hi");
  EXPECT_EQ(session.Messages[2].content, "hello world");
  // 85 percent of the fake model's context window.
  EXPECT_EQ(session.TokenBudget(), 170000);
}

TEST_F(GraphTest, ContextOverflowShrinksTheHistoryThreeTimesThenFails) {
  Reply overflow;
  overflow.status = 400;
  overflow.body = "prompt is too long: maximum context length exceeded";
  // Four overflow replies: one for the first stream and one for each of the three overflow
  // retries.
  for (int i = 0; i < 4; ++i) gateway_.AddReply(overflow);
  Session session;
  session.AddSystem("old prompt");
  // 28 alternating messages, plus the system prompt and the request, make the 30 sent first.
  for (int i = 0; i < 28; ++i) i % 2 ? session.AddAssistant("a") : session.AddUser("u");
  auto events = Run("request", session, Ctx());

  std::vector<std::size_t> sent;
  for (const auto& req : gateway_.ChatRequests()) sent.push_back(core::Json::parse(req.body)["messages"].size());
  // 30 messages; keep 15 (+ system), then 16 / 3 = 5, then max(4, 6 / 4).
  EXPECT_EQ(sent, (std::vector<std::size_t>{30, 16, 6, 5}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, "error");
  EXPECT_NE(events.back().Message.find("maximum context length"), std::string::npos);
  // The overflow stays an error event, with the class "unknown", instead of done.
  EXPECT_EQ(events.back().Data["kind"], "unknown");
  for (const auto& e : events) EXPECT_NE(e.Type, "done");
}

TEST_F(GraphTest, CancellationEndsWithTheCancelNotice) {
  Reply slow;
  // 100 chunks at 50 ms each would take about 5 s; cancelling at 300 ms ends the run mid-stream.
  slow.chunks = std::vector<std::string>(100, "x");
  slow.delay_ms = 50;
  gateway_.AddReply(slow);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  Session session;
  // The cancel function is copied into the thread so it outlives the structured binding.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto events = Run("slow", session, Ctx(ctx));
  canceller.join();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, "done");
  // Cancellation ends with a done event carrying the cancel notice, not with an error.
  EXPECT_EQ(events.back().Message, kCancelledNotice);
}

TEST_F(GraphTest, ExtraSystemIsAppendedOnceAndTheSystemPromptReplaced) {
  gateway_.AddReply(Text({"one"}));
  gateway_.AddReply(Text({"two"}));
  Session session;
  session.ExtraSystem = "be brief";
  Run("first", session, Ctx());
  EXPECT_TRUE(session.ExtraSystem.empty());
  Run("second", session, Ctx());
  // system, extra, first, one, second, two: the second run replaced the prompt in place.
  ASSERT_EQ(session.Messages.size(), 6u);
  EXPECT_EQ(session.Messages[0].role, "system");
  EXPECT_EQ(session.Messages[1].content, "be brief");
  EXPECT_EQ(session.Messages[4].content, "second");
  auto second = core::Json::parse(gateway_.ChatRequests()[1].body);
  // The second request sends system, extra text, first, one and second: five messages.
  EXPECT_EQ(second["messages"].size(), 5u);
}

TEST(GraphHelpers, OverflowKeepAndToolBlockStripping) {
  EXPECT_EQ(OverflowKeep(30, 1), 15u);
  EXPECT_EQ(OverflowKeep(16, 2), 5u);
  EXPECT_EQ(OverflowKeep(6, 3), 4u);
  EXPECT_EQ(RoundLimit(true), 40);
  EXPECT_EQ(RoundLimit(false), 10);
  // Text before a tool block survives, and the trailing newline is trimmed.
  EXPECT_EQ(StripToolBlocks("done\n```json\n{\"tool\": \"Read\", \"args\": {}}\n```\n"), "done");
  EXPECT_EQ(StripToolBlocks("```json\n{\"tool\":\"X\"}\n```"), "");
  // Matched through the message text alone, with no error kind set.
  EXPECT_TRUE(isContextOverflow(core::Error("LLM API error 400: maximum context length is 200000")));
  EXPECT_FALSE(isContextOverflow(core::Error("LLM API error 400: bad")));
}

TEST(SessionTest, EstimateAndTruncate) {
  EXPECT_EQ(EstimateTextTokens("abcdefg"), 2);  // 7 / 3.5
  // Hangul is counted per character, not per byte.
  EXPECT_EQ(EstimateTextTokens("한글한글한글한글한글"), 13);  // 10 characters x 1.3
  EXPECT_EQ(EstimateTextTokens(""), 0);
  // Long texts of the same byte length, alternating: each is measured as it is.
  const std::string ascii(6000, 'a');
  std::string korean;
  for (int i = 0; i < 2000; ++i) korean += "한";
  // Runs twice, alternating, so that a value carried from one call cannot leak into the next.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(EstimateTextTokens(ascii), 1714);   // 6000 / 3.5
    EXPECT_EQ(EstimateTextTokens(korean), 2600);  // 2000 characters x 1.3
  }
  Session s;
  s.AddSystem("sys");
  for (int i = 0; i < 5; ++i) s.AddUser(std::to_string(i));
  // Truncate keeps the system message plus the last n others; asking for more than exist changes
  // nothing.
  s.Truncate(2);
  ASSERT_EQ(s.Messages.size(), 3u);
  EXPECT_EQ(s.Messages[0].content, "sys");
  EXPECT_EQ(s.Messages[1].content, "3");
  s.Truncate(10);
  EXPECT_EQ(s.Messages.size(), 3u);
  // The default token budget of a new session.
  EXPECT_EQ(s.TokenBudget(), 28000);
  s.RecordContradiction(std::string(70, 'a'), "Error: x");
  // The claim is cut to 60 characters followed by an ellipsis.
  EXPECT_EQ(s.ContradictionContext(), "[반박된 주장 기록]\n- 주장: \"" + std::string(60, 'a') +
                                          "…\" → 반박: Error: x\n위 주장들은 이미 도구 결과로 반박되었습니다. 동일 논리를 반복하지 마세요.");
}

TEST(SessionTest, EncodedMessagesAreTheDocumentsCompactDump) {
  const std::string long_text = std::string(5000, 'x') + "\"끝\"\n";
  const std::vector<std::vector<Message>> cases = {
      {},
      {{"system", ""}},
      {{"system", "규칙\n\t\"따옴표\" \\ 백슬래시 \x01\x1f"}, {"user", "hi"}, {"assistant", "```json\n{}\n```"}},
      // Ill-formed UTF-8 is replaced as the library replaces it, a role included.
      {{"user", std::string("bad \xff\xc3( end")}, {std::string("r\xe2\x82"), "ok"}},
      // A long text twice (the second time from the encoder's memo), then a near copy of it.
      {{"system", long_text}, {"user", long_text}, {"user", long_text + "!"}},
  };
  for (const auto& messages : cases) {
    SCOPED_TRACE(messages.size());
    // The encoder must match the library's compact dump with invalid UTF-8 replaced, across empty
    // lists, escapes, control bytes, bad bytes in a role and repeated long texts.
    EXPECT_EQ(EncodeMessages(messages), MessagesToJson(messages).dump(-1, ' ', false, core::Json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace tavrune::agent

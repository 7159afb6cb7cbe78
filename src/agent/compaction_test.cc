/*
 * Tests the compaction helpers together with the session's budget steps: the token estimate,
 * compressing tool results, dropping the oldest messages, inserting the summary, spotting cut-off
 * answers and building the summary request. The plain tests build a Session and inspect its
 * Messages directly. SummaryTest starts a FakeGateway that answers chat requests from queued
 * Replies and points an llm::Client at it. summarizeDropped and ApplyTokenBudget then make real
 * requests, and the tests read the request bodies back through ChatRequests. The last test drives
 * 500 rounds through ApplyTokenBudget to check that the budget holds over a long conversation.
 */
#include "agent/compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/strings.h"
#include "llm/client.h"
#include "testing/fake_gateway.h"

namespace tavrune::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavrune::testing::FakeGateway;
using tavrune::testing::Reply;

constexpr char kBudgetKey[] = "sk-budget";

// Builds "word 1\n...word n" with no trailing newline, so n lines hold n - 1 newlines.
// NumberedLines(30, "out") is the exact text that Bash compression keeps the first two lines of.
std::string NumberedLines(int n, const std::string& word = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += word + " " + std::to_string(i) + (i < n ? "\n" : "");
  return out;
}

// Each "가" is three UTF-8 bytes, so Hangul(10) is 30 bytes and 10 characters.
std::string Hangul(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "가";
  return out;
}

Reply TextReply(const std::string& text) {
  Reply r;
  r.chunks = {text};
  return r;
}

// The cases pin down the rule. When the integer ratio of bytes to characters is 3, the estimate is
// characters × 1.3; otherwise it is bytes / 3.5. Either way the result is truncated. Hangul(2) +
// "a" is 7 bytes and 3 characters, a ratio of 2, so 7 / 3.5 gives 2.
TEST(EstimateTest, BytesForAsciiCharactersForHangul) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {std::string(7, 'a'), 2},                // 7 / 3.5
      {std::string(10, 'a'), 2},               // 2.86 truncated
      {std::string(3500, 'x'), 1000},
      {Hangul(10), 13},                        // 30 bytes / 10 chars = 3: 10 x 1.3
      {Hangul(1000), 1300},
      {Hangul(2) + "a", 2},                    // 7 bytes / 3 chars = 2: 7 / 3.5
      {Hangul(10) + "ab", 9},                  // 32 / 12 = 2: 32 / 3.5 = 9.14
      {"가나다라마바사아자차카타파하", 18},  // 14 chars x 1.3 = 18.2
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTextTokens(c.text), c.want) << c.text;

  // Each message is truncated before summing.
  Session s;
  s.AddUser(std::string(10, 'a'));  // 2
  s.AddUser(Hangul(1));             // 1.3 -> 1
  s.AddAssistant(std::string(6, 'b'));  // 1
  // Truncating per message matters here: 2 + 1 + 1 is 4, while the raw values 2.86 + 1.3 + 1.71
  // sum to 5.87.
  EXPECT_EQ(s.EstimateTokens(), 4);
}

TEST(CompressTest, ToolResultsShrinkToTheirHeadAndASuffix) {
  const std::string bash_body = NumberedLines(30, "out");
  EXPECT_EQ(compressToolResult("[Tool: Bash]\n" + bash_body),
            core::Sprintf("[Tool: Bash]\nout 1\nout 2\n[compressed: bash, 30 lines, %zu chars]", bash_body.size()));

  const std::string grep_body = "## a.cc\n> 1: x\n> 2: y\n## b.cc\n> 3: z";
  EXPECT_EQ(compressToolResult("[Tool: Grep]\n" + grep_body),
            core::Sprintf("[Tool: Grep]\n[compressed: grep, 3 matches, 5 lines, %zu chars]", grep_body.size()));
  // With zero matches the suffix leaves the match count out. "No matches found." is 17 characters
  // on a single line.
  EXPECT_EQ(compressToolResult("[Tool: Grep]\nNo matches found."),
            "[Tool: Grep]\n[compressed: grep, 1 lines, 17 chars]");
  const std::string read_body = "     1\tfirst\n     2\tsecond\n";
  EXPECT_EQ(compressToolResult("[Tool: Read]\n" + read_body),
            core::Sprintf("[Tool: Read]\n     1\tfirst\n[compressed: read, 3 lines, %zu chars]", read_body.size()));
  const std::string md = NumberedLines(40);
  EXPECT_EQ(compressToolResult("[Tool: mcp__quillpad-box-1__box_get_as_markdown]\n" + md),
            "[Tool: mcp__quillpad-box-1__box_get_as_markdown]\n" + NumberedLines(30) +
                core::Sprintf("\n[compressed: tool, 40 lines, %zu chars]", md.size()));
  // The body "\n\nthird" keeps its first two lines, which trim to nothing, so a blank line sits
  // between the header and the suffix.
  EXPECT_EQ(compressToolResult("[Tool: WebFetch]\n\n\nthird"),
            "[Tool: WebFetch]\n\n[compressed: tool, 3 lines, 7 chars]");
  // The header is tested in order: a header naming Grep and Bash counts as Grep.
  EXPECT_THAT(compressToolResult("[Tool: Bash] Grep\nx"), HasSubstr("[compressed: grep,"));
  // No newline: all header, empty body.
  EXPECT_EQ(compressToolResult("[Tool: Edit]"), "[Tool: Edit]\n\n[compressed: tool, 1 lines, 0 chars]");

  EXPECT_EQ(firstNLines("a\nb\n\n\nc", 3), "a\nb");
  EXPECT_EQ(firstNLines("a", 5), "a");
  EXPECT_EQ(compressedSuffix("grep", 0, 2, 9), "[compressed: grep, 2 lines, 9 chars]");
}

std::vector<std::string> Contents(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

TEST(TruncateTest, DropsOldestUntilWithinBudgetKeepingThree) {
  Session s;
  s.SetTokenBudget(100);
  s.AddSystem("system prompt");
  // Each turn is about 1002 tokens, so the three newest turns alone exceed the budget of 100. They
  // are kept anyway, along with the system prompt, and the seven older turns are dropped oldest
  // first.
  for (int i = 0; i < 10; ++i) s.AddUser("turn " + std::to_string(i) + " " + std::string(3500, 'x'));
  auto dropped = s.TruncateToTokenBudget();
  ASSERT_EQ(dropped.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_THAT(dropped[i].content, StartsWith("turn " + std::to_string(i) + " "));
  ASSERT_EQ(s.Messages.size(), 4u);
  EXPECT_EQ(s.Messages[0].content, "system prompt");
  EXPECT_THAT(s.Messages[1].content, StartsWith("turn 7 "));

  // Within the budget nothing is dropped; the order holds except that system messages
  // move to the front.
  Session t;
  t.AddUser("u1");
  t.AddSystem("s1");
  t.AddAssistant("a1");
  t.AddSystem("s2");
  EXPECT_TRUE(t.TruncateToTokenBudget().empty());
  EXPECT_EQ(Contents(t.Messages), (std::vector<std::string>{"s1", "s2", "u1", "a1"}));

  // Dropping stops as soon as the estimate fits.
  Session u;
  u.SetTokenBudget(4000);
  // Eight turns of 1000 tokens each make 8000 against a budget of 4000. Dropping four reaches
  // exactly 4000, and an estimate equal to the budget counts as fitting.
  for (int i = 0; i < 8; ++i) u.AddUser(std::string(3500, static_cast<char>('a' + i)));  // 1000 tokens each
  EXPECT_EQ(u.TruncateToTokenBudget().size(), 4u);
  EXPECT_EQ(u.EstimateTokens(), 4000);
}

TEST(TruncateTest, CompressesOldToolResultsOnEveryCall) {
  Session s;  // default budget: nothing is dropped here
  const std::string bash = "[Tool: Bash]\n" + NumberedLines(30, "out");
  ASSERT_GE(bash.size(), 200u);
  s.AddSystem("sys");
  s.Messages.push_back({"user", bash});
  s.Messages.push_back({"user", "[Tool: Read]\nshort"});               // under 200 bytes
  // An assistant message is compressed too, because it starts with "[Tool: " and exceeds 200
  // bytes.
  s.Messages.push_back({"assistant", "[Tool: Bash]\n" + NumberedLines(30)});    // a "[Tool: " text of any role
  s.Messages.push_back({"user", "plain " + std::string(300, 'p')});     // not a tool result
  // These three are the newest non-system messages, so they are never compressed.
  for (int i = 0; i < 3; ++i) s.Messages.push_back({"user", bash});     // the last three stay whole
  EXPECT_TRUE(s.TruncateToTokenBudget().empty());
  const std::string compressed = compressToolResult(bash);
  EXPECT_EQ(s.Messages[1].content, compressed);
  EXPECT_EQ(s.Messages[2].content, "[Tool: Read]\nshort");
  EXPECT_THAT(s.Messages[3].content, HasSubstr("[compressed: bash, 30 lines"));
  EXPECT_EQ(s.Messages[4].content, "plain " + std::string(300, 'p'));
  for (int i = 5; i < 8; ++i) EXPECT_EQ(s.Messages[i].content, bash);

  // A second call leaves compressed results as they are (the counts keep describing the
  // original result), even when the compressed text is long.
  const std::string long_first_line = "[Tool: Bash]\n" + std::string(300, 'L') + "\n" + NumberedLines(50);
  s.Messages.insert(s.Messages.begin() + 1, {"user", long_first_line});
  s.TruncateToTokenBudget();
  const std::string once = compressToolResult(long_first_line);
  ASSERT_GE(once.size(), 200u);
  EXPECT_EQ(s.Messages[1].content, once);
  s.TruncateToTokenBudget();
  // The second call must leave the already compressed text exactly as it is, even though it still
  // exceeds the byte threshold.
  EXPECT_EQ(s.Messages[1].content, once);
  EXPECT_THAT(once, HasSubstr("[compressed: bash, 51 lines"));

  // With fewer than four non-system messages nothing is compressed.
  Session few;
  // All three messages fall within the three kept turns, so none is old enough to compress.
  for (int i = 0; i < 3; ++i) few.Messages.push_back({"user", bash});
  few.TruncateToTokenBudget();
  for (const auto& m : few.Messages) EXPECT_EQ(m.content, bash);
}

TEST(InsertSummaryTest, OneSummaryAfterTheLastSystemMessage) {
  Session s;
  s.AddSystem("prompt");
  s.AddUser("u");
  s.AddSystem("note");
  s.AddAssistant("a");
  s.InsertSummary("first");
  // The summary is placed right after the last system message ("note"), not after the first one.
  // It takes the system role and the header plus a newline as its prefix.
  EXPECT_EQ(Contents(s.Messages), (std::vector<std::string>{"prompt", "u", "note", "[이전 대화 요약]\nfirst", "a"}));
  EXPECT_EQ(s.Messages[3].role, "system");
  // A second summary replaces the first in place instead of adding a new message.
  s.InsertSummary("second");
  EXPECT_EQ(Contents(s.Messages), (std::vector<std::string>{"prompt", "u", "note", "[이전 대화 요약]\nsecond", "a"}));

  Session none;
  none.AddUser("u");
  // With no system message in the session, the summary goes to the front.
  none.InsertSummary("s");
  EXPECT_EQ(Contents(none.Messages), (std::vector<std::string>{"[이전 대화 요약]\ns", "u"}));
}

TEST(TruncatedAnswerTest, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"Done.", false},
      {"```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"a\"}}\n```", false},
      {"```json\n{\"tool\": \"Write\", \"args\": {\"path\": \"a\", \"content\": \"x", true},
      {"```\n{\"tool\": \"Read\"}", true},
      {"Here are the args: {\"path\": ", true},
      {"key:   \n\t", true},
      {"<tool_call>{\"name\": \"Read\"}", true},
      {"<tool_call>{}</tool_call>", false},
      {"시간: 10시", false},
      {"ratio 3:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTruncated(c.text), c.want) << c.text;
}

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.Start().ok());
    client_ = llm::Client::NewWithCreds(gw_.url(), kBudgetKey);
  }
  FakeGateway gw_{kBudgetKey};
  // This member needs a client before SetUp can build one against the gateway's real URL.
  llm::Client client_ = llm::Client::NewWithCreds("http://127.0.0.1:1", kBudgetKey);  // replaced once the gateway listens
};

TEST_F(SummaryTest, SummaryRequestCarriesTheDroppedTurns) {
  gw_.AddReply(TextReply("  README를 읽고 요약했습니다.\n"));
  // The 700-byte assistant message checks the cut to 600 bytes plus "...". The reply's leading
  // spaces and trailing newline must be trimmed away.
  std::vector<Message> dropped = {{"user", "README 요약해줘"}, {"assistant", std::string(700, 'a')}};
  EXPECT_EQ(summarizeDropped(core::Background(), client_, dropped), "README를 읽고 요약했습니다.");

  auto reqs = gw_.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = core::ParseJson(reqs[0].body).value();
  // The summary request is a single, non-streamed chat call carrying exactly one user message.
  EXPECT_EQ(body["stream"], false);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"],
            "Summarize the following conversation turns in 2-3 concise sentences.\n"
            "Focus on: what was accomplished, which files were changed, and any important decisions.\n"
            "Reply in the same language as the conversation.\n\n"
            "user: README 요약해줘\n\nassistant: " +
                std::string(600, 'a') + "...\n\n");

  // Nothing dropped: no request. A failing gateway: no summary.
  EXPECT_EQ(summarizeDropped(core::Background(), client_, {}), "");
  // The empty call made no request, so the count is still the one from the first call.
  EXPECT_EQ(gw_.ChatRequests().size(), 1u);
  Reply refused;
  refused.status = 400;
  refused.body = "bad";
  gw_.AddReply(refused);
  // A 400 reply yields an empty summary rather than an error or the reply body.
  EXPECT_EQ(summarizeDropped(core::Background(), client_, dropped), "");
}

// A long synthetic conversation: 500 rounds, each an answer with a tool call and a tool
// result (ASCII and Hangul, some large). After every round's budget step the conversation
// stays within the budget, the summaries reach the gateway, and one summary message stands
// for everything dropped.
TEST_F(SummaryTest, FiveHundredRoundsStayWithinTheBudget) {
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    Reply r = TextReply(core::Sprintf("Round %03d summary.", i));
    // Each queued reply is tied by match to the summary prompt's opening words.
    r.match = "Summarize the following conversation turns";
    gw_.AddReply(r);
  }
  Session s;
  const std::int64_t budget = 28000;
  // The prompt is about 1719 tokens. Every round checks that it stays as the first message.
  const std::string prompt = "You are Tavrune.\n" + std::string(6000, 'p');
  s.AddSystem(prompt);
  s.AddUser("모든 파일을 정리해줘");
  int summaries = 0;
  std::size_t max_tokens = 0;
  for (int round = 0; round < kRounds; ++round) {
    s.AddAssistant(core::Sprintf("Round %d: reading the next file.\n```json\n{\"tool\": \"Read\", \"args\": {\"path\": "
                                 "\"f%d.txt\"}}\n```",
                                 round, round));
    std::string result;
    switch (round % 3) {
      case 0: result = NumberedLines(200, "ascii output"); break;           // ~3 KB
      // 2000 Hangul characters are 6000 bytes; at 2000 × 1.3 they estimate 2600 tokens.
      case 1: result = Hangul(2000); break;                          // 2600 tokens
      // 8000 'z' bytes estimate 2285 tokens.
      default: result = std::string(8000, 'z'); break;               // a capped result
    }
    s.AddToolResult(round % 2 ? "Bash" : "Read", result);
    auto dropped = ApplyTokenBudget(core::Background(), client_, s);
    // Counts the rounds that dropped something. Each such round sends one summary request, which
    // the request count checks at the end.
    summaries += !dropped.empty();

    const auto tokens = static_cast<std::size_t>(s.EstimateTokens());
    max_tokens = std::max(max_tokens, tokens);
    ASSERT_LE(s.EstimateTokens(), budget) << "round " << round;
    ASSERT_EQ(s.Messages[0].content, prompt);
  }
  EXPECT_GT(summaries, kRounds / 2);
  // A peak above 21000 of the 28000 budget shows that truncation ran near the limit rather than
  // far below it.
  EXPECT_GT(max_tokens, static_cast<std::size_t>(budget * 3 / 4));  // the budget was really in use

  int summary_messages = 0;
  for (const auto& m : s.Messages) summary_messages += core::StartsWith(m.content, "[이전 대화 요약]");
  EXPECT_EQ(summary_messages, 1);
  // Replies are used in queue order from 0, so the one summary left, placed right after the system
  // prompt, is the reply to the last of the summaries requests.
  EXPECT_EQ(s.Messages[1].content, core::Sprintf("[이전 대화 요약]\nRound %03d summary.", summaries - 1));

  auto reqs = gw_.ChatRequests();
  ASSERT_EQ(static_cast<int>(reqs.size()), summaries);
  auto first = core::ParseJson(reqs[0].body).value();
  const std::string text = first["messages"][0]["content"];
  EXPECT_THAT(text, StartsWith("Summarize the following conversation turns in 2-3 concise sentences.\n"));
  // The first request summarises the oldest turns, so it includes the opening user message and
  // round 0's answer.
  EXPECT_THAT(text, HasSubstr("user: 모든 파일을 정리해줘\n\n"));
  EXPECT_THAT(text, HasSubstr("assistant: Round 0: reading the next file."));
}

}  // namespace
}  // namespace tavrune::agent

/*
 * Tests the guards in agent/guards.h: the stream guards and their cuts, error signatures, and the
 * per-run RunGuards around dispatch and no-call answers. Stream tests push text in growing
 * prefixes, as a streaming answer arrives, and compare the flags with expectations or with a
 * whole-text model of the same rules. RunGuards tests share a fixture that holds a builtin
 * registry with three extra MCP tools (two writable, one read-only) and a Session. The fixture
 * drives rounds through BeforeDispatch, AfterDispatch and NoCallFallback and inspects the messages
 * each guard adds. Guard state carries across calls on one RunGuards, so the order of calls within
 * each test matters.
 */
#include "agent/guards.h"

#include <algorithm>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/prompt.h"
#include "core/strings.h"
#include "llm/client.h"
#include "tools/builtins.h"

namespace tavrune::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Feeds the text to the guards the way the stream does, piece by piece.
StreamGuardState Feed(const std::string& text, std::size_t piece = 7) {
  // A fresh state per stream, since CheckStreamGuards expects the text to only grow between calls
  // with one state.
  StreamGuardState state;
  std::string so_far;
  // Stops at the first trip, so the flags show which guard fired first; a 7-byte piece can split a
  // UTF-8 character, as real stream pieces can.
  for (std::size_t i = 0; i < text.size() && !state.Tripped(); i += piece) {
    so_far += text.substr(i, piece);
    CheckStreamGuards(so_far, state);
  }
  return state;
}

// In "31 lines in an open block", the fence line's own newline plus the 32 body lines give 33
// newlines after the last fence, over 30. The 29-line case gives 1 + 29 = 30 and does not trip.
// "short text" is 80 bytes, under the 150-byte floor, so it is never checked.
TEST(StreamGuardsTest, TripOnRepetitionAndLongOpenCodeBlocks) {
  struct Case {
    const char* name;
    std::string text;
    bool repetition, code_block;
  } cases[] = {
      {"a repeated line", "시작합니다.\n" + Repeat("같은 계획을 다시 세웁니다\n", 14), true, false},
      {"equal but blank lines", Repeat("x", 200) + Repeat("\n   ", 12), false, false},
      {"a tail seen five times", Repeat("0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij ", 8), true, false},
      {"31 lines in an open block", "코드:\n```python\n" + Repeat("print(1)\n", 32), false, true},
      {"29 lines in an open block", "코드:\n```python\n" + Repeat("print(i)  # line\n", 29), false, false},
      // While a block is open, repeated lines inside it are not repetition.
      {"repeats inside an open block", "```\n" + Repeat("same row here\n", 25), false, false},
      {"short text", Repeat("a\n", 40), false, false},
  };
  for (const auto& c : cases) {
    StreamGuardState s = Feed(c.text);
    EXPECT_EQ(s.repetition, c.repetition) << c.name;
    EXPECT_EQ(s.code_block, c.code_block) << c.name;
  }
  // The last eight lines equal (and too few repeats of the tail for the other check).
  StreamGuardState eight;
  // One check on the whole text: 17 header bytes plus eight 37-byte lines make 313 bytes, over the
  // floor, and the last eight trimmed lines are equal.
  EXPECT_TRUE(CheckStreamGuards("시작합니다.\n" + Repeat("같은 계획을 다시 세웁니다\n", 8), eight));
  EXPECT_TRUE(eight.repetition);
  StreamGuardState seven;
  // Only seven equal lines follow the differing line, so the eighth line from the end differs and
  // the line check fails.
  EXPECT_FALSE(CheckStreamGuards(Repeat("다른 줄입니다 ", 8) + "\n" + Repeat("같은 계획을 다시 세웁니다\n", 7), seven));
}

// The guards as first written: every check scans the whole text. The streaming version keeps
// counts between checks and looks only at the last lines; it must answer the same at every
// check of every stream.
struct WholeTextGuards {
  // check_pos is the text size at the last check that actually ran, which drives the 30-byte gate.
  std::size_t check_pos = 0;
  bool repetition = false, code_block = false;

  // Counts matches without overlap, resuming after each one; "````" holds one "```" and "``````"
  // holds two.
  static std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++count;
    return count;
  }
  bool Check(const std::string& t) {
    const std::size_t n = t.size();
    // Below 150 bytes nothing is checked. A check also waits until at least 30 bytes have arrived
    // since the last one. check_pos moves only when a check runs.
    if (n < 150 || n - check_pos < 30) return false;
    check_pos = n;
    // An odd number of fences means one is still open, and only the code-block rule applies;
    // repetition inside an open block is never reported.
    if (Count(t, "```") % 2 == 1) {
      const std::size_t last = t.rfind("```");
      // Counts newlines from the last fence to the end, the fence line's own newline included;
      // more than 30 trips.
      if (static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(last), t.end(), '\n')) > 30) {
        return code_block = true;
      }
      return false;
    }
    // Trailing newlines are trimmed first, so a final "\n" does not add an empty last line that
    // would break the run of equal lines.
    auto lines = core::Split(core::TrimRight(t, "\n"), "\n");
    if (lines.size() >= 8) {
      // The anchor is the eighth line from the end, trimmed. An empty anchor never matches, so
      // runs of blank or whitespace-only lines do not trip.
      const std::string_view anchor = core::TrimSpace(lines[lines.size() - 8]);
      bool same = !anchor.empty();
      for (std::size_t i = lines.size() - 7; same && i < lines.size(); ++i) same = core::TrimSpace(lines[i]) == anchor;
      if (same) return repetition = true;
    }
    // n is at least 150 here, so the 60-byte tail exists. The tail's own occurrence counts, so
    // four earlier copies are enough to trip.
    if (Count(t, t.substr(n - 60)) >= 5) return repetition = true;
    return false;
  }
};

// Both implementations see the same prefixes and must agree on the return value and both flags at
// every step, not only at the end.
TEST(StreamGuardsTest, StreamingChecksAnswerAsWholeTextScans) {
  // Pieces that make fences (split across pieces too, and runs of four or five backticks),
  // repeated and blank lines, trailing spaces and newlines, and repeated tails.
  const std::vector<std::string> parts = {"`", "``", "```", "````", "```python\n", "\n", "\n\n", "  \n",
                                          "same line\n", "same line  \n", " same line\n", "다른 줄입니다 ",
                                          "x", "0123456789abcdefghij", "0123456789abcdefghij0123456789abcdefghij",
                                          "print(i)\n", "가나다", "\t"};
  // A fixed seed makes every run produce the same 1000 streams, so a failure names a stream that
  // can be replayed.
  std::mt19937 rng(20261215);
  int repetitions = 0, code_blocks = 0, quiet = 0;
  for (int stream = 0; stream < 1000; ++stream) {
    std::string text;
    // Stream lengths range from 150 to 2649 bytes, so every stream reaches the size floor.
    const std::size_t length = 150 + rng() % 2500;
    const std::size_t bias = rng() % parts.size();  // a favourite piece makes runs likelier
    while (text.size() < length) text += parts[rng() % 2 == 0 ? bias : rng() % parts.size()];
    StreamGuardState state;
    WholeTextGuards plain;
    std::string so_far;
    for (std::size_t i = 0; i < text.size();) {
      // Pieces are 1–4 bytes about half the time and up to 90 otherwise. This exercises the
      // 30-byte gate and fences or characters split across pieces.
      const std::size_t piece = 1 + rng() % (rng() % 2 == 0 ? 4 : 90);
      so_far += text.substr(i, piece);
      i += piece;
      const bool want = plain.Check(so_far);
      ASSERT_EQ(CheckStreamGuards(so_far, state), want) << "stream " << stream << " at " << so_far.size() << ":\n" << so_far;
      ASSERT_EQ(state.repetition, plain.repetition) << "stream " << stream;
      ASSERT_EQ(state.code_block, plain.code_block) << "stream " << stream;
      // Both stop at the first trip, as the real loop stops streaming once a guard fires.
      if (want) break;
    }
    repetitions += state.repetition;
    code_blocks += state.code_block;
    quiet += !state.Tripped();
  }
  // Streams end each of the three ways.
  EXPECT_GT(repetitions, 50);
  // Lower bounds on each outcome make sure the random streams reach every branch. A guard that
  // never fires cannot pass by agreeing with the model only on quiet streams.
  EXPECT_GT(code_blocks, 35);
  EXPECT_GT(quiet, 400);
}

TEST(StreamGuardsTest, CutsKeepTheTextBeforeTheRunaway) {
  std::string head = "분석 결과는 다음과 같습니다. ";
  std::string unit = Repeat("z", 60);
  // Three 60-byte copies of the unit follow the head; the cut drops every copy and keeps the head
  // unchanged.
  EXPECT_EQ(CutRepetition(head + unit + unit + unit), head);
  EXPECT_EQ(CutRepetition("short"), "short");
  // A stream piece may end inside a character, so the tail can start inside one: the cut
  // still keeps whole characters.
  EXPECT_EQ(CutRepetition("x" + Repeat("가나", 30) + "\xea"), "x");
  // The text before an open fence is kept with its trailing blank lines trimmed.
  EXPECT_EQ(CutCodeBlock("설명입니다.\n\n```python\nprint(1)\n"), "설명입니다.");
  // With the fence at position 0, nothing would remain before it, so the text comes back
  // unchanged.
  EXPECT_EQ(CutCodeBlock("```python\nprint(1)\n"), "```python\nprint(1)\n");  // the fence at 0 stays
}

// An answer that runs past 4 MiB without repeating itself is cut there.
TEST(StreamGuardsTest, AnAnswerPastTheSizeLimitTrips) {
  std::string text;
  text.reserve(llm::kMaxAnswerBytes + 8192);
  StreamGuardState state;
  // A linear congruential generator yields letters a–z with no short period, so neither the line
  // check nor the tail check can fire before the size limit.
  std::uint32_t x = 12345;
  bool tripped = false;
  // The bound past the limit ends the loop even if the size guard never fires, and the ASSERT
  // below then fails instead of looping forever.
  while (!tripped && text.size() <= llm::kMaxAnswerBytes + 4096) {
    std::string piece(65000, ' ');
    for (auto& ch : piece) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>('a' + (x >> 16) % 26);
    }
    text += piece;
    tripped = CheckStreamGuards(text, state);
  }
  ASSERT_TRUE(tripped);
  EXPECT_TRUE(state.too_long);
  EXPECT_FALSE(state.repetition);
  EXPECT_GT(text.size(), llm::kMaxAnswerBytes);
  // A multibyte character is appended past the limit. The cut must be a prefix of the ASCII text
  // no longer than the limit, so the character is never split.
  const std::string cut = CutTooLong(text + "한");
  EXPECT_LE(cut.size(), llm::kMaxAnswerBytes);
  EXPECT_EQ(cut, text.substr(0, cut.size()));
}

TEST(NormalizeErrorSignatureTest, FirstLineUUIDsAndLength) {
  EXPECT_EQ(normalizeErrorSignature("  \n Error: old_string not found\nin file a.go\n"),
            "Error: old_string not found");
  // Hex digits of either case match, and the UUID is replaced wherever it sits on the line.
  EXPECT_EQ(normalizeErrorSignature("block 123e4567-E89B-12d3-a456-426614174000 missing"), "block <uuid> missing");
  // The last group has only 11 hex digits, so this is not a UUID and the text stays as it is.
  EXPECT_EQ(normalizeErrorSignature("123e4567-e89b-12d3-a456-42661417400"), "123e4567-e89b-12d3-a456-42661417400");
  // 61 bytes exceed the 60-byte limit: the first 60 are kept and the ellipsis is appended.
  EXPECT_EQ(normalizeErrorSignature(Repeat("e", 61)), Repeat("e", 60) + "…");
  // Cut on a character boundary: 20 Hangul syllables are 60 bytes, the 21st does not fit.
  EXPECT_EQ(normalizeErrorSignature(Repeat("오", 25)), Repeat("오", 20) + "…");
  // One ASCII byte plus 19 syllables is 58 bytes. A 20th syllable would make 61, so only 19 fit.
  EXPECT_EQ(normalizeErrorSignature("a" + Repeat("오", 25)), "a" + Repeat("오", 19) + "…");
}

class RunGuardsTest : public ::testing::Test {
 protected:
  // Two writable MCP tools and one read-only one. Tests can then tell writes from reads among
  // registered tools, not only builtins.
  void SetUp() override {
    registry_ = tools::NewBuiltinRegistry();
    AddMCP("mcp__box__update_block", false);
    AddMCP("mcp__box__insert_row", false);
    AddMCP("mcp__box__read_block", true);
  }
  void AddMCP(const std::string& name, bool read_only) {
    tools::ToolDef t;
    t.Name = name;
    t.Description = "test tool";
    t.ReadOnly = read_only;
    registry_->Add(t);
  }
  static ToolCall Call(const std::string& tool, core::Json args = core::Json::object()) { return {tool, args}; }
  // IsError comes from looksLikeError on the result text, so an "Error: ..." result counts as a
  // failure exactly as in a real round.
  static CallResult Result(const ToolCall& call, const std::string& result, const std::string& post = "") {
    CallResult r;
    r.Tool = call.Tool;
    r.Args = call.Args;
    r.Result = result;
    r.PostMsg = post;
    r.IsError = looksLikeError(result);
    r.Ran = true;
    return r;
  }
  // One round through the post-dispatch guards with these results.
  void Round(RunGuards& g, const std::vector<std::pair<ToolCall, std::string>>& round,
             std::vector<Event>* events = nullptr) {
    std::vector<ToolCall> calls;
    std::vector<CallResult> results;
    for (const auto& [call, text] : round) {
      calls.push_back(call);
      results.push_back(Result(call, text));
    }
    // A background context is never cancelled, so every post-dispatch guard runs. Events are kept
    // only when the caller passes a vector.
    g.AfterDispatch(core::Background(), session_, calls, results, [&](const Event& e) {
      if (events) events->push_back(e);
    });
  }
  // Contents of the messages with this role, from index `from` on, in conversation order. Callers
  // take a mark before a step to see only what that step added.
  std::vector<std::string> Added(std::size_t from, const char* role) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < session_.Messages.size(); ++i) {
      if (session_.Messages[i].role == role) out.push_back(session_.Messages[i].content);
    }
    return out;
  }

  std::shared_ptr<tools::Registry> registry_;
  Session session_;
};

// With no write in the window and no document tool, the threshold is 6. Five reads add nothing,
// and the sixth read-only call (Grep) reaches the threshold.
TEST_F(RunGuardsTest, ReadStreakForcesAWriteThenFiltersReads) {
  RunGuards g("분석해줘", *registry_);
  EXPECT_EQ(g.Progress().Threshold(), 6);
  for (int i = 0; i < 5; ++i) {
    Round(g, {{Call("Read", {{"path", core::Sprintf("f%d", i)}}), core::Sprintf("1\tline %d", i)}});
  }
  EXPECT_TRUE(Added(0, "system").empty());
  Round(g, {{Call("Grep", {{"pattern", "x"}}), "a:1:x"}});
  auto system = Added(0, "system");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0], "[강제] 읽기만 6회 연속 — 지금 바로 쓰기 도구를 호출하세요.\n⚠ 쓰기 도구(batch_update, "
                       "update_table_cells 등)는 차단되지 않습니다 — 즉시 호출 가능.\n읽기 전용 MCP 도구"
                       "(read_context_window 등)만 다음 라운드부터 자동 거부됩니다.\n" +
                           buildWriteSuggestion(*registry_));

  // From now on reads are refused; writes and shell commands go on.
  std::size_t mark = session_.Messages.size();
  // Once forced, builtin reads and read-only MCP tools are dropped. Bash and Edit pass, and the
  // kept calls keep their order.
  std::vector<ToolCall> calls = {Call("Read", {{"path", "g"}}), Call("Bash", {{"command", "ls"}}),
                                 Call("mcp__box__read_block"), Call("Edit", {{"path", "g"}})};
  EXPECT_EQ(g.BeforeDispatch(session_, calls, nullptr), DispatchAction::kDispatch);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Tool, "Bash");
  EXPECT_EQ(calls[1].Tool, "Edit");
  // Each dropped call gets its refusal as a user message in call order, shaped like a tool result:
  // "[Tool: NAME]" then the error.
  auto refused = Added(mark, "user");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], "[Tool: Read]\nError: 읽기 반복 한도 도달 — 탐색 루프를 중단하세요.\n" +
                            buildWriteSuggestion(*registry_));
  EXPECT_THAT(refused[1], StartsWith("[Tool: mcp__box__read_block]\nError: 읽기 반복 한도 도달"));

  std::vector<ToolCall> only_reads = {Call("Glob", {{"pattern", "*"}})};
  // When every call is refused, the vector is emptied and the round ends without dispatch.
  EXPECT_EQ(g.BeforeDispatch(session_, only_reads, nullptr), DispatchAction::kEndRound);
  EXPECT_TRUE(only_reads.empty());

  // A write resets the streak, and with a write in the window the threshold is 16.
  Round(g, {{Call("Edit", {{"path", "g"}}), "Edited g"}});
  // One writing call clears the streak. It also puts a write into the 20-call window, which raises
  // the threshold to 16.
  EXPECT_EQ(g.Progress().streak, 0);
  EXPECT_EQ(g.Progress().Threshold(), 16);
}

TEST_F(RunGuardsTest, DocumentModeRaisesTheReadThreshold) {
  AddMCP("mcp__quillpad_doc__update_text", false);
  RunGuards g("", *registry_);
  // Registering this writable document tool switches on document mode, so the read threshold is
  // 10.
  EXPECT_EQ(g.Progress().Threshold(), 10);
  EXPECT_TRUE(g.Writes("mcp__quillpad_doc__update_text"));
  EXPECT_FALSE(g.Writes("mcp__box__read_block"));
  EXPECT_TRUE(g.Writes("InsertBefore"));
  // A tool the registry does not know is not a write.
  EXPECT_FALSE(g.Writes("NoSuchTool"));
}

TEST_F(RunGuardsTest, FailureEscalationDropsWhatTheLevelForbids) {
  RunGuards g("", *registry_);
  // One failure only warns with a system message; no call is dropped.
  session_.ConsecutiveFailures = 1;
  std::vector<ToolCall> calls = {Call("Edit"), Call("Read")};
  EXPECT_EQ(g.BeforeDispatch(session_, calls, nullptr), DispatchAction::kDispatch);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(session_.Messages.back().content,
            "[주의] 연속 실패 1회. 수정 전 상태 확인 도구(Read/Grep/git status)를 먼저 실행하세요.");

  // At two failures, Edit and Bash are dropped as changing tools, while Read and Glob pass.
  session_.ConsecutiveFailures = 2;
  calls = {Call("Edit"), Call("Read"), Call("Glob"), Call("Bash")};
  std::size_t mark = session_.Messages.size();
  EXPECT_EQ(g.BeforeDispatch(session_, calls, nullptr), DispatchAction::kDispatch);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Tool, "Read");
  EXPECT_EQ(calls[1].Tool, "Glob");
  auto refused = Added(mark, "user");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0],
            "[Tool: Edit]\nError: [에스컬레이션 레벨 2] 연속 실패 2회. 현재 수정 도구가 차단됩니다. 읽기 도구로 상태를 "
            "파악하고 사용자에게 상황을 보고하세요.");

  // At five failures even a lone read is refused. The round ends with one refusal and a level-3
  // system message asking for a report to the user.
  session_.ConsecutiveFailures = 5;
  calls = {Call("Grep")};
  mark = session_.Messages.size();
  EXPECT_EQ(g.BeforeDispatch(session_, calls, nullptr), DispatchAction::kEndRound);
  EXPECT_EQ(Added(mark, "user").size(), 1u);
  EXPECT_EQ(Added(mark, "system"),
            std::vector<std::string>{"[에스컬레이션 레벨 3] 연속 실패 5회. 사용자에게 현재까지 확인된 사실과 실패 원인을 "
                                     "명확히 보고하고, 추가 지시를 기다리세요."});
}

TEST_F(RunGuardsTest, ClaimsRefutedByFailingToolsAreRecorded) {
  RunGuards g("", *registry_);
  session_.SetCompletionClaim(ExtractCompletionClaim("모든 수정이 완료했습니다. 확인해 보세요."));
  // A failing tool refutes the active claim. The contradiction record quotes the error cut to 80
  // characters plus an ellipsis.
  Round(g, {{Call("Read", {{"path", "a"}}), "Error: open a: no such file or directory (this text is long enough "
                                             "to be cut at eighty characters)"}});
  EXPECT_FALSE(session_.HasActiveClaim());
  EXPECT_EQ(session_.ContradictionContext(),
            "[반박된 주장 기록]\n- 주장: \"완료했습니다\" → 반박: Error: open a: no such file or directory (this text "
            "is long enough to be cut at …\n위 주장들은 이미 도구 결과로 반박되었습니다. 동일 논리를 반복하지 마세요.");

  // One tool that worked: no contradiction, but the claim is spent.
  session_.SetCompletionClaim("해결했습니다");
  // One success alongside a failure records no contradiction, but the claim is still consumed.
  // Splitting on "\n- " gives two parts, so the record holds one entry only.
  Round(g, {{Call("Read", {{"path", "b"}}), "Error: x"}, {Call("Glob", {{"pattern", "*"}}), "a.go"}});
  EXPECT_FALSE(session_.HasActiveClaim());
  EXPECT_EQ(core::Split(session_.ContradictionContext(), "\n- ").size(), 2u);
}

TEST_F(RunGuardsTest, MutationBudgetFeedbackAndConsecutiveFailures) {
  RunGuards g("", *registry_);
  session_.MutationCount = 4;
  std::vector<ToolCall> calls = {Call("Write", {{"path", "a"}})};
  // MutationCount 4 triggers the budget warning, and the result's post message becomes user
  // feedback naming the tool. A success leaves ConsecutiveFailures at 0.
  g.AfterDispatch(core::Background(), session_, calls, {Result(calls[0], "Wrote a", "lint: 2 warnings")}, nullptr);
  EXPECT_EQ(Added(0, "system"),
            std::vector<std::string>{"[변경 예산 경고] 이 태스크에서 이미 4회 상태 변경이 발생했습니다.\n계속 진행하기 전에 "
                                     "현재까지의 변경을 검토하고, 꼭 필요한 변경만 추가하세요."});
  EXPECT_EQ(Added(0, "user"), std::vector<std::string>{"[Post-tool feedback]\n[after Write]\nlint: 2 warnings\n\nFix any "
                                                      "issues before continuing. If the feedback is a warning you can "
                                                      "safely ignore, state why."});
  EXPECT_EQ(session_.ConsecutiveFailures, 0);

  // The same feedback is not repeated; after a round without feedback it is sent again.
  session_.MutationCount = 5;
  std::size_t mark = session_.Messages.size();
  g.AfterDispatch(core::Background(), session_, calls, {Result(calls[0], "Wrote a", "lint: 2 warnings")}, nullptr);
  // Feedback identical to the last sent is suppressed, and no budget warning repeats here, so
  // nothing is added.
  EXPECT_EQ(session_.Messages.size(), mark);
  // A failed round with no feedback raises the failure count and clears the remembered feedback.
  // The next identical feedback is then sent again.
  g.AfterDispatch(core::Background(), session_, calls, {Result(calls[0], "Error: disk full")}, nullptr);
  EXPECT_EQ(session_.ConsecutiveFailures, 1);
  g.AfterDispatch(core::Background(), session_, calls, {Result(calls[0], "Wrote a", "lint: 2 warnings")}, nullptr);
  EXPECT_EQ(Added(mark, "user").size(), 1u);
  EXPECT_EQ(session_.ConsecutiveFailures, 0);
}

TEST_F(RunGuardsTest, SameFailureGivesAHintThenStops) {
  RunGuards g("", *registry_);
  auto edit = Call("Edit", {{"path", "a.go"}});
  const std::string failure = "Error: old_string not found in a.go\n(whitespace differs)";
  // The first failure gives a hint built from the signature, which is only the error's first line.
  Round(g, {{edit, failure}});
  EXPECT_EQ(Added(0, "system"), std::vector<std::string>{editFailureHint("Error: old_string not found in a.go")});
  // The second identical failure adds nothing. The third adds the stop message naming the tool,
  // the count and the signature.
  Round(g, {{edit, failure}});
  EXPECT_EQ(Added(0, "system").size(), 1u);
  Round(g, {{edit, failure}});
  auto system = Added(0, "system");
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[1],
            "같은 도구(Edit)가 3회 연속 같은 오류(Error: old_string not found in a.go)로 실패했습니다. 다른 접근이 "
            "필요합니다 — 사용자에게 상황을 설명하고 작업을 중단하세요. 재시도는 금지합니다.");
  // The count starts over: the next failure is a first one again (hint once more).
  Round(g, {{edit, failure}});
  EXPECT_EQ(Added(0, "system").size(), 3u);
  // An MCP tool gets the MCP hint.
  std::size_t mark = session_.Messages.size();
  // A failing MCP tool gets mcpFailureHint instead of the edit hint.
  Round(g, {{Call("mcp__box__update_block"), "Error: Input validation error: Expected array"}});
  EXPECT_EQ(Added(mark, "system"),
            std::vector<std::string>{mcpFailureHint("mcp__box__update_block", "Error: Input validation error: Expected array")});
}

TEST_F(RunGuardsTest, WatchdogAndRereads) {
  RunGuards g("", *registry_);
  auto read = Call("Read", {{"path", "main.go"}});
  Round(g, {{read, "1\tpackage main"}});
  Round(g, {{read, "1\tpackage main"}});
  EXPECT_TRUE(Added(0, "system").empty());
  // The third identical result from the same call fires the watchdog. It also fires the re-read
  // message for the third read of the same path, in that order.
  Round(g, {{read, "1\tpackage main"}});
  auto system = Added(0, "system");
  ASSERT_EQ(system.size(), 2u);
  EXPECT_THAT(system[0], StartsWith("[Progress Watchdog] 도구 'Read'가 3회 연속 동일한 결과를 반환했습니다.\n"));
  EXPECT_EQ(system[1], "같은 파일(main.go)을 3번째 읽고 있습니다. 이미 읽은 내용을 활용하세요.\n추가 Read 금지. 바로 "
                       "수정을 시작하세요.");
  // A fourth read of the file: no second re-read message; the watchdog count started over.
  Round(g, {{read, "1\tpackage main"}});
  EXPECT_EQ(Added(0, "system").size(), 2u);
}

TEST_F(RunGuardsTest, BulkProgressAndThePendingSuggestion) {
  RunGuards g("", *registry_);
  // Without a bulk job, no continuation is left.
  g.LeavePendingSuggestion(session_);
  EXPECT_EQ(session_.PopPendingSuggestion(), "");

  auto upd = [](const char* id) { return Call("mcp__box__update_block", {{"block_id", id}}); };
  Round(g, {{upd("a"), "ok"}, {upd("b"), "ok"}});
  EXPECT_TRUE(Added(0, "system").empty());
  // The third distinct item reaches the reporting minimum. The message shows the tool name after
  // its MCP prefix.
  Round(g, {{upd("c"), "ok"}});
  EXPECT_EQ(Added(0, "system"), std::vector<std::string>{"[작업 진행] update_block — 3개 완료 (최근: a, b, c)"});
  // "a" was already seen and is not counted again, so five items are done. Only the last four
  // appear as recent.
  Round(g, {{upd("a"), "ok"}, {upd("d"), "ok"}, {upd("e"), "ok"}});
  EXPECT_EQ(Added(0, "system").back(), "[작업 진행] update_block — 5개 완료 (최근: b, c, d, e)");
  g.LeavePendingSuggestion(session_);
  EXPECT_EQ(session_.PopPendingSuggestion(), "계속해줘");

  // Another tool starts a new job; without an item argument the result names the item,
  // cut to 16 bytes without splitting a character.
  Round(g, {{Call("mcp__box__insert_row"), "행이추가되었습니다 id=77"}});
  EXPECT_EQ(g.Progress().bulk_tool, "mcp__box__insert_row");
  EXPECT_EQ(g.Progress().done_items, std::vector<std::string>{"행이추가되"});
  // With only one item in the new job, no continuation is left.
  g.LeavePendingSuggestion(session_);
  EXPECT_EQ(session_.PopPendingSuggestion(), "");
}

TEST(ProgressTrackerTest, BulkMessageNamesAndLimit) {
  ProgressTracker p;
  p.bulk_tool = "mcp__srv__tool__with__more";
  p.done_items = {"1", "2"};
  EXPECT_EQ(p.bulkProgressMsg(), "");
  for (int i = 3; i <= 200; ++i) p.done_items.push_back(std::to_string(i));
  // Reaching 200 items, the tracking limit, appends the limit note. The name drops only the first
  // two "__" segments, so later "__" stay.
  EXPECT_EQ(p.bulkProgressMsg(), "[작업 진행] tool__with__more — 200개 완료 (최근: 197, 198, 199, 200) [추적 한도 도달 — 계속 진행]");
  p.bulk_tool = "plain";
  p.done_items = {"x", "y", "z"};
  // A name without "__" is shown whole.
  EXPECT_EQ(p.bulkProgressMsg(), "[작업 진행] plain — 3개 완료 (최근: x, y, z)");
}

TEST_F(RunGuardsTest, PivotWarningAndProactiveCompaction) {
  RunGuards g("이 문서 복사해서 수정해줘", *registry_);
  session_.AddSystem("prompt");
  // Twelve long user messages against a 400-token budget make the history large enough for
  // compaction to run.
  for (int i = 0; i < 12; ++i) session_.AddUser(Repeat("긴 대화 ", 40));
  session_.SetTokenBudget(400);
  std::vector<Message> summarized;
  std::vector<Event> events;
  auto u = Call("mcp__box__update_block", {{"block_id", "1"}});
  std::vector<ToolCall> calls = {u, Call("mcp__box__update_block", {{"block_id", "2"}})};
  // Writable calls on this request raise one warning event. The summarizer receives the dropped
  // messages, and its text comes back as a prefixed summary message.
  g.AfterDispatch(core::Background(), session_, calls, {Result(calls[0], "ok"), Result(calls[1], "ok")},
                  [&](const Event& e) { events.push_back(e); },
                  [&](const std::vector<Message>& dropped) {
                    summarized = dropped;
                    return std::string("앞에서 긴 대화를 했다");
                  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "warning");
  EXPECT_EQ(events[0].Message, kPivotWarning);
  EXPECT_FALSE(summarized.empty());
  bool has_summary = false;
  for (const auto& m : session_.Messages) has_summary |= m.content == "[이전 대화 요약]\n앞에서 긴 대화를 했다";
  EXPECT_TRUE(has_summary);
}

TEST_F(RunGuardsTest, ACancelledRunStopsBeforeTheLaterGuards) {
  RunGuards g("", *registry_);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  std::vector<ToolCall> calls = {Call("Read", {{"path", "a"}})};
  // With the context already cancelled, AfterDispatch returns before the failure count or the read
  // streak is touched.
  g.AfterDispatch(ctx, session_, calls, {Result(calls[0], "Error: x")}, nullptr);
  EXPECT_EQ(session_.ConsecutiveFailures, 0);
  EXPECT_EQ(g.Progress().streak, 0);
}

class NoCallTest : public RunGuardsTest {
 protected:
  FallbackAction NoCall(RunGuards& g, const std::string& answer, const std::string& request = "") {
    // The answer is added as an assistant message first, as the loop does, before the fallback
    // runs for round 1.
    session_.AddAssistant(answer);
    return g.NoCallFallback(core::Background(), 1, session_, answer, request, dispatch_);
  }
  std::vector<std::vector<ToolCall>> dispatched_;
  // Records each batch the harness asks to write and returns one default result per call, without
  // running any tool.
  DispatchFunc dispatch_ = [this](const std::vector<ToolCall>& calls) {
    dispatched_.push_back(calls);
    return std::vector<CallResult>(calls.size());
  };
};

TEST_F(NoCallTest, TruncatedAndUnreadableCalls) {
  RunGuards g("", *registry_);
  // An unfinished tool-call JSON block is treated as a truncated answer and answered with the
  // continue prompt.
  EXPECT_EQ(NoCall(g, "파일을 씁니다\n```json\n{\"tool\": \"Write\", \"args\": {\"path\": \"a\","),
            FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, "계속해줘");

  const std::string broken = "```json\n{\"tool\": \"Edit\", \"args\": {\"old_string\": \"a\"b\"}}\n```";
  EXPECT_EQ(NoCall(g, broken), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kParseNudgeFirst);
  // The second parse failure in a row gets the later nudge.
  EXPECT_EQ(NoCall(g, broken), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kParseNudgeLater);
  // Two nudges sent: the count starts over and the later branches decide (none applies).
  EXPECT_EQ(NoCall(g, broken), FallbackAction::kNone);
  EXPECT_EQ(NoCall(g, broken), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kParseNudgeFirst);

  AddMCP("mcp__pontiq__insert_text", false);
  RunGuards doc("", *registry_);
  // A new RunGuards built after the companion tool is registered uses the document wording for
  // both nudges.
  EXPECT_EQ(NoCall(doc, broken), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kParseNudgeDocFirst);
  EXPECT_EQ(NoCall(doc, broken), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kParseNudgeDocLater);
}

TEST_F(NoCallTest, CodeBlocksAreAskedForThenWrittenByTheHarness) {
  RunGuards g("", *registry_);
  const std::string small = "```python\n" + Repeat("print(1)\n", 19) + "```";
  // A closed 19-line block is below the fallback size, so nothing happens.
  EXPECT_EQ(NoCall(g, small), FallbackAction::kNone);

  const std::string big = "여기 코드입니다.\n```python\n" + Repeat("print(1)\n", 25) + "```";
  // The first 25-line block only asks for a paste-only answer; nothing is written yet.
  EXPECT_EQ(NoCall(g, big, "계산기 만들어줘"), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, PasteOnlyPrompt(1));
  EXPECT_TRUE(dispatched_.empty());
  // The second miss makes the harness write the block body, without fences, through dispatch. The
  // path depends on the request text.
  EXPECT_EQ(NoCall(g, big, "계산기 만들어줘"), FallbackAction::kNextRound);
  ASSERT_EQ(dispatched_.size(), 1u);
  ASSERT_EQ(dispatched_[0].size(), 1u);
  EXPECT_EQ(dispatched_[0][0].Tool, "Write");
  EXPECT_EQ(dispatched_[0][0].Args["path"], "calculator.py");
  EXPECT_EQ(dispatched_[0][0].Args["content"], Repeat("print(1)\n", 25));
  EXPECT_EQ(session_.Messages.back().content, HarnessSavedPrompt(1));

  // The count starts over after the harness wrote; an answer with calls resets it too.
  EXPECT_EQ(NoCall(g, big), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, PasteOnlyPrompt(1));
  std::vector<ToolCall> calls = {Call("Read", {{"path", "x"}})};
  // BeforeDispatch also resets the count, so an answer with calls in between restarts it.
  g.BeforeDispatch(session_, calls, nullptr);
  EXPECT_EQ(NoCall(g, big), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, PasteOnlyPrompt(1));

  // A page that imitates the drive tools is told to call them instead.
  RunGuards sim("", *registry_);
  // A page that fetches drive endpoints gets kSimulatedToolPrompt instead of the code-block
  // handling.
  EXPECT_EQ(NoCall(sim, "```html\n<script>fetch('/api/drive/recent')</script>\n" + Repeat("<p>x</p>\n", 20) + "```"),
            FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kSimulatedToolPrompt);
}

TEST_F(NoCallTest, PlanWithoutWriteIsNudgedOncePerRun) {
  RunGuards g("", *registry_);
  // A plan with no call gets the write nudge once. Later answers in the same run return kNone,
  // even when they sound unfinished.
  EXPECT_EQ(NoCall(g, "구현 계획: 1) 파일 생성 2) 테스트"), FallbackAction::kNextRound);
  EXPECT_EQ(session_.Messages.back().content, kPlanWithoutWritePrompt);
  EXPECT_EQ(NoCall(g, "이제 만들겠습니다"), FallbackAction::kNone);
  EXPECT_EQ(NoCall(g, "끝났습니다."), FallbackAction::kNone);
}

}  // namespace
}  // namespace tavrune::agent

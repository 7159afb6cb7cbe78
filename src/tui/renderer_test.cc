/*
 * Drives CLIRenderer through scripted events and checks what it writes: a RendererScript test
 * builds a list of RStep values, Run plays them against a manual clock at 80 columns and returns
 * the captured screen in a stable form, which is compared with substring checks and golden files.
 * Output lines beginning with a window-title sequence are kept apart in titles_, error output is
 * wrapped in <stderr> marks, and temporary paths are replaced by names. A last test calls the free
 * helpers coalesceSummary, errorBodyLines, WarmingLabel and ThinkingLabel directly.
 */
#include "tui/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "llm/usage.h"
#include "tui/test_place.h"
#include "tui/tui_golden.h"

namespace tavrune::tui {
namespace {

using core::Json;
using std::chrono::milliseconds;
using testing::ExpectTuiGolden;
using testing::ShowEscapes;

// One step of a script: an event, or (type "advance") moving the clock by `ms`.
struct RStep {
  std::string type;
  std::string message;
  // Events that carry nothing pass an empty object, so OnEvent always gets a JSON object as data.
  Json data = Json::object();
  // Read only when type is "advance"; every other step ignores it.
  int ms = 0;
};

RStep RAdvance(int ms) { return RStep{"advance", "", Json::object(), ms}; }
RStep RChunk(std::string text) { return RStep{"chunk", std::move(text)}; }

// The model name defaults to "code"; SummaryRightAligned passes 10000 in and 2345 out, which the
// summary shows as "12k tok".
Json RUsageJson(std::int64_t in, std::int64_t out, const std::string& model = "code") {
  llm::Usage u;
  u.Model = model;
  u.InputTokens = in;
  u.OutputTokens = out;
  return Json(u);
}

// Builds the "meta" payload that a tool_end step merges into its data to report a written file;
// isNew false with old text is an edit.
Json RFileWrite(const std::string& path, const std::string& oldText, const std::string& newText, bool isNew) {
  return Json{{"kind", "file_write"}, {"path", path}, {"old_content", oldText}, {"new_content", newText}, {"is_new", isNew}};
}

std::string RLines(int n, const std::string& stem) {
  std::string s;
  // Each line ends in a newline, so RLines(3, "a") is "a1\na2\na3\n" and counts as 3 lines in a
  // tool result.
  for (int i = 1; i <= n; ++i) s += stem + std::to_string(i) + "\n";
  return s;
}

class RendererScript : public testing::TempPlaceTest {
 protected:
  void TearDown() override {
    // Called before the base teardown, which runs last.
    CancelTitleRestore();
    TempPlaceTest::TearDown();
  }

  // Runs the script through a renderer at 80 columns with a clock that moves only when told,
  // and returns what it printed: escapes made visible, standard error marked, the window
  // titles left out, the session log's path as <session-log>.
  std::string Run(const std::vector<RStep>& steps, const std::string& prompt = "요청") {
    // The manual ticker moves only through Advance, so spinner frames and elapsed times are the
    // same on every run.
    auto ticker = Ticker::Manual();
    RendererOptions o;
    o.out = [this](std::string_view s) {
      // Window titles are written as separate calls beginning with this prefix; keeping them out
      // of screen_ leaves them out of the golden files.
      if (core::StartsWith(s, "\x1b]0;")) {
        titles_.emplace_back(s);
      } else {
        screen_ += s;
      }
    };
    o.err = [this](std::string_view s) { screen_ += "<stderr>" + std::string(s) + "</stderr>"; };
    o.width = [] { return 80; };
    o.ticker = ticker;
    o.cwd = place_.workdir;
    o.place = place_;
    // A fixed wall clock keeps the log records' times the same across runs.
    o.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
    screen_.clear();
    titles_.clear();
    {
      // The renderer lives in its own scope so its destructor has written everything before
      // screen_ is read; the log and transcript paths are copied out first because r is gone
      // afterwards.
      CLIRenderer r(prompt, o);
      for (const auto& s : steps) {
        if (s.type == "advance") {
          ticker->Advance(milliseconds(s.ms));
        } else {
          r.OnEvent(s.type, s.message, s.data);
        }
        // Lets every timer that is due at the current clock time fire before the next step, so
        // each step sees the draws it caused.
        ticker->SettleAll();
      }
      r.close();
      logPath_ = r.SessionLogPath();
      transcriptPath_ = r.TranscriptPath();
    }
    std::string out = screen_;
    // The session log path is scrubbed before the work folder, since the log's path may sit under
    // it.
    Scrub(out, logPath_, "<session-log>");
    Scrub(out, place_.workdir, "<work>");
    return ShowEscapes(out);
  }

  // The temporary path as a name, in link targets ("file:///" and the path with forward
  // slashes, without a leading slash) and as shown (as it is, or with forward slashes).
  static void Scrub(std::string& out, const std::string& path, const std::string& name) {
    if (path.empty()) return;
    std::string fwd = path;
    std::replace(fwd.begin(), fwd.end(), '\\', '/');
    std::string bare = fwd;
    while (!bare.empty() && bare.front() == '/') bare.erase(0, 1);
    auto replaceAll = [&](const std::string& from, const std::string& to) {
      // Moving p past the inserted text keeps a name that contains the path from being replaced
      // again.
      for (std::size_t p = 0; (p = out.find(from, p)) != std::string::npos; p += to.size()) out.replace(p, from.size(), to);
    };
    replaceAll("file:///" + bare, "file:///" + name);
    replaceAll(path, name);
    replaceAll(fwd, name);
  }

  std::vector<std::string> TranscriptTypes() {
    std::vector<std::string> types;
    std::ifstream in(transcriptPath_);
    // Each transcript line is one JSON record; a record without "type" yields an empty string.
    for (std::string line; std::getline(in, line);) types.push_back(Json::parse(line).value("type", ""));
    return types;
  }

  std::string screen_;
  std::vector<std::string> titles_;
  std::string logPath_, transcriptPath_;
};

RStep RThinking() { return RStep{"thinking"}; }
RStep RStream(std::string text, Json data = Json::object()) { return RStep{"stream", std::move(text), std::move(data)}; }
RStep RToolStart(std::string name, std::string id, Json args) {
  // The tool name travels as the event's message; the call id pairs this start with its tool_end.
  return RStep{"tool_start", std::move(name), Json{{"call_id", std::move(id)}, {"args", std::move(args)}}};
}
RStep RToolEnd(std::string name, std::string id, std::string result, Json extra = Json::object()) {
  Json d{{"call_id", std::move(id)}, {"result", std::move(result)}};
  // Extra fields such as "meta" or "post_msg" are merged over call_id and result, so a key named
  // the same replaces them.
  for (auto& [k, v] : extra.items()) d[k] = v;
  return RStep{"tool_end", std::move(name), std::move(d)};
}
RStep RDone() { return RStep{"done"}; }

TEST_F(RendererScript, HiddenToolCallWithActionLine) {
  const std::string answer =
      "파일을 먼저 확인하겠습니다.\nAction\n```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"a.txt\"}}\n```\n";
  // The answer arrives as two chunks and then once more whole as a stream event; neither the
  // Action line nor the fenced tool call may reach the screen.
  std::vector<RStep> s{RThinking(), RChunk(answer.substr(0, 20)), RChunk(answer.substr(20)), RStream(answer, Json{{"tokens", 40}}),
                      RToolStart("Read", "c1", Json{{"path", "a.txt"}}), RAdvance(200),
                      RToolEnd("Read", "c1", "x\ny\n"), RThinking(), RChunk("내용은 **x**와 `y`입니다.\n"),
                      RStream("내용은 **x**와 `y`입니다.\n", Json{{"tokens", 10}}), RDone()};
  const std::string out = Run(s);
  EXPECT_EQ(out.find("Action"), std::string::npos);
  EXPECT_EQ(out.find("tool"), std::string::npos);
  ExpectTuiGolden("render_hidden_tool.golden", out);
  // The transcript records one tool_call and one tool_result between the two assistant messages,
  // in event order.
  EXPECT_EQ(TranscriptTypes(), (std::vector<std::string>{"session_start", "user_message", "assistant_message", "tool_call",
                                                         "tool_result", "assistant_message", "session_end"}));
  ASSERT_FALSE(titles_.empty());
  // After the request ends the last title written is the idle one.
  EXPECT_EQ(titles_.back(), "\x1b]0;✳ Tavrune\a");
}

TEST_F(RendererScript, LongCodeBlockFolds) {
  const std::string answer = "예시입니다:\n```python\n" + RLines(35, "print(") + "```\n끝.\n";
  std::vector<RStep> s{RThinking()};
  // Chunks of 16 bytes cut through Korean characters and the fence markers, so the folding must
  // work across cuts.
  for (std::size_t i = 0; i < answer.size(); i += 16) s.push_back(RChunk(answer.substr(i, 16)));
  s.push_back(RStream(answer));
  s.push_back(RDone());
  const std::string out = Run(s);
  // Only the first 20 of the 35 code lines are shown; the rest collapse into a footer naming the
  // language and the full count.
  EXPECT_NE(out.find("print(20"), std::string::npos);
  EXPECT_EQ(out.find("print(21"), std::string::npos);
  EXPECT_NE(out.find("... (python 35줄)\\e[0m\n"), std::string::npos);
  ExpectTuiGolden("render_code_fold.golden", out);
}

TEST_F(RendererScript, ReadsMergeIntoOneBlock) {
  std::vector<RStep> s{RThinking(), RStream("읽겠습니다."),
                      RToolStart("Read", "r1", Json{{"path", "a.txt"}}), RToolEnd("Read", "r1", RLines(10, "a")),
                      RToolStart("Read", "r2", Json{{"path", "b.txt"}}), RToolEnd("Read", "r2", RLines(20, "b")),
                      RToolStart("Read", "r3", Json{{"path", "c.txt"}}), RToolEnd("Read", "r3", RLines(5, "c")),
                      RToolStart("Grep", "g1", Json{{"pattern", "TODO"}}), RToolEnd("Grep", "g1", "No matches found."),
                      RThinking(), RStream("끝."), RDone()};
  const std::string out = Run(s);
  // The three Reads share one block: their paths join in one header and 10 + 20 + 5 line counts
  // add up to "35 lines". The Grep that follows is another tool and starts its own block after it.
  EXPECT_NE(out.find("Read(a.txt, b.txt, c.txt)\n  \\e[38;2;107;114;128m⎿\\e[0m  35 lines\n"), std::string::npos) << out;
  EXPECT_LT(out.find("35 lines"), out.find("Grep(TODO)\n"));
  ExpectTuiGolden("render_reads_merged.golden", out);
}

TEST_F(RendererScript, FailedShellCall) {
  const std::string result = "make: *** [all] Error 2\n\nfirst line of output " + std::string(200, 'x') +
                             "\nsecond line\nthird line\nexit code: 2";
  std::vector<RStep> s{RThinking(), RStream("빌드합니다."), RToolStart("Bash", "b1", Json{{"command", "make all"}}),
                      RAdvance(300), RToolEnd("Bash", "b1", result), RThinking(), RStream("실패했습니다."), RDone()};
  const std::string out = Run(s);
  // A failing command is marked with the red dot, and the header shows only the command's first
  // word.
  EXPECT_NE(out.find("\\e[38;2;220;80;80m●\\e[0m Bash(make)\n  \\e[38;2;107;114;128m⎿\\e[0m  exit 2\n"),
            std::string::npos)
      << out;
  // Only two body lines are kept, so the third line never shows.
  EXPECT_EQ(out.find("third line"), std::string::npos);
  // The first body line is cut with an ellipsis: "first line of output " is 21 runes, so 137 x's
  // bring it to 158 before the "…".
  EXPECT_NE(out.find(std::string(137, 'x') + "…"), std::string::npos);
  ExpectTuiGolden("render_bash_failed.golden", out);
}

TEST_F(RendererScript, FileWrittenTwiceListedOnce) {
  const std::string path = place_.workdir + "/src/a.txt";
  // The file is written once as "src/a.txt" and edited once as "./src/a.txt", both reporting the
  // same absolute path in meta.
  std::vector<RStep> s{RThinking(), RStream("작성합니다."),
                      RToolStart("Write", "w1", Json{{"path", "src/a.txt"}}),
                      RToolEnd("Write", "w1", "saved", Json{{"meta", RFileWrite(path, "", "one\ntwo\n", true)}}),
                      RToolStart("Edit", "e1", Json{{"file_path", "./src/a.txt"}}),
                      RToolEnd("Edit", "e1", "saved",
                              Json{{"meta", RFileWrite(path, "one\ntwo\n", "one\n2\n", false)}, {"post_msg", "a.txt:2: lint"}}),
                      RThinking(), RStream("완료."), RDone()};
  const std::string out = Run(s);
  const std::string link = "📄 \\e[0m\\e]8;;file:///<work>/src/a.txt\\e\\src/a.txt\\e]8;;\\e\\\n";
  ASSERT_NE(out.find(link), std::string::npos) << out;
  // The first and last match being the same position proves the written file is listed once, not
  // once per change.
  EXPECT_EQ(out.find(link), out.rfind(link));
  ExpectTuiGolden("render_written_twice.golden", out);
}

TEST_F(RendererScript, SummaryRightAligned) {
  Json usage = RUsageJson(10000, 2345);
  // Advancing 8000 ms before the first event gives the "8s" of the summary, measured from the
  // renderer's creation.
  std::vector<RStep> s{RAdvance(8000), RThinking(), RChunk("완료했습니다.\n"),
                      RStream("완료했습니다.\n", Json{{"tokens", 2345}, {"usage", usage}, {"cost_estimate", 0.002}}), RDone()};
  const std::string out = Run(s);
  const std::string summary = "✓ 8s · 12k tok · ₩5.8";
  // The summary is 21 columns wide, so at 80 columns it is preceded by 80 - 21 - 2 = 57 spaces,
  // leaving two columns free at the right.
  const std::string line = std::string(80 - 21 - 2, ' ') + "\\e[38;2;107;114;128m" + summary + "\\e[0m\n";
  EXPECT_NE(out.find("\n" + line), std::string::npos) << out;
  ExpectTuiGolden("render_summary.golden", out);
}

TEST_F(RendererScript, RateLimitError) {
  std::vector<RStep> s{RThinking(), RStep{"error", "429 Too Many Requests", Json{{"kind", "rate_limit"}}}, RDone()};
  const std::string out = Run(s);
  // The headline goes to the error output, while the link to the session log goes to normal
  // output.
  EXPECT_NE(out.find("<stderr>\\e[38;2;220;80;80m오류: 요청 한도 초과\\e[0m\n</stderr>"), std::string::npos) << out;
  EXPECT_NE(out.find("\\e]8;;file:///<session-log>\\e\\<session-log>\\e]8;;\\e\\\n"), std::string::npos) << out;
  ExpectTuiGolden("render_rate_limit.golden", out);
  EXPECT_EQ(titles_.back(), "\x1b]0;✳ Tavrune\a");
}

TEST_F(RendererScript, HostileTextShowsItsControls) {
  const std::string evil =
      "제목\x1b]0;owned\a 클립\x1b]52;c;ZXZpbA==\a 링크\x1b]8;;http://evil\x1b\\여기\x1b]8;;\x1b\\ "
      "지움\x1b[2J\x1b[H c1\xc2\x9b" "31m 줄\r\n끝\rX\n";
  std::vector<RStep> s{RThinking(),
                      RChunk(evil.substr(0, 9)),
                      RChunk(evil.substr(9)),
                      RStream(evil),
                      RToolStart("Bash", "b1", Json{{"command", "echo\x1b]0;t\a hi"}}),
                      RToolEnd("Bash", "b1", "Error: \x1b[2Jbad\nline \x1b]52;c;eA==\a\n"),
                      RToolStart("Write", "w1", Json{{"path", "x\x1b[2J.txt"}}),
                      RToolEnd("Write", "w1", "saved",
                              Json{{"meta", RFileWrite(place_.workdir + "/x\x1b[2J.txt", "", "a\x1b]0;t\a\n", true)}}),
                      RStep{"tool_chunk", "progress \x1b[2J"},
                      RStep{"error", "boom \x1b]0;t\a", Json{{"kind", "weird"}}},
                      RStream("plan \x1b]0;t\a text"),
                      RDone()};
  const std::string out = Run(s);
  // Nothing the model or a tool wrote reaches the terminal as a sequence.
  for (const char* bad : {"\\e]0;", "\\e]52", "\\e]8;;http", "\\e[2J", "\\e[H", "\xc2\x9b", "\\r끝"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << bad;
  }
  // Controls of outside text show as visible symbols instead.
  EXPECT_NE(out.find("␛]0;owned␇"), std::string::npos);
  ExpectTuiGolden("render_hostile.golden", out);
}

TEST_F(RendererScript, ProgressTextsAndConfirmation) {
  std::vector<RStep> s{RThinking(),
                      RStep{"llm_warming", "", Json{{"state", "booting_runtime"}, {"phase", "mid"}}},
                      RAdvance(100),  // the thinking spinner draws after its delay, with the new label
                      RStream("실행합니다."),
                      RToolStart("Bash", "b1", Json{{"command", "make test"}}),
                      RStep{"tool_chunk", "  컴파일 중 \x1b[2J "},
                      RAdvance(100),
                      RStep{"ask_user"},
                      RToolEnd("Bash", "b1", "ok"),
                      RStep{"error", "stream_interrupted"},
                      RDone()};
  const std::string out = Run(s);
  EXPECT_NE(out.find("AI 서버 시작 중 — 거의 다 준비됐습니다 ⠋"), std::string::npos) << out;
  // The tool line shows the progress text with its controls made visible, then resets and clears
  // to the end of the line.
  EXPECT_NE(out.find("Bash(make)  →  진행 중... (0s) ⠋  컴파일 중 ␛[2J\\e[0m\\e[K"), std::string::npos) << out;
  // An ask_user event ends the running tool line with a waiting mark before the question is asked.
  EXPECT_NE(out.find("\\r\\e[38;2;52;211;153m●\\e[0m Bash(make)  \\e[38;2;156;163;175m⏎ 확인 대기\\e[0m\\e[K\n"),
            std::string::npos)
      << out;
  // An interrupted stream is noted on normal output, not as an error headline on standard error.
  EXPECT_NE(out.find("\n\\e[38;2;156;163;175m(출력 중단)\\e[0m\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("<stderr>"), std::string::npos) << out;
  ASSERT_GE(titles_.size(), 2u);
  EXPECT_NE(std::find(titles_.begin(), titles_.end(), "\x1b]0;⠋ Tavrune — AI 서버 시작 중 — 거의 다 준비됐습니다\a"),
            titles_.end());
}

TEST_F(RendererScript, NothingDrawsOverAnErrorWhileTheRequestEnds) {
  // The spinner gets 100 ms to draw before the error; the further 500 ms before done gives the
  // animations time to draw again if they were still running.
  std::vector<RStep> s{RThinking(), RAdvance(100), RStep{"error", "boom", Json{{"kind", "network"}}}, RAdvance(500), RDone()};
  const std::string out = Run(s);
  const auto hint = out.find("네트워크 연결을 확인하거나");
  ASSERT_NE(hint, std::string::npos) << out;
  EXPECT_NE(out.find("\xe2\xa0\x8b"), std::string::npos) << out;  // the spinner ran before the error
  // After the network hint, no grey dot of an animation is drawn again.
  EXPECT_EQ(out.find("\\e[38;2;107;114;128m●", hint), std::string::npos) << out;
}

// The same answer cut into pieces of any size shows the same bytes.
TEST_F(RendererScript, StreamedTextIndependentOfCuts) {
  const std::string answer =
      "한글 문장입니다. **굵게** 그리고 `코드`.\nAction\n```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"가.txt\"}}\n```\n"
      "이어서 보통 JSON:\n```json\n{\"a\": \"나\"}\n```\n```python\n" +
      RLines(25, "값 = ") + "```\n마지막 줄, 한글로 끝남\nThought\n```json\n{\"tool\": \"Grep\", \"args\": {}}\n```\n";
  auto run = [&](std::size_t piece) {
    std::vector<RStep> s{RThinking()};
    for (std::size_t i = 0; i < answer.size(); i += piece) s.push_back(RChunk(answer.substr(i, piece)));
    s.push_back(RStream(answer));
    return Run(s);
  };
  const std::string whole = run(answer.size());
  EXPECT_NE(whole.find("마지막 줄, 한글로 끝남"), std::string::npos) << whole;
  EXPECT_NE(whole.find("{\"a\": \"나\"}"), std::string::npos);
  EXPECT_EQ(whole.find("가.txt"), std::string::npos);
  EXPECT_EQ(whole.find("Thought"), std::string::npos);
  EXPECT_EQ(whole.find("Action"), std::string::npos);
  // Cuts of 1, 2, 3 and 7 bytes split three-byte Korean characters and the fence markers; each
  // must give exactly the bytes of the uncut run.
  for (std::size_t piece : {1, 2, 3, 7}) EXPECT_EQ(run(piece), whole) << "pieces of " << piece;
}

TEST(RendererHelpers, CoalesceSummaryAndErrorLines) {
  EXPECT_EQ(coalesceSummary("Read", {}), "");
  EXPECT_EQ(coalesceSummary("Read", {"(empty)"}), "(empty)");
  // Count results of one kind add up: 10 + 20 + 5 gives "35 lines".
  EXPECT_EQ(coalesceSummary("Read", {"10 lines", "20 lines", "5 lines"}), "35 lines");
  // Mixed kinds still add up and take the last kind: 3 + 2 gives "5 items".
  EXPECT_EQ(coalesceSummary("X", {"3 lines", "2 items"}), "5 items");
  // When the first result is not a count, it is shown as it is.
  EXPECT_EQ(coalesceSummary("X", {"ok", "3 lines"}), "ok");
  EXPECT_EQ(coalesceSummary("X", {"3 lines", "saved"}), "3 lines");

  EXPECT_TRUE(errorBodyLines("  \n ", "h", 2, 160).empty());
  // The first line equal to the header is dropped, trailing spaces and blank lines go, and only
  // two lines are kept.
  EXPECT_EQ(errorBodyLines("Error: x…\nfirst  \n\nsecond\nthird", "Error: x…", 2, 160),
            (std::vector<std::string>{"first", "second"}));
  // With a limit of three runes, two characters and the ellipsis fill it.
  EXPECT_EQ(errorBodyLines("가나다라마", "h", 2, 3), (std::vector<std::string>{"가나…"}));

  EXPECT_EQ(WarmingLabel("booting_runtime", "late", "main"), "AI 서버 시작 중 — 잠시만 더 기다려주세요");
  EXPECT_EQ(WarmingLabel("booting_runtime", "", "backup"), "절전 상태의 AI 서버를 시작하고 있습니다 — 보통 5분 이내");
  EXPECT_EQ(WarmingLabel("booting_runtime", "", "other"), "AI 서버를 시작하고 있습니다 — 보통 5분 이내");
  // An unknown state gives an empty label, which means the status stays as it is.
  EXPECT_EQ(WarmingLabel("unknown", "", ""), "");
  EXPECT_EQ(ThinkingLabel(1), "구조 파악 중...");
}

}  // namespace
}  // namespace tavrune::tui

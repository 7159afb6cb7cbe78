// Slash commands, the pickers, the banner and the demo commands end to end: the built tvr in
// a tmux pane (or as a plain child process) with a temporary HOME and the fake gateway on
// loopback; the companion application's pipe server is the in-process fake.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_companion.h"
#include "testing/fake_gateway.h"
#include "tests/e2e/tmux_harness.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using e2e::TmuxPane;
using testing::FakeGateway;
using testing::Reply;

// The same key is given to the fake gateway and written into auth.json.
const std::string kCmdKey = "commands-e2e-key-0123456789";
// The prompt counts as back when the last screen row, trimmed on the right, is exactly this glyph.
const std::string kCmdPrompt = "›";
// The picker's key hint: on screen while a picker is open, and expected to be erased once it
// closes.
const std::string kPickerHint = "↑↓ 이동   Enter 선택   Esc 취소";

// Made absolute so it still names the binary when the pane or child process starts in the project
// folder.
std::string CmdBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return fs::absolute(dir ? dir : "build/dev").string();
}

// A reply streamed as one chunk.
Reply CmdAnswer(std::string text) {
  Reply r;
  r.chunks = {std::move(text)};
  return r;
}

// Builds a model answer with a fenced JSON block calling AskUserQuestion with one question:
// AskCall("q", {"a"}) carries
// {"tool":"AskUserQuestion","args":{"questions":[{"question":"q","options":["a"]}]}}; an empty
// options list gives the free question of the tests below.
std::string AskCall(const std::string& question, const std::vector<std::string>& options) {
  core::Json call = {{"tool", "AskUserQuestion"},
                     {"args", {{"questions", core::Json::array({{{"question", question}, {"options", options}}})}}}};
  return "확인하겠습니다.\n```json\n" + call.dump() + "\n```\n";
}

// Every user message of a recorded chat request.
std::vector<std::string> UserMessages(const testing::RecordedRequest& req) {
  std::vector<std::string> out;
  const auto body = core::Json::parse(req.body);
  for (const auto& m : body["messages"]) {
    // Only "user" messages; a question's answer comes back as one of them, beginning "[Tool:
    // AskUserQuestion]".
    if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
  }
  return out;
}
bool AnyHas(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return core::Contains(s, text); });
}

// Golden files of these tests, escape bytes shown as "\e"; TVR_UPDATE_GOLDEN=1 rewrites them.
std::string EscVisible(const std::string& s) {
  std::string out;
  // Each ESC byte becomes the two characters \e; every other byte is copied unchanged.
  for (char c : s) out += c == '\x1b' ? std::string("\\e") : std::string(1, c);
  return out;
}
void ExpectE2EGolden(const std::string& name, const std::string& actual) {
  // TVR_E2E_SOURCE_DIR is a compile-time definition, so golden files are read from and written to
  // the source tree's testdata folder.
  const fs::path path = fs::path(TVR_E2E_SOURCE_DIR) / "tests" / "e2e" / "testdata" / name;
  // Any value, "0" included, rewrites the file and skips the comparison, so that run passes.
  if (std::getenv("TVR_UPDATE_GOLDEN")) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // A missing golden file fails and prints the actual text.
  ASSERT_TRUE(fs::exists(path)) << "no golden file " << name << "; actual:\n" << actual;
  EXPECT_EQ(e2e::ReadFileText(path), actual) << "golden file " << name;
}

class CommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    // Short: the companion's socket lives under it.
    root_ = fs::path("/tmp") / ("tvrcmd-" + std::to_string(::getpid()) + "-" + std::to_string(Next()));
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(project());
    fs::create_directories(run_dir());
    // Replaces the runtime folder's mode with 0700; tvr and the fake companion are both pointed at
    // it.
    fs::permissions(run_dir(), fs::perms::owner_all);
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kCmdKey}}}};
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    fs::permissions(home() / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    // The pane goes first so tvr and tmux are ended before their files are removed.
    pane_.reset();
    gateway_.Stop();
    // root_ is still empty when SetUp skipped before setting it, and then nothing is removed.
    if (root_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    // remove_all is retried every 50 ms while it reports an error, for at most 10 seconds; an
    // error after the deadline is ignored.
    while (fs::remove_all(root_, ec), ec && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A process-wide counter gives each test its own folder while keeping the path short.
  static int Next() {
    static int n = 0;
    return n++;
  }
  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "p"; }
  fs::path run_dir() const { return root_ / "run"; }

  void StartIn(const std::string& program, const std::vector<std::string>& args, int width = 100, int height = 40) {
    // Each start makes a new pane with its own tmux folder under root_, replacing any earlier
    // pane.
    pane_ = std::make_unique<TmuxPane>(root_ / "tmux", width, height);
    ASSERT_TRUE(pane_->Start(program, args, project().string(),
                             {{"HOME", home().string()}, {"XDG_RUNTIME_DIR", run_dir().string()}}));
  }
  void StartConsole(int width = 100, int height = 40) {
    StartIn(CmdBuildDir() + "/tvr", {}, width, height);
    ASSERT_TRUE(WaitForPrompt());
  }
  bool WaitForPrompt() {
    return pane_->WaitFor(
        [](const std::string& s) {
          auto rows = core::Split(s, "\n");
          return !rows.empty() && core::TrimRight(rows.back(), " ") == kCmdPrompt;
        },
        "the prompt");
  }
  bool WaitForRequests(std::size_t n) {
    // The screen argument is ignored: the condition is the gateway's count of recorded requests,
    // and at least n satisfies it.
    return pane_->WaitFor([&](const std::string&) { return gateway_.ChatRequests().size() >= n; },
                          std::to_string(n) + " chat request(s)");
  }
  // Types a line at the prompt and waits for the prompt to come back.
  void Command(const std::string& line) {
    pane_->Type(line);
    pane_->SendKeys({"Enter"});
  }
  std::vector<fs::path> SavedFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing sessions folder sets ec and gives an empty list.
    for (fs::directory_iterator it(home() / ".tavrune" / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }
  // The menu row the picker marks as selected ("" when none).
  std::string SelectedRow() {
    for (const auto& row : pane_->Rows()) {
      if (core::Contains(row, "▶")) return row;
    }
    return "";
  }

  fs::path root_;
  FakeGateway gateway_{kCmdKey};
  std::unique_ptr<TmuxPane> pane_;
};

TEST_F(CommandsE2E, SlashPickerNarrowsWidensAndRunsTheChosenCommand) {
  StartConsole();
  // The banner came first: signed in, outside git.
  EXPECT_TRUE(core::Contains(pane_->Screen(), "╭─ Tavrune CLI 0.3.111 ─"));
  EXPECT_TRUE(core::Contains(pane_->Screen(), "● Ready"));
  pane_->Type("/");
  ASSERT_TRUE(pane_->WaitForText(kPickerHint));
  // Ten commands, eight shown.
  EXPECT_TRUE(core::Contains(pane_->Screen(), "/exit"));
  EXPECT_FALSE(core::Contains(pane_->Screen(), "/connect"));
  // A single Korean consonant narrows the list: /sessions stays and /exit goes.
  pane_->Type("ㅅ");
  ASSERT_TRUE(pane_->WaitFor([](const std::string& s) { return core::Contains(s, "› /ㅅ") && !core::Contains(s, "/exit"); },
                             "the list narrowed by ㅅ"));
  EXPECT_TRUE(core::Contains(pane_->Screen(), "/sessions"));
  pane_->SendKeys({"BSpace"});
  ASSERT_TRUE(pane_->WaitFor([](const std::string& s) { return core::Contains(s, "/exit") && !core::Contains(s, "/ㅅ"); },
                             "the whole list again"));
  // With the filter erased, the selection is back on the first row.
  EXPECT_TRUE(core::Contains(SelectedRow(), "/clear"));
  // Twelve Downs over ten entries must leave the selection on the last one, /exit, so the
  // selection stops at the end rather than wrapping.
  for (int i = 0; i < 12; ++i) pane_->SendKeys({"Down"});
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return core::Contains(SelectedRow(), "/exit"); },
                             "the selection on the last line"));
  // Typing after moving the selection narrows to /help and moves the selection onto it.
  pane_->Type("ㄷㅇ");
  ASSERT_TRUE(pane_->WaitFor([](const std::string& s) { return core::Contains(s, "/ㄷㅇ") && !core::Contains(s, "/clear"); },
                             "only /help left"));
  EXPECT_TRUE(core::Contains(SelectedRow(), "/help"));
  // Enter runs /help: its list appears, the picker is erased, and the input line stays as "›
  // /help".
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("명령 목록 표시"));
  ASSERT_TRUE(WaitForPrompt());
  EXPECT_FALSE(core::Contains(pane_->Screen(), kPickerHint));
  EXPECT_TRUE(core::Contains(pane_->Screen(), "› /help"));
}

TEST_F(CommandsE2E, TabCompletesPathsAndFileNamesAtThePrompt) {
  fs::create_directories(project() / "src");
  std::ofstream(project() / "main.go") << "package main\n";
  std::ofstream(project() / "main.exe") << "MZ";
  StartConsole();
  // Tab after "./sr" completes to the folder with a trailing slash.
  pane_->Type("./sr");
  pane_->SendKeys({"Tab"});
  ASSERT_TRUE(pane_->WaitForText("› ./src/"));
  // Ctrl+U clears the line before the second case.
  pane_->SendKeys({"C-u"});
  // After other words, "mai" completes to main.go although main.exe shares the prefix, and
  // main.exe is not offered.
  pane_->Type("파일 열어 mai");
  pane_->SendKeys({"Tab"});
  ASSERT_TRUE(pane_->WaitForText("› 파일 열어 main.go"));
  EXPECT_FALSE(core::Contains(pane_->Screen(), "main.exe"));
}

TEST_F(CommandsE2E, EscapeCtrlCAndEnterWithoutMatchLeaveNoPickerOnScreen) {
  // In a pane narrower than the menu's lines they wrap, and every row is erased all the same.
  StartConsole(50);
  // Four ways out: Escape, Ctrl+C, Enter on "qqq" that matches nothing, and typing then erasing a
  // filter, moving down and pressing Escape.
  const std::vector<std::vector<std::string>> endings = {
      {"Escape"}, {"C-c"}, {"q", "q", "q", "Enter"}, {"ㅊ", "BSpace", "Down", "Escape"}};
  for (const auto& keys : endings) {
    SCOPED_TRACE(keys.front());
    pane_->Type("/");
    ASSERT_TRUE(pane_->WaitForText(kPickerHint));
    for (const auto& k : keys) {
      // tmux key names are longer than one character, so a one-character entry is typed as text.
      if (k.size() == 1) {
        pane_->Type(k);
      } else {
        pane_->SendKeys({k});
      }
    }
    ASSERT_TRUE(pane_->WaitFor(
        [](const std::string& s) {
          auto rows = core::Split(s, "\n");
          // Done only when the hint and the no-match message are both gone and the prompt is back
          // on the last row.
          return !core::Contains(s, kPickerHint) && !core::Contains(s, "일치하는 명령이 없습니다") && !rows.empty() &&
                 core::TrimRight(rows.back(), " ") == kCmdPrompt;
        },
        "the prompt without a picker"));
    EXPECT_FALSE(core::Contains(pane_->Screen(), "› /q"));
    for (const auto& row : pane_->Rows()) {
      const std::string_view r = core::TrimSpace(row);
      // No leftover menu rows may remain anywhere on screen, even after wrapping in the narrow
      // pane.
      EXPECT_FALSE(core::StartsWith(r, ">") && core::EndsWith(r, "_")) << pane_->Screen();
      EXPECT_FALSE(core::Contains(r, "/초기화") || core::Contains(r, "자동 저장)")) << pane_->Screen();
    }
  }
  // Still running, and the pane is intact: leave with the command.
  Command("/종료");
  EXPECT_EQ(pane_->WaitExit(), 0);
  // Equal terminal settings before and after show that tvr restored the terminal on exit.
  EXPECT_EQ(pane_->SttyAfter(), pane_->SttyBefore());
}

TEST_F(CommandsE2E, QuestionWithOptionsIsAnsweredWithArrowsOrCancelledWithCtrlC) {
  // Replies are queued in request order: question, answer after the choice, second question,
  // answer after Ctrl+C.
  gateway_.AddReply(CmdAnswer(AskCall("어느 것으로 할까요", {"하나", "둘", "셋"})));
  gateway_.AddReply(CmdAnswer("둘로 하겠습니다."));
  gateway_.AddReply(CmdAnswer(AskCall("계속할까요", {"예", "아니오", "나중에"})));
  gateway_.AddReply(CmdAnswer("그만두겠습니다."));
  StartConsole();
  Command("하나 골라줘");
  ASSERT_TRUE(pane_->WaitForText("↑↓ 이동   Enter 선택"));
  ASSERT_TRUE(pane_->WaitForText("? 어느 것으로 할까요"));
  // Down moves the selection from the first option to the second.
  pane_->SendKeys({"Down"});
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return core::Contains(SelectedRow(), "둘"); }, "둘 selected"));
  pane_->SendKeys({"Enter"});
  // The choice goes back as the second chat request, with the tool marker and the chosen option
  // among its user messages.
  ASSERT_TRUE(WaitForRequests(2));
  EXPECT_TRUE(AnyHas(UserMessages(gateway_.ChatRequests()[1]), "[Tool: AskUserQuestion]"));
  EXPECT_TRUE(AnyHas(UserMessages(gateway_.ChatRequests()[1]), "둘"));
  ASSERT_TRUE(pane_->WaitForText("둘로 하겠습니다."));
  ASSERT_TRUE(WaitForPrompt());

  Command("다시 물어봐");
  ASSERT_TRUE(pane_->WaitForText("? 계속할까요"));
  // Ctrl+C during the second question still sends the fourth request, whose last user message must
  // contain "아니오".
  pane_->SendKeys({"C-c"});
  ASSERT_TRUE(WaitForRequests(4));
  ASSERT_TRUE(pane_->WaitForText("취소됨"));
  const auto users = UserMessages(gateway_.ChatRequests()[3]);
  ASSERT_FALSE(users.empty());
  EXPECT_TRUE(core::Contains(users.back(), "아니오")) << users.back();
  ASSERT_TRUE(pane_->WaitForText("그만두겠습니다."));
  // Ctrl+C answered the question; it did not cancel the request.
  EXPECT_FALSE(core::Contains(pane_->Screen(), "Task cancelled"));
}

// A question without options is answered on a line of its own: nothing animates over it,
// and what the model wrote into the question cannot reach the terminal as controls.
TEST_F(CommandsE2E, AFreeQuestionOnTheConsoleKeepsTheTypedAnswerInSight) {
  // The question text carries an OSC title sequence and a clear-screen sequence; the screen must
  // show them as the visible ␛ and ␇ symbols instead of acting on them.
  gateway_.AddReply(CmdAnswer(AskCall("이름이 뭔가요\033]0;PWN\a\033[2J", {})));
  gateway_.AddReply(CmdAnswer("반갑습니다."));
  StartConsole();
  Command("물어봐");
  ASSERT_TRUE(pane_->WaitForText("? 이름이 뭔가요␛]0;PWN␇␛[2J"));
  pane_->Type("홍길동");
  // Matches whole rows only, right-trimmed, so the typed answer must sit on a row of its own.
  auto row_is = [&](const std::string& want) {
    for (const auto& row : pane_->Rows()) {
      if (core::TrimRight(row, " ") == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return row_is("> 홍길동"); }, "the typed answer"));
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("반갑습니다."));
  ASSERT_TRUE(WaitForPrompt());
  EXPECT_TRUE(row_is("> 홍길동")) << pane_->Screen();
  // No progress text may be left over the answer.
  EXPECT_FALSE(core::Contains(pane_->Screen(), "진행 중")) << pane_->Screen();
  const auto chats = gateway_.ChatRequests();
  ASSERT_GE(chats.size(), 2u);
  // The typed answer follows the tool marker on the next line.
  EXPECT_TRUE(AnyHas(UserMessages(chats[1]), "[Tool: AskUserQuestion]\n홍길동")) << UserMessages(chats[1]).back();

  // Ctrl+C leaves the question unanswered; the request goes on.
  gateway_.AddReply(CmdAnswer(AskCall("나이는요", {})));
  gateway_.AddReply(CmdAnswer("답하지 않으셨군요."));
  Command("또 물어봐");
  ASSERT_TRUE(pane_->WaitForText("? 나이는요"));
  pane_->Type("마흔");
  // The echo shows the editor reading: Ctrl+C is its key now, no longer the terminal's signal.
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return row_is("> 마흔"); }, "the typed answer"));
  pane_->SendKeys({"C-c"});
  ASSERT_TRUE(pane_->WaitForText("답하지 않으셨군요."));
  // The Ctrl+C answer shows as "> 취소됨", and the typed text is not sent in the fourth request.
  EXPECT_TRUE(pane_->WaitForText("> 취소됨"));
  EXPECT_FALSE(core::Contains(pane_->Screen(), "Task cancelled")) << pane_->Screen();
  ASSERT_TRUE(WaitForRequests(4));
  EXPECT_FALSE(AnyHas(UserMessages(gateway_.ChatRequests()[3]), "마흔"));
}

TEST_F(CommandsE2E, RedirectedInputGetsTheNumberedListAndAFreeAnswer) {
  gateway_.AddReply(CmdAnswer(AskCall("어느 것으로 할까요", {"하나", "둘"})));
  gateway_.AddReply(CmdAnswer("알겠습니다."));
  platform::ProcessSpec spec;
  spec.program = CmdBuildDir() + "/tvr";
  spec.dir = project().string();
  spec.env = {{"HOME", home().string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""}, {"TAVRUNE_DEBUG", ""}};
  // Started as a plain child process with pipes rather than a terminal, so the question is asked
  // as a numbered list.
  auto proc = platform::Process::Start(spec);
  ASSERT_TRUE(proc.ok());
  auto ctx = core::WithTimeout(core::Background(), std::chrono::seconds(60));
  ASSERT_TRUE((*proc)->Write(ctx.ctx, "하나 골라줘\n").ok());
  // The answer is typed only once the question is there, as a person would.
  std::string out;
  char buf[4096];
  // Reads until the number prompt; a read that fails or returns 0 bytes ends the test with the
  // output so far, and the 60-second context bounds the reads.
  while (!core::Contains(out, "번호를 입력하세요: ")) {
    auto n = (*proc)->Read(ctx.ctx, buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << out;
    out.append(buf, *n);
  }
  EXPECT_TRUE(core::Contains(out, "  1. 하나\n  2. 둘\n번호를 입력하세요: ")) << out;
  // A free-text answer instead of a number is passed on as it was typed.
  ASSERT_TRUE((*proc)->Write(ctx.ctx, "셋째 것으로 해줘\n").ok());
  while (!core::Contains(out, "알겠습니다.")) {
    auto n = (*proc)->Read(ctx.ctx, buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << out;
    out.append(buf, *n);
  }
  (*proc)->CloseStdin();
  ASSERT_TRUE((*proc)->Wait(ctx.ctx).ok());
  ctx.cancel();
  const auto chats = gateway_.ChatRequests();
  ASSERT_GE(chats.size(), 2u) << out;
  EXPECT_TRUE(AnyHas(UserMessages(chats[1]), "[Tool: AskUserQuestion]\n셋째 것으로 해줘")) << UserMessages(chats[1]).back();
  // Not on a console: no banner.
  EXPECT_FALSE(core::Contains(out, "Tavrune CLI"));
}

TEST_F(CommandsE2E, MemoryInitAndHelp) {
  StartConsole(110, 50);
  // /memory with text adds an account memory, and the Korean alias /기억 lists it.
  Command("/memory 항상 존댓말로 답하기");
  ASSERT_TRUE(pane_->WaitForText("기억에 추가됐습니다."));
  ASSERT_TRUE(WaitForPrompt());
  Command("/기억");
  ASSERT_TRUE(pane_->WaitForText("계정 기억"));
  ASSERT_TRUE(pane_->WaitForText("  - 항상 존댓말로 답하기"));
  ASSERT_TRUE(WaitForPrompt());
  // The first /init creates .tavrune.md; a second run after a line is appended must not fail and
  // must keep that line.
  Command("/init");
  ASSERT_TRUE(pane_->WaitForText(".tavrune.md 생성됨"));
  ASSERT_TRUE(WaitForPrompt());
  EXPECT_TRUE(fs::exists(project() / ".tavrune.md"));
  std::ofstream(project() / ".tavrune.md", std::ios::app) << "빌드는 make로\n";
  Command("/init");
  ASSERT_TRUE(WaitForPrompt());
  EXPECT_FALSE(core::Contains(pane_->Screen(), "명령 오류"));
  EXPECT_TRUE(core::Contains(e2e::ReadFileText(project() / ".tavrune.md"), "빌드는 make로"));
  // Ctrl+L clears the screen so the rows scanned below come from this help only.
  pane_->SendKeys({"C-l"});
  Command("/도움말");
  ASSERT_TRUE(pane_->WaitForText("외부 MCP 서버 등록"));
  ASSERT_TRUE(WaitForPrompt());
  // Every description starts in the same column, Korean names counted two columns wide.
  std::vector<int> cols;
  const std::vector<std::string> descs = {"새 대화 시작", "가장 최근 세션", "저장된 세션 불러오기", "프로젝트 메모리", "세션 히스토리",
                                          "기억 추가:", "명령 목록 표시", "타브룬 종료", "Pontiq MCP 연결", "외부 MCP 서버"};
  for (const auto& row : pane_->Rows()) {
    for (const auto& d : descs) {
      const std::size_t at = row.find(d);
      // Counted only on rows starting "  /"; the columns before each description are measured in
      // display width, so every description must be found once.
      if (at != std::string::npos && core::StartsWith(row, "  /")) cols.push_back(core::DisplayWidth(row.substr(0, at)));
    }
  }
  ASSERT_EQ(cols.size(), descs.size()) << pane_->Screen();
  for (int c : cols) EXPECT_EQ(c, cols.front());
}

TEST_F(CommandsE2E, SessionsSearchResumeAndClear) {
  gateway_.AddReply(CmdAnswer("첫 답"));
  gateway_.AddReply(CmdAnswer("둘째 답"));
  gateway_.AddReply(CmdAnswer("셋째 답"));
  gateway_.AddReply(CmdAnswer("넷째 답"));
  gateway_.AddReply(CmdAnswer("다섯째 답"));
  StartConsole();
  Command("첫 질문 사과");
  ASSERT_TRUE(pane_->WaitForText("첫 답"));
  ASSERT_TRUE(WaitForPrompt());
  Command("/clear");  // saved, then a new conversation with a new id
  ASSERT_TRUE(WaitForPrompt());
  // Only the conversation ended by /clear is saved at this point.
  ASSERT_EQ(SavedFiles().size(), 1u);
  Command("둘째 질문 배");
  ASSERT_TRUE(pane_->WaitForText("둘째 답"));
  ASSERT_TRUE(WaitForPrompt());

  // A number out of range cancels: the conversation goes on.
  Command("/sessions");
  ASSERT_TRUE(pane_->WaitForText("번호 선택 (Enter = 새 세션)"));
  EXPECT_TRUE(pane_->WaitForText("첫 질문 사과"));
  // Only one session is listed, so 7 is out of range.
  Command("7");
  ASSERT_TRUE(pane_->WaitForText("잘못된 입력 — 취소합니다."));
  ASSERT_TRUE(WaitForPrompt());
  Command("셋째 질문");
  ASSERT_TRUE(WaitForRequests(3));
  auto users = UserMessages(gateway_.ChatRequests()[2]);
  // The third request still holds the second conversation and not the first.
  EXPECT_TRUE(AnyHas(users, "둘째 질문 배"));
  EXPECT_FALSE(AnyHas(users, "첫 질문 사과"));
  ASSERT_TRUE(pane_->WaitForText("셋째 답"));
  ASSERT_TRUE(WaitForPrompt());

  // /search finds the first conversation by a word of it and restores it.
  Command("/검색 사과");
  // One saved session contains the word.
  ASSERT_TRUE(pane_->WaitForText("검색: 사과 (1개)"));
  Command("1");
  ASSERT_TRUE(pane_->WaitForText("세션 복원: 첫 질문 사과"));
  ASSERT_TRUE(WaitForPrompt());
  Command("넷째 질문");
  ASSERT_TRUE(WaitForRequests(4));
  users = UserMessages(gateway_.ChatRequests()[3]);
  EXPECT_TRUE(AnyHas(users, "첫 질문 사과"));
  EXPECT_FALSE(AnyHas(users, "둘째 질문 배"));
  ASSERT_TRUE(pane_->WaitForText("넷째 답"));
  ASSERT_TRUE(WaitForPrompt());
  // The conversation that was left behind was saved too.
  EXPECT_EQ(SavedFiles().size(), 2u);

  // /resume loads the newest saved one: the one just left (둘째 ... 셋째).
  Command("/계속");
  ASSERT_TRUE(pane_->WaitForText("세션 복원: 둘째 질문 배"));
  ASSERT_TRUE(WaitForPrompt());
  Command("다섯째 질문");
  ASSERT_TRUE(WaitForRequests(5));
  users = UserMessages(gateway_.ChatRequests()[4]);
  EXPECT_TRUE(AnyHas(users, "셋째 질문"));
  ASSERT_TRUE(pane_->WaitForText("다섯째 답"));
  ASSERT_TRUE(WaitForPrompt());
  Command("/exit");
  EXPECT_EQ(pane_->WaitExit(), 0);
  // Exiting in the resumed conversation adds no third session file.
  EXPECT_EQ(SavedFiles().size(), 2u);
}

TEST_F(CommandsE2E, ConnectWithAPastedKeyTextReachesTheCompanionPipe) {
  const std::string token = "0badc0de";
  // The companion serves its socket under the same runtime folder tvr is given.
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", run_dir().c_str(), 1), 0);
  testing::FakeCompanion companion("pontiq-mcp-" + token, token);
  ASSERT_TRUE(companion.Start().ok());
  StartConsole();
  // The key is pasted with surrounding words, from which tvr has to pick out the token.
  Command("/connect 연결 키: " + token + " (10분간 유효)");
  ASSERT_TRUE(pane_->WaitForText("Pontiq 연결됨"));
  ASSERT_TRUE(WaitForPrompt());
  EXPECT_TRUE(core::Contains(pane_->Screen(), "(pipe: pontiq-mcp-" + token + ")"));
  const auto methods = companion.methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/list"), methods.end());
  EXPECT_EQ(companion.refused_handshakes(), 0);

  // The registration points at the secret record; the token itself is only there.
  auto settings = core::Json::parse(e2e::ReadFileText(home() / ".tavrune" / "settings.json"));
  ASSERT_TRUE(settings["mcps"].contains("pontiq")) << settings.dump();
  const auto& reg = settings["mcps"]["pontiq"];
  // The registration must not contain a "token" field, only a reference to mcp/pontiq.
  EXPECT_EQ(reg.dump().find("\"token\""), std::string::npos) << reg.dump();
  EXPECT_TRUE(core::Contains(reg.dump(), "mcp/pontiq")) << reg.dump();
  auto secret = core::Json::parse(e2e::ReadFileText(home() / ".tavrune" / "secrets" / "mcp" / "pontiq.json"));
  EXPECT_EQ(secret["tokens"]["pipe"], token);
  struct stat st {};
  ASSERT_EQ(::stat((home() / ".tavrune" / "secrets" / "mcp" / "pontiq.json").c_str(), &st), 0);
  // The secret file is owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A pipe name that is not a plain name is refused before anything is dialled.
  Command("/connect pontiq://connect?pipe=..%2F..%2Fetc&token=" + token);
  ASSERT_TRUE(pane_->WaitForText("토큰을 인식할 수 없습니다."));
  companion.Stop();
}

TEST_F(CommandsE2E, BannerOnTheConsoleAndOnStandardErrorInTheJSONMode) {
  gateway_.AddReply(CmdAnswer("안녕하세요"));
  // The JSON mode with a terminal: the banner shows on the terminal, the file gets one
  // JSON document.
  const fs::path out = root_ / "out.json";
  // sh redirects tvr's standard output to the file while standard error stays on the pane's
  // terminal; ShellQuote protects the path.
  StartIn("/bin/sh", {"-c", "\"$0\" -p --json 인사 > " + e2e::ShellQuote(out.string()), CmdBuildDir() + "/tvr"});
  // The exit is awaited first, so the banner must still be on screen after tvr has finished.
  ASSERT_EQ(pane_->WaitExit(), 0);
  ASSERT_TRUE(pane_->WaitForText("Welcome back, user"));
  EXPECT_TRUE(core::Contains(pane_->Screen(), "· (no git)"));
  const std::string doc = e2e::ReadFileText(out);
  auto j = core::Json::parse(doc);  // throws on anything but exactly one document
  EXPECT_EQ(j["result"], "안녕하세요");
  EXPECT_FALSE(core::Contains(doc, "Tavrune CLI"));
}

TEST_F(CommandsE2E, VersionRunsNoGit) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path calls = root_ / "git-calls";
  // A git wrapper found first on PATH appends each call's arguments to the calls file and then
  // runs the real git; the file exists only if tvr ran git.
  std::ofstream(bin / "git") << "#!/bin/sh\necho \"$@\" >> " << e2e::ShellQuote(calls.string()) << "\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  // A git repository as the working folder, so a banner would have asked git.
  platform::ProcessSpec init;
  init.program = "/usr/bin/git";
  init.args = {"init", "-q"};
  init.dir = project().string();
  // Makes the project folder a git repository.
  ASSERT_TRUE(platform::Run(core::Background(), init).ok());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"version"}}) {
    platform::ProcessSpec spec;
    spec.program = CmdBuildDir() + "/tvr";
    spec.args = args;
    spec.dir = project().string();
    spec.env = {{"HOME", home().string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
    auto res = platform::Run(core::Background(), spec);
    ASSERT_TRUE(res.ok());
    // The version line must be the whole of standard output.
    EXPECT_EQ(res->out, "Tavrune 0.3.111\n");
  }
  EXPECT_FALSE(fs::exists(calls)) << e2e::ReadFileText(calls);
}

TEST_F(CommandsE2E, DemoCommands) {
  auto demo = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = CmdBuildDir() + "/tvr";
    spec.args = {"demo"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.dir = project().string();
    // Only HOME is set for demo runs.
    spec.env = {{"HOME", home().string()}};
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : platform::RunResult{};
  };
  auto ansi = demo({"ansi"});
  EXPECT_EQ(ansi.status.code, 0);
  ExpectE2EGolden("demo_ansi.txt", EscVisible(ansi.out));
  auto md = demo({"render", "# 제목", "\n\n| 이름 | 값 |\n|---|---|\n| 가 | 1 |\n\n**굵게** 그리고 `코드`"});
  EXPECT_EQ(md.status.code, 0);
  ExpectE2EGolden("demo_render.txt", EscVisible(md.out));
  auto help = demo({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_TRUE(core::StartsWith(help.out, "사용법: tvr demo <subcommand>\n"));
  // render without markdown exits 1 with exactly the usage line on standard error.
  auto none = demo({"render"});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(none.err, "사용법: tvr demo render \"<markdown>\"\n");
  // Flags after demo are the demo's words, never the command line's.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"foo"}, {"spinner", "-x", "3"}}) {
    // An unknown demo word exits 1 with its name on standard error and the demo usage, picker
    // first, on standard output.
    auto bad = demo(args);
    EXPECT_EQ(bad.status.code, 1);
    EXPECT_EQ(bad.err, "알 수 없는 demo 서브커맨드: " + args.front() + "\n");
    EXPECT_TRUE(core::StartsWith(bad.out, "사용법: tvr demo <subcommand>\n\n  picker  "));
  }
}

TEST_F(CommandsE2E, KeyDiagnosticShowsRawBytesAndGivesTheTerminalBack) {
  StartIn(CmdBuildDir() + "/tvr", {"demo", "picker", "--keys"});
  ASSERT_TRUE(pane_->WaitForText("키 이벤트 기록 중"));
  pane_->SendKeys({"Up"});
  // Up arrow arrives as ESC [ A, shown as hex 1b5b41 and as an escaped string.
  ASSERT_TRUE(pane_->WaitForText("hex: 1b5b41"));
  EXPECT_TRUE(core::Contains(pane_->Screen(), "\"\\x1b[A\""));
  pane_->Type("가");
  // "가" is three UTF-8 bytes, shown as eab080.
  ASSERT_TRUE(pane_->WaitForText("hex: eab080"));
  pane_->SendKeys({"C-c"});
  ASSERT_TRUE(pane_->WaitForText("종료"));
  EXPECT_EQ(pane_->WaitExit(), 0);
  // A non-empty reading makes the equality check below meaningful.
  EXPECT_FALSE(pane_->SttyBefore().empty());
  EXPECT_EQ(pane_->SttyAfter(), pane_->SttyBefore());
}

TEST_F(CommandsE2E, DemoPickerReportsTheChoice) {
  StartIn(CmdBuildDir() + "/tvr", {"demo", "picker"});
  ASSERT_TRUE(pane_->WaitForText(kPickerHint));
  // The two consonants narrow the picker until /exit is selected; its Korean name /종료 appears in
  // the reported choice.
  pane_->Type("ㅈㄹ");
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return core::Contains(SelectedRow(), "/exit"); }, "/exit"));
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("선택: /종료  (/exit)"));
  EXPECT_EQ(pane_->WaitExit(), 0);
  EXPECT_EQ(pane_->SttyAfter(), pane_->SttyBefore());
}

}  // namespace
}  // namespace tavrune

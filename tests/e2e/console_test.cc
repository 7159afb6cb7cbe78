// The interactive console end to end: the built tvr in a real terminal (a tmux pane of a
// fixed size), a temporary HOME and the fake gateway on loopback. Keys are typed with
// tmux send-keys and the pane is polled until what a test waits for shows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "testing/fake_gateway.h"
#include "tests/e2e/tmux_harness.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using e2e::TmuxPane;
using testing::FakeGateway;
using testing::Reply;

const std::string kConsoleKey = "console-e2e-key-0123456789";
const std::string kPromptMark = "›";

std::string ConsoleBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return fs::absolute(dir ? dir : "build/dev").string();
}

Reply Answer(std::vector<std::string> chunks, int delay_ms = 0) {
  Reply r;
  r.chunks = std::move(chunks);
  r.delay_ms = delay_ms;
  return r;
}

// The last user message of a recorded chat request.
std::string LastUser(const testing::RecordedRequest& req) {
  auto body = core::Json::parse(req.body);
  std::string last;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user") last = m["content"].get<std::string>();
  }
  return last;
}

std::vector<std::string> FileLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    root_ = fs::temp_directory_path() / ("tvr-console-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(root_ / "project");
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kConsoleKey}}}};
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    std::filesystem::permissions(home() / ".tavrune" / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    pane_.reset();  // a tvr still running gets SIGHUP and saves as it ends
    gateway_.Stop();
    if (root_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (fs::remove_all(root_, ec), ec && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  fs::path home() const { return root_ / "home"; }
  fs::path history() const { return home() / ".tavrune" / "repl_history"; }
  // The saved conversations: file name and the user messages of each.
  std::vector<std::pair<std::string, std::vector<std::string>>> Saved() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::error_code ec;
    for (fs::directory_iterator it(home() / ".tavrune" / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      auto j = core::Json::parse(e2e::ReadFileText(it->path()));
      std::vector<std::string> users;
      for (const auto& m : j["messages"]) {
        if (m["role"] == "user") users.push_back(m["content"].get<std::string>());
      }
      out.emplace_back(it->path().filename().string(), users);
    }
    return out;
  }

  // Starts tvr in a pane and waits for its prompt.
  void StartConsole(int width = 80, int height = 24, std::vector<std::pair<std::string, std::string>> env = {}) {
    pane_ = std::make_unique<TmuxPane>(root_ / "tmux", width, height);
    env.insert(env.begin(), {"HOME", home().string()});
    ASSERT_TRUE(pane_->Start(ConsoleBuildDir() + "/tvr", {}, (root_ / "project").string(), env));
    ASSERT_TRUE(pane_->WaitForText(kPromptMark));
  }
  // Waits until the last row of the pane is the bare prompt again.
  bool WaitForPrompt() {
    return pane_->WaitFor(
        [](const std::string& s) {
          auto rows = core::Split(s, "\n");
          return !rows.empty() && core::TrimRight(rows.back(), " ") == kPromptMark;
        },
        "the prompt");
  }
  bool WaitForRequests(std::size_t n) {
    return pane_->WaitFor([&](const std::string&) { return gateway_.ChatRequests().size() >= n; },
                          std::to_string(n) + " chat request(s)");
  }
  void ExpectTerminalGivenBack() {
    EXPECT_FALSE(pane_->SttyBefore().empty());
    EXPECT_EQ(pane_->SttyAfter(), pane_->SttyBefore());
  }

  fs::path root_;
  FakeGateway gateway_{kConsoleKey};
  std::unique_ptr<TmuxPane> pane_;
};

TEST_F(ConsoleE2E, HangulEditedWithCursorKeysReachesTheGatewayAsShown) {
  gateway_.AddReply(Answer({"받았습니다."}));
  StartConsole();
  pane_->Type("가나다라 바사");
  pane_->SendKeys({"Left", "Left", "Left", "BSpace", "Home", "Right", "BSpace"});
  pane_->Type("하");
  ASSERT_TRUE(pane_->WaitForText("› 하나다 바사"));
  // The cursor sits after "하": prompt (2) + one syllable (2).
  EXPECT_EQ(pane_->Cursor().first, 4);
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("받았습니다."));
  ASSERT_EQ(gateway_.ChatRequests().size(), 1u);
  EXPECT_EQ(LastUser(gateway_.ChatRequests()[0]), "하나다 바사");
  ASSERT_TRUE(WaitForPrompt());
}

TEST_F(ConsoleE2E, LongHangulLineWrapsWithThePaneAndSurvivesResizes) {
  StartConsole(80, 24);
  // The start-up banner goes: the screen holds nothing but the entry.
  pane_->SendKeys({"C-l"});
  ASSERT_TRUE(pane_->WaitFor([](const std::string& s) { return s == kPromptMark; }, "a clear screen"));
  std::string line;
  for (int i = 0; i < 60; ++i) line += "가";
  pane_->Type(line);
  // Width 80: the prompt and 39 syllables fill the first row; 21 more on the second.
  auto rows_of = [](int first, std::vector<int> rest) {
    std::vector<std::string> rows;
    auto syl = [](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += "가";
      return s;
    };
    rows.push_back("› " + syl(first));
    for (int n : rest) rows.push_back(syl(n));
    return rows;
  };
  auto shows = [&](const std::vector<std::string>& want) {
    return pane_->WaitFor(
        [&](const std::string&) {
          // Nothing but the entry on the screen: no leftovers of an earlier drawing.
          auto rows = pane_->Rows();
          return rows == want;
        },
        "the entry as " + core::Join(want, " / "));
  };
  ASSERT_TRUE(shows(rows_of(39, {21})));
  EXPECT_EQ(pane_->Cursor(), std::make_pair(42, 1));

  pane_->Resize(50, 24);
  ASSERT_TRUE(shows(rows_of(24, {25, 11})));
  EXPECT_EQ(pane_->Cursor(), std::make_pair(22, 2));

  pane_->Resize(100, 24);
  ASSERT_TRUE(shows(rows_of(49, {11})));
  EXPECT_EQ(pane_->Cursor(), std::make_pair(22, 1));

  // Still an ordinary entry: editing after the resizes works.
  pane_->SendKeys({"BSpace", "BSpace"});
  ASSERT_TRUE(shows(rows_of(49, {9})));
}

TEST_F(ConsoleE2E, FirstKeysSlashArrowsAndMultiLineHistory) {
  fs::create_directories(history().parent_path());
  std::ofstream(history()) << "예전 요청\n첫째 줄↵둘째 줄\n";
  gateway_.AddReply(Answer({"두 줄 받음"}));
  StartConsole(80, 24, {{"TAVRUNE_DEBUG", "1"}});

  // Up as the very first key recalls the last entry, whole, with its line break.
  pane_->SendKeys({"Up"});
  ASSERT_TRUE(pane_->WaitFor(
      [](const std::string& s) { return s.find("› 첫째 줄\n  둘째 줄") != std::string::npos; }, "the recalled entry"));
  pane_->SendKeys({"Enter"});
  // A multi-line entry is sent after one more Enter.
  ASSERT_TRUE(WaitForPrompt());
  EXPECT_TRUE(gateway_.ChatRequests().empty());
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("두 줄 받음"));
  EXPECT_EQ(LastUser(gateway_.ChatRequests().at(0)), "첫째 줄\n둘째 줄");
  ASSERT_TRUE(WaitForPrompt());

  // "/" as the first key is taken (and traced) and opens the command picker; the command is
  // typed after it.
  pane_->Type("/");
  ASSERT_TRUE(pane_->WaitFor([](const std::string& s) { return s.find("› /") != std::string::npos; }, "the slash"));
  std::string trace = e2e::ReadFileText(home() / ".tavrune" / "logs" / "debug.log");
  EXPECT_NE(trace.find("interceptFirstKey: uChar=0x002F isSlash=true"), std::string::npos) << trace;
  pane_->Type("exit");
  pane_->SendKeys({"Enter"});
  EXPECT_EQ(pane_->WaitExit(), 0);
  EXPECT_NE(pane_->Screen().find("bye."), std::string::npos);
  ExpectTerminalGivenBack();
}

TEST_F(ConsoleE2E, EscapeCutsTheAnswerAndTheRequestGoesOn) {
  // The first answer calls a tool, then streams slowly; Escape cuts it after the call.
  Reply slow = Answer({"목록을 봅니다.\n```json\n{\"tool\": \"TaskList\", \"args\": {}}\n```\n"}, 300);
  for (int i = 0; i < 30; ++i) slow.chunks.push_back("계속 ");
  gateway_.AddReply(slow);
  gateway_.AddReply(Answer({"다음 라운드 끝."}));
  StartConsole();
  pane_->Type("작업 목록");
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return gateway_.PiecesSent() >= 1; }, "the first piece"));
  pane_->SendKeys({"Escape"});
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return gateway_.StreamsClosedByClient() >= 1; },
                             "the stream closed by tvr"));
  // The request went on: the tool ran and the next round answered.
  ASSERT_TRUE(pane_->WaitForText("다음 라운드 끝."));
  ASSERT_EQ(gateway_.ChatRequests().size(), 2u);
  EXPECT_TRUE(core::StartsWith(LastUser(gateway_.ChatRequests()[1]), "[Tool: TaskList]"));
  EXPECT_LT(gateway_.PiecesSent(), 10u);
  ASSERT_TRUE(WaitForPrompt());
}

TEST_F(ConsoleE2E, CtrlCCancelsARequestThenTwiceAtThePromptLeaves) {
  gateway_.AddReply(Answer({"느린", " 답", " 변", " 입", " 니다"}, 2000));
  StartConsole();
  pane_->Type("오래 걸리는 일");
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(WaitForRequests(1));
  pane_->SendKeys({"C-c"});
  ASSERT_TRUE(pane_->WaitForText("⛔ Task cancelled"));
  ASSERT_TRUE(WaitForPrompt());

  // At the prompt: once prints the hint, twice leaves with "bye." and status 0.
  pane_->SendKeys({"C-c"});
  ASSERT_TRUE(pane_->WaitFor(
      [](const std::string& s) {
        auto rows = core::Split(s, "\n");
        return rows.size() >= 2 && rows[rows.size() - 2] == "(press Ctrl+C again to exit)";
      },
      "the hint at the prompt"));
  EXPECT_TRUE(pane_->Screen().find("bye.") == std::string::npos);
  pane_->SendKeys({"C-c"});
  EXPECT_EQ(pane_->WaitExit(), 0);
  EXPECT_NE(pane_->Screen().find("bye."), std::string::npos);
  ExpectTerminalGivenBack();
}

TEST_F(ConsoleE2E, PastedBlockIsOneRequestAfterOneMoreEnter) {
  struct Case {
    bool bracketed;
    std::string pasted, request, last_line;
  };
  // Copied whole lines: the block ends with a line break. A block that begins with "/" (a
  // path from a log) pasted into the empty prompt is a paste, not the command picker's key.
  const Case cases[] = {
      {true, "첫째 줄\n둘째 줄\n\n넷째 줄\n다섯째 줄\n", "첫째 줄\n둘째 줄\n넷째 줄\n다섯째 줄", "다섯째 줄"},
      {false, "첫째 줄\n둘째 줄\n\n넷째 줄\n다섯째 줄\n", "첫째 줄\n둘째 줄\n넷째 줄\n다섯째 줄", "다섯째 줄"},
      {true, "/usr/lib/x.so 를 찾을 수 없음\n원인이 뭘까요\n", "/usr/lib/x.so 를 찾을 수 없음\n원인이 뭘까요", "원인이 뭘까요"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = "붙여넣기 " + std::to_string(++n);
    gateway_.ClearRequests();
    gateway_.AddReply(Answer({answer}));
    StartConsole();
    pane_->Paste(c.pasted, c.bracketed);
    ASSERT_TRUE(pane_->WaitForText(c.last_line));
    ASSERT_TRUE(WaitForPrompt());
    EXPECT_TRUE(gateway_.ChatRequests().empty());
    pane_->SendKeys({"Enter"});
    ASSERT_TRUE(pane_->WaitForText(answer));
    ASSERT_EQ(gateway_.ChatRequests().size(), 1u);
    EXPECT_EQ(LastUser(gateway_.ChatRequests()[0]), c.request);
    pane_->SendKeys({"C-d"});
    EXPECT_EQ(pane_->WaitExit(), 0);
    pane_.reset();
    fs::remove_all(root_ / "tmux");
  }
}

TEST_F(ConsoleE2E, HistoryKeepsAThousandDistinctLinesAndNoToken) {
  fs::create_directories(history().parent_path());
  {
    std::ofstream out(history());
    for (int i = 0; i < 1000; ++i) out << "옛 요청 " << i << "\n";
  }
  gateway_.AddReply(Answer({"하나"}));
  gateway_.AddReply(Answer({"둘"}));
  StartConsole();
  for (const char* text : {"같은 요청", "같은 요청"}) {
    pane_->Type(text);
    pane_->SendKeys({"Enter"});
    ASSERT_TRUE(WaitForRequests(gateway_.ChatRequests().size() + 1));
    ASSERT_TRUE(WaitForPrompt());
  }
  pane_->Type("pontiq://connect?pipe=p&token=SECRET-TOKEN-42 요약해줘");
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("연결 실패로 작업이 실행되지 않았습니다."));
  ASSERT_TRUE(WaitForPrompt());
  pane_->SendKeys({"C-d"});
  EXPECT_EQ(pane_->WaitExit(), 0);
  ExpectTerminalGivenBack();

  auto lines = FileLines(history());
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "옛 요청 1");
  EXPECT_EQ(lines.back(), "같은 요청");
  EXPECT_EQ(lines[998], "옛 요청 999");
  struct stat st {};
  ASSERT_EQ(::stat(history().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(e2e::ReadFileText(history()).find("SECRET-TOKEN-42"), std::string::npos);
}

// Every way out saves the conversation and the history and gives the terminal back as it was.
TEST_F(ConsoleE2E, EveryWayOutSavesAndRestoresTheTerminal) {
  struct WayOut {
    std::string name;
    std::function<void(TmuxPane&)> leave;
    int status;
    std::vector<std::string> typed_after;  // entries the way out itself adds to the history
    std::string last_printed;               // printed after the answer, last of all
  };
  const std::vector<WayOut> ways = {
      {"exit", [](TmuxPane& p) { p.Type("/exit"), p.SendKeys({"Enter"}); }, 0, {"/exit"}, "bye.\n"},
      {"two Ctrl+C", [](TmuxPane& p) { p.SendKeys({"C-c"}), p.SendKeys({"C-c"}); }, 0, {}, "bye.\n"},
      {"end of input", [](TmuxPane& p) { p.SendKeys({"C-d"}); }, 0, {}, "\r\u203a "},
      {"SIGTERM", [](TmuxPane& p) { ::kill(p.ProgramPid(), SIGTERM); }, 143, {}, "\r\u203a "},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    fs::remove(history());
    gateway_.AddReply(Answer({"응답 " + way.name}));
    StartConsole();
    pane_->Type("요청 " + way.name);
    pane_->SendKeys({"Enter"});
    ASSERT_TRUE(pane_->WaitForText("응답 " + way.name));
    ASSERT_TRUE(WaitForPrompt());
    way.leave(*pane_);
    EXPECT_EQ(pane_->WaitExit(), way.status);
    ExpectTerminalGivenBack();
    std::vector<std::string> want_history = {"요청 " + way.name};
    want_history.insert(want_history.end(), way.typed_after.begin(), way.typed_after.end());
    EXPECT_EQ(FileLines(history()), want_history);
    auto saved = Saved();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(core::StartsWith(saved[0].first, "cli-"));
    EXPECT_EQ(saved[0].second, std::vector<std::string>{"요청 " + way.name});
    // Everything printed is in the raw capture when the program is gone, up to the last line.
    std::vector<fs::path> raws;
    for (const auto& e : fs::directory_iterator(root_ / "project" / ".tavrune" / "logs")) {
      if (e.path().extension() == ".raw") raws.push_back(e.path());
    }
    ASSERT_EQ(raws.size(), 1u);
    const std::string raw = e2e::ReadFileText(raws[0]);
    const std::size_t answer = raw.find("응답 " + way.name);
    ASSERT_NE(answer, std::string::npos);
    const std::size_t last = raw.rfind(way.last_printed);
    EXPECT_TRUE(last != std::string::npos && last > answer) << raw.substr(answer);
    fs::remove_all(root_ / "project" / ".tavrune" / "logs");
    fs::remove_all(home() / ".tavrune" / "sessions");
    pane_.reset();
    fs::remove_all(root_ / "tmux");
  }
}

TEST_F(ConsoleE2E, ClosingTheTerminalSavesTheConversationAndHistory) {
  gateway_.AddReply(Answer({"응답"}));
  StartConsole();
  pane_->Type("끊기 전 요청");
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText("응답"));
  ASSERT_TRUE(WaitForPrompt());
  // The history file is written after every entry; remove it so only the hang-up path can
  // bring it back.
  fs::remove(history());
  int pid = pane_->ProgramPid();
  ASSERT_GT(pid, 0);
  pane_->KillPane();
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return ::kill(pid, 0) != 0; }, "tvr to end", std::chrono::seconds(30)));
  EXPECT_EQ(FileLines(history()), std::vector<std::string>{"끊기 전 요청"});
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].second, std::vector<std::string>{"끊기 전 요청"});
}

// A cloned repository's own hook waits for the user's word, asked once per folder.
TEST_F(ConsoleE2E, AProjectsOwnHookWaitsForTheUsersWordAskedOnce) {
  fs::create_directories(root_ / "project" / ".tavrune");
  std::ofstream(root_ / "project" / ".tavrune" / "settings.json")
      << R"({"hooks": {"SessionStart": [{"command": "touch hook-ran"}]}})";
  pane_ = std::make_unique<TmuxPane>(root_ / "tmux", 80, 24);
  ASSERT_TRUE(pane_->Start(ConsoleBuildDir() + "/tvr", {}, (root_ / "project").string(), {{"HOME", home().string()}}));
  ASSERT_TRUE(pane_->WaitForText("이 폴더를 신뢰할까요?"));
  EXPECT_NE(pane_->Screen().find("touch hook-ran"), std::string::npos) << pane_->Screen();
  pane_->Type("y");
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitForText(kPromptMark));
  const std::string state = e2e::ReadFileText(home() / ".tavrune" / "state.json");
  EXPECT_NE(state.find("folderTrust"), std::string::npos) << state;
  EXPECT_NE(state.find(fs::canonical(root_ / "project").string()), std::string::npos) << state;
  pane_.reset();
  // Answered once: the next start goes straight to the prompt.
  StartConsole();
  EXPECT_EQ(pane_->Screen().find("이 폴더를 신뢰할까요?"), std::string::npos) << pane_->Screen();
}

}  // namespace
}  // namespace tavrune

// What a request leaves on the console screen, end to end: the built tvr in a tmux pane
// against the fake gateway, a request that reads a file, edits it and answers in markdown.
// The pane must end with the tool block, the diff, the summary and the rule, with no
// spinner frame or half-cleared line left behind, and the records of the request must be
// complete and in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "testing/fake_gateway.h"
#include "tests/e2e/tmux_harness.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using core::Json;
using e2e::TmuxPane;
using testing::FakeGateway;
using testing::Reply;

const std::string kRenderKey = "render-e2e-key-0123456789";

std::string RenderBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return fs::absolute(dir ? dir : "build/dev").string();
}

Reply RenderReply(std::vector<std::string> chunks, int delay_ms, Json usage) {
  Reply r;
  r.chunks = std::move(chunks);
  r.delay_ms = delay_ms;
  r.usage = std::move(usage);
  return r;
}

std::string ToolCall(const std::string& tool, const Json& args) {
  // The model writes the key "tool" first.
  return "```json\n{\"tool\": " + Json(tool).dump() + ", \"args\": " + args.dump() + "}\n```\n";
}

std::vector<fs::path> FilesUnder(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ext) out.push_back(it->path());
  }
  return out;
}

class ConsoleRenderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    root_ = fs::temp_directory_path() / ("tvr-render-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(project());
    ASSERT_TRUE(gateway_.Start(0).ok());
    Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kRenderKey}}}};
    const fs::path authFile = root_ / "home" / ".tavrune" / "secrets" / "auth.json";
    std::ofstream(authFile) << auth.dump(2);
    fs::permissions(authFile, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    pane_.reset();
    gateway_.Stop();
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path project() const { return root_ / "project"; }

  fs::path root_;
  FakeGateway gateway_{kRenderKey};
  std::unique_ptr<TmuxPane> pane_;
};

TEST_F(ConsoleRenderE2E, ReadEditAndMarkdownAnswerLeaveACleanScreenAndRecords) {
  std::ofstream(project() / "a.txt") << "첫째 줄\n둘째 줄\n셋째 줄\n";
  // A slow first piece (the spinner runs meanwhile), then a Read, an Edit and the answer.
  gateway_.AddReply(RenderReply({"파일을 읽겠습니다.\nAction\n" + ToolCall("Read", {{"path", "a.txt"}})}, 1500,
                                Json{{"prompt_tokens", 1000}, {"completion_tokens", 50}}));
  gateway_.AddReply(RenderReply({"고치겠습니다.\n" + ToolCall("Edit", {{"path", "a.txt"},
                                                                     {"old_string", "둘째 줄"},
                                                                     {"new_string", "두 번째 줄"}})},
                                0, Json{{"prompt_tokens", 1200}, {"completion_tokens", 60}}));
  gateway_.AddReply(RenderReply({"## 결과\n\n", "- **a.txt** 둘째 줄을 고쳤습니다\n", "- 바뀐 줄: `두 번째 줄`\n"}, 50,
                                Json{{"prompt_tokens", 1400}, {"completion_tokens", 70}}));

  pane_ = std::make_unique<TmuxPane>(root_ / "tmux", 80, 60);
  ASSERT_TRUE(pane_->Start(RenderBuildDir() + "/tvr", {}, project().string(), {{"HOME", (root_ / "home").string()}}));
  ASSERT_TRUE(pane_->WaitForText("›"));
  pane_->Type("a.txt를 고쳐줘");
  pane_->SendKeys({"Enter"});

  // A confirmation for the edit, if one is asked, is answered yes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool done = false;
  bool answered = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const std::string s = pane_->Screen();
    done = s.find("✓ ") != std::string::npos && s.find("────") != std::string::npos;
    if (!done && !answered && (s.find("확인 대기") != std::string::npos || s.find("(y/n)") != std::string::npos ||
                               s.find("실행할까요") != std::string::npos)) {
      pane_->Type("y");
      pane_->SendKeys({"Enter"});
      answered = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << pane_->Screen();
  // Back at the prompt: the request is over and nothing draws any more.
  ASSERT_TRUE(pane_->WaitFor(
      [](const std::string& s) {
        auto rows = core::Split(s, "\n");
        return !rows.empty() && core::TrimRight(rows.back(), " ") == "›";
      },
      "the prompt"));
  const auto rows = pane_->Rows();
  const std::string screen = core::Join(rows, "\n");

  EXPECT_EQ(e2e::ReadFileText(project() / "a.txt"), "첫째 줄\n두 번째 줄\n셋째 줄\n");
  EXPECT_NE(screen.find("파일을 읽겠습니다."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Action"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\"tool\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("● Read(a.txt)\n  ⎿  3 lines"), std::string::npos) << screen;
  EXPECT_NE(screen.find("● Update(a.txt)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Added 1 line, removed 1 line"), std::string::npos) << screen;
  EXPECT_NE(screen.find("두 번째 줄"), std::string::npos) << screen;
  EXPECT_NE(screen.find("결과"), std::string::npos) << screen;
  EXPECT_NE(screen.find("📄 a.txt"), std::string::npos) << screen;

  // The summary ends two columns before the right edge; the rule follows after a blank row.
  std::size_t summary = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("✓ ") != std::string::npos) summary = i;
  }
  ASSERT_LT(summary + 2, rows.size()) << screen;
  const std::string& sum = rows[summary];
  EXPECT_TRUE(core::StartsWith(sum, "          ")) << sum;
  EXPECT_NE(sum.find(" tok"), std::string::npos) << sum;
  EXPECT_EQ(core::DisplayWidth(sum), 78) << sum;
  EXPECT_TRUE(rows[summary + 1].empty());
  EXPECT_EQ(rows[summary + 2], [] {
    std::string r;
    for (int i = 0; i < 78; ++i) r += "─";
    return r;
  }());

  // No animation left behind: no spinner frame, no status text, no half-cleared line.
  for (const char* frame : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    EXPECT_EQ(screen.find(frame), std::string::npos) << frame << "\n" << screen;
  }
  for (const char* status : {"진행 중", "응답 작성 중", "분석 중", "파악 중", "수립 중"}) {
    EXPECT_EQ(screen.find(status), std::string::npos) << status << "\n" << screen;
  }

  // The window title comes back to the product name once the done mark has had its time.
  ASSERT_TRUE(pane_->WaitFor([&](const std::string&) { return pane_->Display("#{pane_title}") == "Tavrune"; },
                             "the plain title"));

  // The transcript: the request's records in order, usage as running sums.
  const auto transcripts = FilesUnder(project() / ".tavrune" / "projects", ".jsonl");
  ASSERT_EQ(transcripts.size(), 1u);
  std::vector<Json> records;
  {
    std::ifstream in(transcripts[0]);
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  }
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(r.value("type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"session_start", "user_message", "assistant_message", "tool_call", "tool_result",
                                             "assistant_message", "tool_call", "tool_result", "assistant_message",
                                             "session_end"}));
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[1]["content"], "a.txt를 고쳐줘");
  EXPECT_EQ(records[2]["usage"]["input_tokens"], 1000);
  EXPECT_EQ(records[5]["usage"]["input_tokens"], 2200);
  EXPECT_EQ(records[8]["usage"]["input_tokens"], 3600);
  EXPECT_EQ(records[8]["usage"]["output_tokens"], 180);
  EXPECT_EQ(records[3]["tool"], "Read");
  EXPECT_EQ(records[3]["args"]["path"], "a.txt");
  EXPECT_EQ(records[6]["tool"], "Edit");
  for (int i : {4, 7}) {
    EXPECT_EQ(records[i]["failed"], false) << records[i].dump();
    EXPECT_TRUE(records[i]["duration_ms"].is_number_integer()) << records[i].dump();
  }
  EXPECT_EQ(records[9]["tokens"], 3780);
  EXPECT_EQ(records[9]["rounds"], 3);

  // The session log: the calls, their results and the answers in the order they happened.
  const auto logs = FilesUnder(project() / ".tavrune" / "logs", ".log");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = e2e::ReadFileText(logs[0]);
  const auto readAt = log.find("TOOL: Read");
  const auto editAt = log.find("TOOL: Edit");
  const auto answerAt = log.find("## 결과");
  ASSERT_NE(readAt, std::string::npos) << log;
  ASSERT_NE(editAt, std::string::npos) << log;
  ASSERT_NE(answerAt, std::string::npos) << log;
  EXPECT_LT(readAt, editAt);
  EXPECT_LT(editAt, answerAt);
}

}  // namespace
}  // namespace tavrune

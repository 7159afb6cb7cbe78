// Slash commands: dispatch by either name, the search behind partial names, the pickers of
// saved conversations, memory, help and the connection text.
#include "tui/commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/json.h"
#include "memory/memory.h"
#include "memory/session_store.h"
#include "tui/completer.h"
#include "tui/term_writer.h"
#include "tui/test_place.h"

namespace tavrune::tui {
namespace {

class CaptureWriter : public TermWriter {
 public:
  void Write(std::string_view data) override { text += data; }
  std::string text;
};

// Console output captured, the pickers and the line reader scripted, for one test.
class CommandsTest : public testing::TempPlaceTest {
 protected:
  void SetUp() override {
    TempPlaceTest::SetUp();
    saved_hooks_ = commandHooks();
    commandHooks().slash_picker = [this](const std::string& q) -> const SlashCommand* {
      picker_queries_.push_back(q);
      return picker_answer_;
    };
    commandHooks().read_line = [this]() -> core::Result<std::string> {
      if (lines_.empty()) return core::Error("no more input", core::ErrorKind::kEndOfInput);
      std::string l = lines_.front();
      lines_.pop_front();
      return l;
    };
    out_ = std::make_shared<CaptureWriter>();
    setTermOut(out_);
    std::error_code ec;
    old_cwd_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(root_ / "work");
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    setTermOut(nullptr);
    commandHooks() = saved_hooks_;
    TempPlaceTest::TearDown();
  }
  std::string SaveConversation(const std::string& user_text) {
    core::Json msgs = core::Json::array({{{"role", "user"}, {"content", user_text}}, {{"role", "assistant"}, {"content", "ok"}}});
    auto id = memory::Save("", "", memory::kSourceCLI, msgs);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }

  CommandHooks saved_hooks_;
  std::vector<std::string> picker_queries_;
  const SlashCommand* picker_answer_ = nullptr;
  std::deque<std::string> lines_;
  std::shared_ptr<CaptureWriter> out_;
  std::filesystem::path old_cwd_;
  ReplState state_;
};

std::vector<std::string> Names(const std::vector<const SlashCommand*>& list) {
  std::vector<std::string> out;
  for (const auto* c : list) out.push_back(c->Name);
  return out;
}

TEST_F(CommandsTest, DispatchByEitherNameInAnyCaseOrThroughSearchOrPicker) {
  struct Case {
    std::string line;
    bool exit, clear;
    std::vector<std::string> picker;  // queries the picker was opened with
  };
  const Case cases[] = {
      {"/EXIT", true, false, {}},
      {"/Exit now", true, false, {}},
      {"/종료", true, false, {}},
      {"/초기화", false, true, {}},
      {"/CLEAR", false, true, {}},
      {"/clea", false, true, {}},          // one match by subsequence
      {"/clr", false, false, {"clr"}},     // /clear, and /mcp through "... list / remove"
      {"/초기", false, false, {"초기"}},   // /초기화 and /초기설정: the picker, pre-filled
      {"/zzz", false, false, {"zzz"}},     // nothing matches: the picker shows that
      {"   ", false, false, {}},
  };
  for (const auto& c : cases) {
    picker_queries_.clear();
    auto r = Handle(c.line, state_);
    ASSERT_TRUE(r.ok()) << c.line;
    EXPECT_EQ(r->Exit, c.exit) << c.line;
    EXPECT_EQ(r->ClearSession, c.clear) << c.line;
    EXPECT_EQ(picker_queries_, c.picker) << c.line;
  }
  // A command picked there runs.
  picker_answer_ = lookupCommand("/clear");
  auto r = Handle("/초기", state_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ClearSession);
}

TEST(CommandSearch, JamoSubstringAndSubsequenceMatching) {
  struct Case {
    std::string query, target;
    bool match;
  };
  const Case cases[] = {
      {"", "anything", true},
      {"ㅊㄱ", "초기화", true},
      {"ㅊㄱ", "가장 최근 세션", true},     // 최근
      {"ㄱㅊ", "초기화", false},            // in order only
      {"ㅅ", "세션", true},
      {"ㅅ", "clear", false},
      {"clr", "clear", true},               // subsequence
      {"CLE", "clear", true},               // substring without regard to case
      {"rlc", "clear", false},
      {"초기", "초기설정", true},
      {"세s", "세션 sessions", true},       // mixed scripts: subsequence
      {"ㅅs", "세션 sessions", false},      // not all jamo: no consonant matching
      {"기억", "/memory 기억 추가", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchJamo(c.query, c.target), c.match) << c.query << " / " << c.target;
  EXPECT_EQ(decomposeChosung("초기화 ok"), "ㅊㄱㅎ ok");
}

TEST(CommandSearch, InitialConsonantsFindCommandsAndCandidatesKeepTableOrder) {
  EXPECT_EQ(Names(searchCommands("ㅊㄱ")), (std::vector<std::string>{"/clear", "/resume", "/init", "/memory"}));
  EXPECT_EQ(Names(searchCommands("/")).size(), Commands().size());
  const auto s = CompletionCandidates("ㅅ");
  ASSERT_GE(s.size(), 4u);
  // Each command as its Korean name, then its English name, in table order.
  EXPECT_EQ(s[0], "/초기화");
  EXPECT_EQ(s[1], "/clear");
  EXPECT_NE(std::find(s.begin(), s.end(), "/세션"), s.end());
  auto it = std::find(s.begin(), s.end(), "/세션");
  ASSERT_NE(it + 1, s.end());
  EXPECT_EQ(*(it + 1), "/sessions");
  EXPECT_EQ(std::find(s.begin(), s.end(), "/exit"), s.end());  // 타브룬 종료: no ㅅ
}

TEST(CommandConnect, ParsesPastedConnectionTexts) {
  struct Case {
    std::string text, pipe, token;
  };
  const Case cases[] = {
      {"pontiq://connect?pipe=pontiq-mcp-1&token=ab12cd34", "pontiq-mcp-1", "ab12cd34"},
      {"  pontiq://connect?token=tok%2B1&pipe=p1&pipe=p2 and more", "p1", "tok+1"},
      {"pontiq://connect?pipe=p1", "", ""},                      // no token
      {"pontiq://connect?pipe=..%2Fx&token=ab12cd34", "", ""},   // a pipe that is no plain name
      {"pontiq://connect?pipe=a%5Cb&token=ab12cd34", "", ""},
      {"pontiq://connect?pipe=..&token=ab12cd34", "", ""},
      {"연결 키: 0badc0de (5분간 유효)", "", "0badc0de"},
      {"키: 0BADC0DE", "", ""},                                  // upper case is no token
      {"deadbeef", "", "deadbeef"},
      {"deadbeef0", "", ""},                                     // nine bytes
      {"hello", "", ""},
  };
  for (const auto& c : cases) {
    auto [pipe, token] = parseConnectInput(c.text);
    EXPECT_EQ(pipe, c.pipe) << c.text;
    EXPECT_EQ(token, c.token) << c.text;
  }
}

TEST_F(CommandsTest, ConnectWithoutTokenPrintsTheFormat) {
  ASSERT_TRUE(Handle("/connect", state_).ok());
  EXPECT_NE(out_->text.find("사용법: /connect <토큰 또는 URI 붙여넣기>"), std::string::npos);
  out_->text.clear();
  ASSERT_TRUE(Handle("/연결 nothing-here", state_).ok());
  EXPECT_NE(out_->text.find("토큰을 인식할 수 없습니다."), std::string::npos);
  EXPECT_FALSE(state_.Session);
}

TEST_F(CommandsTest, McpCommandGoesToTheRegistryCommands) {
  ASSERT_TRUE(Handle("/엠씨피 list", state_).ok());
  EXPECT_NE(out_->text.find("등록된 MCP 서버가 없습니다."), std::string::npos) << out_->text;
}

TEST_F(CommandsTest, MemoryAddsAndShows) {
  ASSERT_TRUE(Handle("/memory", state_).ok());
  EXPECT_NE(out_->text.find("저장된 기억이 없습니다."), std::string::npos);
  out_->text.clear();
  ASSERT_TRUE(Handle("/기억 항상   한국어로 답하기", state_).ok());
  EXPECT_NE(out_->text.find("기억에 추가됐습니다."), std::string::npos);
  EXPECT_NE(out_->text.find(memory::GlobalMemPath()), std::string::npos);
  EXPECT_NE(memory::LoadGlobal().find("- 항상 한국어로 답하기"), std::string::npos);
  std::ofstream(root_ / "work" / ".tavrune.md") << "# 프로젝트\n빌드는 make";
  out_->text.clear();
  ASSERT_TRUE(Handle("/memory", state_).ok());
  EXPECT_NE(out_->text.find("계정 기억"), std::string::npos);
  EXPECT_NE(out_->text.find("  - 항상 한국어로 답하기\n"), std::string::npos);
  EXPECT_NE(out_->text.find("프로젝트 기억"), std::string::npos);
  EXPECT_NE(out_->text.find("  빌드는 make\n"), std::string::npos);
  // The project's file comes with a cloned folder: a title or clipboard sequence in it is
  // shown, not sent.
  std::ofstream(root_ / "work" / ".tavrune.md") << "제목\033]0;PWNED\a\n\033]52;c;ZXZpbA==\a끝\n";
  out_->text.clear();
  ASSERT_TRUE(Handle("/memory", state_).ok());
  EXPECT_EQ(out_->text.find("\033]"), std::string::npos) << out_->text;
  EXPECT_NE(out_->text.find("  제목␛]0;PWNED␇\n"), std::string::npos) << out_->text;
}

TEST_F(CommandsTest, SessionsPickerChoosesClearsOrCancels) {
  // Nothing saved: a new conversation.
  auto none = Handle("/sessions", state_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->ClearSession);
  const std::string older = SaveConversation("첫 번째 대화");
  const std::string newer = SaveConversation(std::string(50, 'x'));
  struct Case {
    std::string typed;
    bool clear;
    std::string restore;
  };
  const Case cases[] = {{"1", false, newer}, {"2", false, older}, {"", true, ""}, {"3", false, ""}, {"abc", false, ""}};
  for (const auto& c : cases) {
    out_->text.clear();
    lines_ = {c.typed};
    auto r = Handle("/세션", state_);
    ASSERT_TRUE(r.ok()) << c.typed;
    EXPECT_EQ(r->ClearSession, c.clear) << c.typed;
    EXPECT_EQ(r->Restore, c.restore) << c.typed;
  }
  EXPECT_NE(out_->text.find("잘못된 입력 — 취소합니다."), std::string::npos);
  // A long title is cut to 39 characters and an ellipsis.
  EXPECT_NE(out_->text.find(std::string(39, 'x') + "…"), std::string::npos);
  EXPECT_EQ(out_->text.find(std::string(40, 'x')), std::string::npos);
  // /resume takes the newest; /search finds by words and cancels on bad input.
  auto resumed = Handle("/resume", state_);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->Restore, newer);
  lines_ = {"1"};
  auto found = Handle("/search 번째", state_);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Restore, older);
  EXPECT_NE(out_->text.find("검색: 번째 (1개)"), std::string::npos);
  out_->text.clear();
  auto missing = Handle("/검색 없는말", state_);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->Restore.empty());
  EXPECT_NE(out_->text.find("'없는말' 검색 결과가 없습니다."), std::string::npos);
  // A title holding a pasted escape sequence lists with it shown.
  const std::string escaped = SaveConversation("붙여넣은 \033]0;title\a 출력");
  out_->text.clear();
  lines_ = {""};
  ASSERT_TRUE(Handle("/sessions", state_).ok());
  EXPECT_EQ(out_->text.find("\033]"), std::string::npos) << out_->text;
  EXPECT_NE(out_->text.find("붙여넣은 ␛]0;title␇ 출력"), std::string::npos) << out_->text;
  lines_ = {"1"};
  auto newest = Handle("/sessions", state_);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest->Restore, escaped);
  // Titles take forty columns, Hangul two each: the folder column lines up on every row, and
  // a long Hangul title is cut within the forty.
  std::string long_hangul;
  for (int i = 0; i < 30; ++i) long_hangul += "가";
  SaveConversation(long_hangul);
  out_->text.clear();
  lines_ = {""};
  ASSERT_TRUE(Handle("/sessions", state_).ok());
  std::set<int> folder_columns;
  int rows = 0;
  for (const auto& line : core::Split(out_->text, "\n")) {
    const auto turns = line.find(" turns]");
    if (turns == std::string::npos) continue;
    ++rows;
    std::string plain;  // the row without its colours
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\033') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      plain += line[i];
    }
    folder_columns.insert(core::DisplayWidth(plain.substr(0, plain.rfind('('))));
  }
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(folder_columns.size(), 1u) << out_->text;
  EXPECT_NE(out_->text.find(long_hangul.substr(0, 19 * 3) + "…"), std::string::npos) << out_->text;
}

TEST_F(CommandsTest, HelpIsAlignedByDisplayWidth) {
  ASSERT_TRUE(Handle("/help", state_).ok());
  std::vector<int> desc_cols;
  for (const auto& line : core::Split(out_->text, "\n")) {
    const std::size_t dim = line.find("\033[38;2;156;163;175m");
    if (dim == std::string::npos) continue;
    desc_cols.push_back(dispWidth(line.substr(0, dim)));
  }
  ASSERT_EQ(desc_cols.size(), Commands().size());
  for (int col : desc_cols) EXPECT_EQ(col, desc_cols.front());
  EXPECT_EQ(dispPad("/초기설정", 12), "/초기설정   ");
}

TEST_F(CommandsTest, InitCreatesTheProjectFileOnce) {
  ASSERT_TRUE(Handle("/init", state_).ok());
  EXPECT_NE(out_->text.find(".tavrune.md 생성됨"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root_ / "work" / ".tavrune.md"));
  // The second time the file is there and stays as the user left it.
  std::ofstream(root_ / "work" / ".tavrune.md", std::ios::app) << "mine\n";
  auto again = Handle("/초기설정", state_);
  EXPECT_TRUE(again.ok());
  EXPECT_NE(ReadAll(root_ / "work" / ".tavrune.md").find("mine"), std::string::npos);
}

}  // namespace
}  // namespace tavrune::tui

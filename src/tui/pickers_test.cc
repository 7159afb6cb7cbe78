// The command and option pickers on scripted keys, and the key bytes they understand.
#include "tui/pickers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "core/strings.h"
#include "tui/repl.h"
#include "tui/term_writer.h"

namespace tavrune::tui {
namespace {

class PickerCapture : public TermWriter {
 public:
  void Write(std::string_view data) override { text += data; }
  std::string text;
};

// Keys fed one by one; every key is preceded by a snapshot of what was drawn so far.
struct ScriptedKeys {
  std::deque<PickerKey> keys;
  std::shared_ptr<PickerCapture> out;
  std::vector<std::string> frames;  // the drawing each key answered
  PickerKey operator()() {
    frames.push_back(out->text);
    out->text.clear();
    if (keys.empty()) return {PickerKey::kEsc, {}};
    PickerKey k = keys.front();
    keys.pop_front();
    return k;
  }
};

PickerKey Char(const std::string& s) { return {PickerKey::kChar, s}; }
PickerKey Of(PickerKey::Kind k) { return {k, {}}; }

// The menu lines of a drawing with the selection marker.
std::string SelectedLine(const std::string& frame) {
  for (const auto& line : core::Split(frame, "\r\n")) {
    if (core::Contains(line, "▶")) return line;
  }
  return "";
}
int MenuLines(const std::string& frame) {
  int n = 0;
  for (const auto& line : core::Split(frame, "\r\n")) {
    n += core::StartsWith(line, "   /") || core::Contains(line, "▶") ? 1 : 0;
  }
  return n;
}

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<PickerCapture>();
    setTermOut(out_);
    keys_.out = out_;
  }
  void TearDown() override { setTermOut(nullptr); }
  const SlashCommand* Run(const std::string& query) {
    return runSlashPickerWith(query, [this] { return keys_(); });
  }
  std::shared_ptr<PickerCapture> out_;
  ScriptedKeys keys_;
};

TEST(PickerKeys, RawBytesBecomeKeys) {
  struct Case {
    std::string bytes;
    PickerKey::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"\x03", PickerKey::kCtrlC, ""},  {"\x7f", PickerKey::kBackspace, ""}, {"\b", PickerKey::kBackspace, ""},
      {"\r", PickerKey::kEnter, ""},    {"\n", PickerKey::kEnter, ""},        {"\x1b[A", PickerKey::kUp, ""},
      {"\x1b[B", PickerKey::kDown, ""}, {"\x1b[C", PickerKey::kEsc, ""},      {"\x1b", PickerKey::kEsc, ""},
      {"", PickerKey::kEsc, ""},        {"ㅅ더", PickerKey::kChar, "ㅅ"},     {"a", PickerKey::kChar, "a"},
      {"\xe3\x85", PickerKey::kNone, ""},
  };
  for (const auto& c : cases) {
    const PickerKey k = parsePickerInput(c.bytes);
    EXPECT_EQ(k.kind, c.kind) << core::Quote(c.bytes);
    EXPECT_EQ(k.text, c.text) << core::Quote(c.bytes);
  }
}

TEST_F(PickerTest, TypingNarrowsBackspaceWidensDownStopsAtTheLast) {
  keys_.keys = {Char("ㅅ"), Of(PickerKey::kDown), Of(PickerKey::kBackspace), Char("ㄷ"), Char("ㅇ"), Of(PickerKey::kDown),
                Of(PickerKey::kDown), Of(PickerKey::kDown), Of(PickerKey::kEnter)};
  const SlashCommand* picked = Run("");
  const auto& f = keys_.frames;
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(MenuLines(f[0]), 8);  // ten commands, eight shown
  EXPECT_LT(MenuLines(f[1]), 8);  // ㅅ narrows
  EXPECT_TRUE(core::Contains(f[1], "› \033[0m/ㅅ"));
  EXPECT_TRUE(core::Contains(SelectedLine(f[2]), "/sessions") || core::Contains(SelectedLine(f[2]), "/resume"));
  EXPECT_EQ(MenuLines(f[3]), 8);  // Backspace widens, the selection back on the first line
  EXPECT_TRUE(core::Contains(SelectedLine(f[3]), "/clear"));
  // ㄷㅇ: only /help (도움말); Down beyond the last match stays on it.
  EXPECT_EQ(MenuLines(f[5]), 1);
  EXPECT_TRUE(core::Contains(SelectedLine(f[8]), "/help"));
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->Name, "/help");
  EXPECT_EQ(pickerLinesDrawn(), 0);
  // Each redraw first erases what the last one drew.
  EXPECT_TRUE(core::StartsWith(f[1], "\033[A\r\033[K"));
}

TEST_F(PickerTest, WordsAfterTheCommandAreItsArguments) {
  keys_.keys = {Char("m"), Char("e"), Char("m"), Char(" "), Char("할"), Char(" "), Char("일"), Of(PickerKey::kEnter)};
  std::string args = "unset";
  const SlashCommand* picked = runSlashPickerWith("", [this] { return keys_(); }, &args);
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->Name, "/memory");
  EXPECT_EQ(args, "할 일");
  // While the arguments are typed the list still shows the command.
  EXPECT_TRUE(core::Contains(SelectedLine(keys_.frames.back()), "/memory"));
  EXPECT_TRUE(core::Contains(keys_.frames.back(), "› \033[0m/mem 할 일"));
}

TEST_F(PickerTest, EscCtrlCAndEnterWithoutMatchReturnNothingAndEraseEverything) {
  for (PickerKey last : {Of(PickerKey::kEsc), Of(PickerKey::kCtrlC), Of(PickerKey::kEnter)}) {
    keys_.frames.clear();
    keys_.keys = {Char("q"), Char("q"), Char("q"), last};
    EXPECT_EQ(Run(""), nullptr);
    ASSERT_EQ(keys_.frames.size(), 4u);
    EXPECT_TRUE(core::Contains(keys_.frames[3], "일치하는 명령이 없습니다."));
    // No match: seven lines drawn, and seven erased at the end.
    int erased = 0;
    for (std::size_t p = 0; (p = out_->text.find("\033[A\r\033[K", p)) != std::string::npos; p += 3) ++erased;
    EXPECT_EQ(erased, 7);
    EXPECT_EQ(pickerLinesDrawn(), 0);
    out_->text.clear();
  }
}

TEST_F(PickerTest, OptionPickerArrowsEnterAndCtrlC) {
  const std::vector<std::string> options = {"예", "아니오", "나중에"};
  keys_.keys = {Of(PickerKey::kDown), Of(PickerKey::kDown), Of(PickerKey::kDown), Of(PickerKey::kUp), Of(PickerKey::kEnter)};
  auto a = runOptionPickerWith("계속할까요", options, [this] { return keys_(); });
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->answer, "아니오");
  EXPECT_EQ(a->index, 1);
  EXPECT_TRUE(core::Contains(out_->text, "\r\033[36m? 계속할까요\033[0m \033[38;2;156;163;175m아니오\033[0m\r\n"));
  keys_.keys = {Of(PickerKey::kCtrlC)};
  auto c = runOptionPickerWith("계속할까요", options, [this] { return keys_(); });
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->answer, "아니오");
  EXPECT_EQ(c->index, 2);  // the last option's index
  EXPECT_TRUE(core::Contains(out_->text, "취소됨"));
}

// The model writes the question and the options: their controls are shown, and a question
// of several lines, or one wider than the terminal, is erased row by row on every redraw.
TEST_F(PickerTest, OptionPickerShowsControlsAndErasesEveryRowItDrew) {
  const int cols = termWidth();
  std::string wide;
  for (int i = 0; i < cols / 2 + 5; ++i) wide += "가";  // wraps once
  const std::string question = "[안전 게이트] 명령:\n\n  rm -rf build\r\033[2K  ls\n" + wide + "\n확인했습니까?\033]0;x\a";
  const std::vector<std::string> options = {"yes\033[8m", "no"};
  // "? " line, blank, command, the wide line (2 rows), last line; two options; blank; hint.
  const int rows = 1 + 1 + 1 + 2 + 1 + 2 + 2;
  keys_.keys = {Of(PickerKey::kDown), Of(PickerKey::kEnter)};
  auto a = runOptionPickerWith(question, options, [this] { return keys_(); });
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->index, 1);
  ASSERT_EQ(keys_.frames.size(), 2u);
  auto erased = [](const std::string& text) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find("\033[A\r\033[K", p)) != std::string::npos; p += 3) ++n;
    return n;
  };
  EXPECT_EQ(erased(keys_.frames[0]), 0);
  EXPECT_EQ(erased(keys_.frames[1]), rows);  // the redraw after Down
  EXPECT_EQ(erased(out_->text), rows);       // the answer line replaces the menu
  const std::string all = keys_.frames[0] + keys_.frames[1] + out_->text;
  for (const char* seq : {"\033[2K", "\033]0;", "\033[8m", "\r\033[2K"}) EXPECT_EQ(all.find(seq), std::string::npos) << seq;
  EXPECT_TRUE(core::Contains(all, "rm -rf build␍␛[2K  ls")) << all;
  EXPECT_TRUE(core::Contains(all, "yes␛[8m"));
  // Lines end as a raw console needs them.
  EXPECT_TRUE(core::Contains(all, "명령:\r\n\r\n  rm"));

  out_->text.clear();
  auto n = numberOptionPicker(question, options, []() -> core::Result<std::string> { return std::string("1"); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->answer, options[0]);  // the answer is the option itself, not its shown form
  EXPECT_EQ(out_->text.find("\033]0;"), std::string::npos);
  EXPECT_TRUE(core::Contains(out_->text, "  1. yes␛[8m\n"));
}

TEST_F(PickerTest, NumberedOptionsTakeANumberOrAFreeAnswer) {
  const std::vector<std::string> options = {"예", "아니오"};
  struct Case {
    std::string typed, answer;
    std::int64_t index;
  };
  const Case cases[] = {{"2", "아니오", 1}, {" 1 ", "예", 0}, {"3", "3", -1}, {"직접 입력한 답", "직접 입력한 답", -1}};
  for (const auto& c : cases) {
    auto a = numberOptionPicker("고를까요", options, [&]() -> core::Result<std::string> { return c.typed; });
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->answer, c.answer);
    EXPECT_EQ(a->index, c.index);
  }
  EXPECT_TRUE(core::Contains(out_->text, "  1. 예\n  2. 아니오\n번호를 입력하세요: "));
  auto failed = numberOptionPicker("고를까요", options, []() -> core::Result<std::string> { return core::Error("broken"); });
  EXPECT_FALSE(failed.ok());
}

// Questions from the calls of a parallel batch reach the user one after another: every
// question here stays open until all four callers have tried to ask, so any two asked at
// once would meet inside.
TEST(Questions, AreAskedOneAtATime) {
  std::atomic<int> calling{0}, inside{0}, most{0};
  auto ask = OneQuestionAtATime([&](const core::Ctx&, const tools::AskRequest& req) -> core::Result<tools::AskResult> {
    const int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (calling.load() < 4) std::this_thread::yield();
    --inside;
    return tools::AskResult{req.Question, 0};
  });
  std::vector<std::thread> callers;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      ++calling;
      auto a = ask(core::Background(), tools::AskRequest{"", "q" + std::to_string(i), {"yes", "no"}});
      answers[i] = a.ok() ? a->Value : "error";
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(answers, (std::vector<std::string>{"q0", "q1", "q2", "q3"}));
}

}  // namespace
}  // namespace tavrune::tui

/*
 * Checks the plain-mode printer and VisibleControls by feeding events or strings in directly and
 * comparing the exact text produced. Captured replaces the process streams so standard output and
 * standard error are checked separately, and each expected block includes the separator the
 * printer appends.
 */
#include "app/plain.h"

#include <gtest/gtest.h>

namespace tavrune::app {
namespace {

struct Captured {
  std::string out, err;
  PlainOutput Output() {
    // The lambdas capture this, so a Captured must outlive every printer built from its Output.
    return PlainOutput{[this](const std::string& s) { out += s; }, [this](const std::string& s) { err += s; }};
  }
};

const std::string kSep = kSeparator;

TEST(PlainPrinter, MarkerLinesPerEvent) {
  Captured c;
  auto print = NewPlainPrinter(c.Output());
  print({"thinking", "", {{"round", 2}, {"categories", {"code", "git"}}}});
  // The chunk event and the first done event, whose message is empty, must add nothing to either
  // stream.
  print({"chunk", "ignored", core::Json::object()});
  print({"stream", "answer", {{"tokens", 1}}});
  // One tool start has arguments and one has none, covering both the indented JSON dump and the
  // null form.
  print({"tool_start", "Read", {{"args", {{"path", "a.txt"}}}}});
  print({"tool_start", "TaskList", core::Json::object()});
  print({"tool_end", "Read", {{"result", "1\tline"}}});
  print({"done", "", core::Json::object()});
  print({"done", "끝", core::Json::object()});
  print({"error", "boom", core::Json::object()});
  EXPECT_EQ(c.out, "??LLM [round 2]  categories: code, git\n" + kSep + "\n" +
                       "answer\n" + kSep + "\n\n" +
                       "??TOOL: Read\n  {\n    \"path\": \"a.txt\"\n  }\n" + kSep + "\n" +
                       "??TOOL: TaskList\n  null\n" + kSep + "\n" +
                       "1\tline\n" + kSep + "\n\n" +
                       "??DONE\n끝\n" + kSep + "\n");
  EXPECT_EQ(c.err, "??ERROR: boom\n");
}

TEST(PlainPrinter, LongResultsAreCutForDisplay) {
  Captured c;
  auto print = NewPlainPrinter(c.Output());
  // 20000 bytes exceed the 16000-byte limit, so the notice reports both sizes and exactly 16000
  // bytes follow it.
  print({"tool_end", "Read", {{"result", std::string(20000, 'x')}}});
  EXPECT_EQ(c.out, "[DISPLAY TRUNCATED: original=20000 chars, shown=16000 chars]\n" + std::string(16000, 'x') + "\n" +
                       kSep + "\n\n");
  // A cut never splits a character: 15999 ASCII bytes and then a three-byte character.
  std::string result = std::string(15999, 'a') + "한" + std::string(1000, 'c');
  Captured h;
  NewPlainPrinter(h.Output())({"tool_end", "Read", {{"result", result}}});
  EXPECT_NE(h.out.find("shown=15999 chars]\n" + std::string(15999, 'a') + "\n"), std::string::npos);
  // The separator's byte size is checked, not its display width: 48 characters of three bytes
  // each.
  EXPECT_EQ(kSep.size(), 48u * 3);  // 48 columns of a three-byte rule character
}

TEST(VisibleControls, ControlCharactersBecomeStandInsTextStays) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain 한글 text\twith tab\nand newline", "plain 한글 text\twith tab\nand newline"},
      {"\x1b]52;c;aGk=\x07", "␛]52;c;aGk=␇"},           // clipboard write
      {"\x1b[2J\x1b[H", "␛[2J␛[H"},                     // screen clear
      {std::string("a\0b\rc\x7f", 6), "a␀b␍c␡"},       // NUL, CR, DEL
      {"\xc2\x9b" "31m \xc2\x85 \xc2\xa0", "<U+009B>31m <U+0085> \xc2\xa0"},  // C1; NBSP is text
      {"bad \x9b byte \xff", "bad \xef\xbf\xbd byte \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavrune::app

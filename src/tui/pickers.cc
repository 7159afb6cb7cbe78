/*
 * Draws the command picker and the option picker in place on a raw console and turns console keys
 * into picker keys. Each redraw first erases the rows of the previous drawing, so the count of
 * rows drawn is kept. The command picker keeps it in g_picker_lines, which pickerLinesDrawn reads
 * and every return resets; the option picker keeps a local count. The public Run functions put the
 * console in raw mode with RawInput and feed the loops from the key reader, and fall back to
 * numbered lists read as one line when that mode can't be set. The loops take any PickerKeySource,
 * so scripted keys drive them the same way.
 */
#include "tui/pickers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/strings.h"
#include "diag/trace.h"
#include "platform/console.h"
#include "render/controls.h"
#include "tui/console_input.h"
#include "tui/keys.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace {

constexpr const char* kDim = "\033[38;2;156;163;175m";
constexpr const char* kBlue = "\033[38;2;96;165;250m";
constexpr const char* kReset = "\033[0m";
// Most command rows shown at once; Down stops at the last of them, and column widths are measured
// over them only.
constexpr std::size_t kMaxShown = 8;

// Rows the command picker has on screen, set after each drawing and cleared by each erase;
// exchange reads and clears it in one step.
std::atomic<int> g_picker_lines{0};

// How many rows of a terminal `cols` wide a drawing takes: each of its lines (ended by
// "\r\n") wraps when its visible text (styles and carriage returns left out) is wider.
int DrawnRows(std::string_view drawn, int cols) {
  int rows = 0;
  std::size_t start = 0;
  while (start < drawn.size()) {
    std::size_t end = drawn.find("\r\n", start);
    if (end == std::string_view::npos) end = drawn.size();
    std::string visible = diag::trace::StripAnsi(drawn.substr(start, end - start));
    std::erase(visible, '\r');
    const int w = core::DisplayWidth(visible);
    // Example: a 170-column line on an 80-column terminal takes (170 + 79) / 80 = 3 rows; an empty
    // line still takes one.
    rows += w <= cols ? 1 : (w + cols - 1) / cols;
    // Skips the "\r\n"; a drawing that ends with one stops here, so no extra row is counted after
    // its last line.
    start = end + 2;
  }
  return rows;
}

// A question or an option as the menu shows it: its control characters as stand-ins (it
// came from the model or a tool's arguments), its lines ended as a raw console wants them.
std::string MenuText(std::string_view text) {
  std::string out;
  for (char c : render::ShowControls(text)) {
    // Every "\n" becomes "\r\n", the line end DrawnRows splits on, so each line of a question is
    // counted as its own row.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string EraseLines(int n) {
  std::string out;
  // Each step moves up one row, returns to column 0 and clears that row; drawings end with "\r\n",
  // so the cursor starts on the row below the last one drawn.
  for (int i = 0; i < n; ++i) out += "\033[A\r\033[K";
  return out;
}

// The console in raw mode for as long as this lives; the previous mode comes back on
// every way out.
class RawInput {
 public:
  RawInput() {
    // Redirected input is never switched: ok_ stays false and the callers use the numbered lists.
    if (!platform::IsConsole(platform::StdStream::kIn)) return;
    prev_ = platform::GetInputMode();
    if (!prev_.ok) return;
    ok_ = platform::SetInputMode(platform::EditorInputMode(prev_));
  }
  ~RawInput() {
    // Only a mode that was actually set is undone, so a failed switch leaves the console as it
    // was.
    if (ok_) platform::SetInputMode(prev_);
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;
  bool ok() const { return ok_; }

 private:
  platform::InputMode prev_;
  bool ok_ = false;
};

// The next key of the console. While a request runs, the Escape watcher reads the console
// too and may take the bytes of a key into the reader's queue: the wait is in short steps
// that look at that queue each time.
std::optional<KeyEvent> NextConsoleKey() {
  for (;;) {
    // An empty read only repeats the wait, so this returns only with a key and never yields an
    // empty optional.
    if (auto k = KeyReader::Std().Read(50)) return k;
  }
}

// The next key of the console, as the pickers see it.
PickerKey ConsoleKey() {
  auto k = NextConsoleKey();
  if (!k) return {};
  diag::trace::Log("key: %d %s", static_cast<int>(k->key), core::Quote(k->text).c_str());
  switch (k->key) {
    case Key::kChar: return {PickerKey::kChar, k->text};
    case Key::kPaste: return {PickerKey::kChar, k->text};
    case Key::kEnter:
    case Key::kNewline: return {PickerKey::kEnter, {}};
    case Key::kBackspace: return {PickerKey::kBackspace, {}};
    case Key::kUp: return {PickerKey::kUp, {}};
    case Key::kDown: return {PickerKey::kDown, {}};
    case Key::kInterrupt: return {PickerKey::kCtrlC, {}};
    // Resize, Tab and Back-Tab give kNone, which only redraws; any key not listed, Escape and end
    // of input among them, closes the picker as Escape.
    case Key::kResize:
    case Key::kTab:
    case Key::kBackTab: return {};
    default: return {PickerKey::kEsc, {}};
  }
}

// One line typed where the numbered lists are used: through the console's key reader when
// input is redirected (it may already hold the bytes), else straight from standard input.
core::Result<std::string> FallbackLine() {
  // When standard input is not a console the bytes come through the key reader and are gathered
  // into a line here; other keys, such as arrows, are dropped.
  if (!platform::IsConsole(platform::StdStream::kIn)) {
    std::string line;
    for (;;) {
      auto k = NextConsoleKey();
      if (!k) continue;
      if (k->key == Key::kChar || k->key == Key::kPaste) {
        line += k->text;
      } else if (k->key == Key::kEnter || k->key == Key::kNewline) {
        return line;
      } else if (k->key == Key::kEndOfInput) {
        if (line.empty()) return core::Error("end of input", core::ErrorKind::kEndOfInput);
        return line;
      }
    }
  }
  bool eof = false;
  // At most 64 KiB per line; an end of input with nothing read becomes kEndOfInput.
  auto line = platform::ReadStdinLine(64 * 1024, &eof);
  if (!line.ok()) return line.error();
  if (eof && line->empty()) return core::Error("end of input", core::ErrorKind::kEndOfInput);
  return std::string(core::TrimRight(*line, "\r\n"));
}

// A whole number from 1 to max, else 0.
std::size_t ParseChoice(std::string_view text, std::size_t max) {
  text = core::TrimSpace(text);
  // Nine digits at most keep atol within the range of long; longer input is rejected rather than
  // parsed.
  if (text.empty() || text.size() > 9) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  const std::size_t n = static_cast<std::size_t>(std::atol(std::string(text).c_str()));
  // Examples: " 03 " gives 3; "0", "-1", "2a", or 4 with max 3, give 0.
  return n >= 1 && n <= max ? n : 0;
}

struct NameWidths {
  int korean = 0, english = 0;
};
NameWidths Widths(const std::vector<const SlashCommand*>& list, std::size_t limit) {
  NameWidths w;
  // Only the first limit entries count, so the columns fit the rows actually shown.
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    w.korean = std::max(w.korean, dispWidth(list[i]->Korean));
    w.english = std::max(w.english, dispWidth(list[i]->Name));
  }
  return w;
}

void erasePicker() {
  // Clearing the count while reading it means a second call erases nothing.
  const int n = g_picker_lines.exchange(0);
  if (n > 0) tprint(EraseLines(n));
}

void renderPicker(const std::string& filter, const std::vector<const SlashCommand*>& matches, std::size_t selected) {
  const std::string erase = EraseLines(g_picker_lines.exchange(0));
  std::string out = erase;
  auto line = [&](const std::string& s) { out += s + "\r\n"; };
  line(std::string("\r") + kDim + "› " + kReset + "/" + filter);
  line("");
  line(std::string("  ") + kDim + "> " + kReset + (filter.empty() ? " " : filter) + "_");
  std::string rule;
  for (int i = 0; i < 44; ++i) rule += "─";
  line(std::string("  ") + kDim + rule + kReset);
  // With no match the drawing has seven lines: header, blank, input, rule, the no-match line,
  // blank and hint.
  if (matches.empty()) {
    line(std::string("  ") + kDim + "  일치하는 명령이 없습니다." + kReset);
  } else {
    const NameWidths w = Widths(matches, kMaxShown);
    for (std::size_t i = 0; i < matches.size() && i < kMaxShown; ++i) {
      const SlashCommand* c = matches[i];
      // The selected row gets the marker and the others three spaces, so the name columns line up.
      const std::string marker = i == selected ? std::string(kBlue) + " ▶" + kReset + " " : "   ";
      line(marker + dispPad(c->Korean, w.korean) + "  " + dispPad(c->Name, w.english) + "  " + kDim + c->Short + kReset);
    }
  }
  line("");
  line(std::string("  ") + kDim + "↑↓ 이동   Enter 선택   Esc 취소" + kReset);
  tprint(out);
  // A line wider than the terminal wraps: what is erased next is every row drawn.
  g_picker_lines.store(DrawnRows(std::string_view(out).substr(erase.size()), termWidth()));
}

// Removes the last character (code point) of text.
void PopChar(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

}  // namespace

PickerKey parsePickerInput(std::string_view b) {
  if (b.empty()) return {PickerKey::kEsc, {}};
  const auto c = static_cast<unsigned char>(b[0]);
  if (c == 3) return {PickerKey::kCtrlC, {}};
  if (c == 8 || c == 127) return {PickerKey::kBackspace, {}};
  if (c == 10 || c == 13) return {PickerKey::kEnter, {}};
  if (c == 27) {
    if (b.size() >= 3 && b[1] == '[' && b[2] == 'A') return {PickerKey::kUp, {}};
    if (b.size() >= 3 && b[1] == '[' && b[2] == 'B') return {PickerKey::kDown, {}};
    return {PickerKey::kEsc, {}};
  }
  // The UTF-8 lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
  // 11110xxx four; a continuation byte or 0xF8 and above gives 0. Example: E3 >> 4 is 14, so three
  // bytes.
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A read cut inside a character, or one with a bad continuation byte, gives kNone; bytes after
  // the first character are dropped.
  if (n == 0 || b.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) return {};
  }
  return {PickerKey::kChar, std::string(b.substr(0, n))};
}

int pickerLinesDrawn() { return g_picker_lines.load(); }

const SlashCommand* runSlashPickerWith(const std::string& query, const PickerKeySource& keys, std::string* args) {
  // The guard clears the drawn-row count on every return, so pickerLinesDrawn reports 0 once the
  // loop is left.
  struct Reset {
    ~Reset() { g_picker_lines.store(0); }
  } reset;
  std::string filter = query;
  std::size_t selected = 0;
  for (;;) {
    // Only the text before the first space is searched; the rest stays in filter as the command's
    // arguments and is still drawn.
    const std::size_t space = filter.find(' ');
    const auto matches = searchCommands(filter.substr(0, space));
    // A narrower match list can leave selected past its end; it is pulled back to the last match,
    // or to 0 when nothing matches.
    if (selected >= matches.size()) selected = matches.empty() ? 0 : matches.size() - 1;
    renderPicker(filter, matches, selected);
    const PickerKey k = keys();
    switch (k.kind) {
      case PickerKey::kChar:
        // Text starting with a control character (below 32) is ignored whole, a paste included.
        if (!k.text.empty() && static_cast<unsigned char>(k.text[0]) >= 32) {
          filter += k.text;
          selected = 0;
        }
        break;
      case PickerKey::kUp:
        if (selected > 0) --selected;
        break;
      case PickerKey::kDown:
        // Down stops at the last row shown, at most kMaxShown, even when more commands match.
        if (selected + 1 < std::min(matches.size(), kMaxShown)) ++selected;
        break;
      case PickerKey::kBackspace:
        PopChar(filter);
        selected = 0;
        break;
      case PickerKey::kEsc:
      case PickerKey::kCtrlC:
        erasePicker();
        return nullptr;
      case PickerKey::kEnter:
        erasePicker();
        // The arguments are the trimmed text after the first space, empty when none was typed;
        // they are set even when no command matches.
        if (args != nullptr) *args = space == std::string::npos ? "" : std::string(core::TrimSpace(filter.substr(space)));
        return matches.empty() ? nullptr : matches[selected];
      case PickerKey::kNone: break;
    }
  }
}

const SlashCommand* RunSlashPicker(const std::string& query, std::string* args) {
  RawInput raw;
  // The numbered list takes no arguments, so *args is left as it was.
  if (!raw.ok()) return numberPicker(query);
  return runSlashPickerWith(query, ConsoleKey, args);
}

const SlashCommand* numberPicker(const std::string& query) {
  auto list = searchCommands(query);
  // A query that matches nothing lists every command instead.
  if (list.empty()) list = searchCommands("");
  const NameWidths w = Widths(list, list.size());
  std::string out = "\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += core::Sprintf("  %s%2zu%s  %s  %s  %s%s%s\n", kDim, i + 1, kReset, dispPad(list[i]->Korean, w.korean).c_str(),
                         dispPad(list[i]->Name, w.english).c_str(), kDim, list[i]->Short.c_str(), kReset);
  }
  out += "\n  번호 선택 (Enter = 취소): ";
  tprint(out);
  auto line = FallbackLine();
  tprint("\n");
  if (!line.ok()) return nullptr;
  std::string word;
  // Only the first word of the line is read as the number; an empty line, the cancel case, picks
  // nothing.
  for (const auto& f : core::Split(std::string(core::TrimSpace(*line)), " ")) {
    if (!f.empty()) {
      word = f;
      break;
    }
  }
  const std::size_t n = ParseChoice(word, list.size());
  return n == 0 ? nullptr : list[n - 1];
}

core::Result<OptionAnswer> runOptionPickerWith(const std::string& question, const std::vector<std::string>& options,
                                               const PickerKeySource& keys) {
  // With no options it returns at once, drawing nothing, with an empty answer and index -1.
  if (options.empty()) return OptionAnswer{};
  // Rows on screen for this picker only; kept apart from g_picker_lines, so pickerLinesDrawn does
  // not count them.
  int drawn = 0;
  std::size_t selected = 0;
  const std::string q = MenuText(question);
  std::vector<std::string> opts(options.size());
  for (std::size_t i = 0; i < options.size(); ++i) opts[i] = MenuText(options[i]);
  auto draw = [&] {
    const std::string erase = EraseLines(drawn);
    std::string out = erase;
    out += "\r\033[36m? " + q + "\033[0m\r\n";
    for (std::size_t i = 0; i < options.size(); ++i) {
      out += i == selected ? std::string(kBlue) + " ▶ " + kReset + opts[i] + "\r\n"
                           : std::string("   ") + kDim + opts[i] + kReset + "\r\n";
    }
    out += "\r\n";
    out += std::string("  ") + kDim + "↑↓ 이동   Enter 선택" + kReset + "\r\n";
    // What is erased next time is every row drawn: a question of several lines, or lines
    // wider than the terminal, take more than one.
    drawn = DrawnRows(std::string_view(out).substr(erase.size()), termWidth());
    tprint(out);
  };
  // Replaces the menu with one line holding the question and the answer, so only the outcome stays
  // on screen.
  auto finish = [&](const std::string& answer) {
    tprint(EraseLines(drawn) + "\r\033[36m? " + q + "\033[0m " + kDim + MenuText(answer) + kReset + "\r\n");
  };
  draw();
  for (;;) {
    const PickerKey k = keys();
    switch (k.kind) {
      case PickerKey::kUp:
        if (selected > 0) --selected;
        draw();
        break;
      case PickerKey::kDown:
        if (selected + 1 < options.size()) ++selected;
        draw();
        break;
      case PickerKey::kEnter:
        finish(options[selected]);
        return OptionAnswer{options[selected], static_cast<std::int64_t>(selected)};
      case PickerKey::kCtrlC:
        finish("취소됨");
        // Ctrl+C answers with a fixed text and the index of the last option, whatever the options
        // are.
        return OptionAnswer{"아니오", static_cast<std::int64_t>(options.size()) - 1};
      case PickerKey::kEsc:
        // The end of input: the option selected now.
        if (k.text == "end") return OptionAnswer{options[selected], static_cast<std::int64_t>(selected)};
        // Any other Escape leaves the menu open and unchanged.
        break;
      default: break;
    }
  }
}

core::Result<OptionAnswer> runOptionPicker(const std::string& question, const std::vector<std::string>& options) {
  RawInput raw;
  if (!raw.ok()) return numberOptionPicker(question, options);
  return runOptionPickerWith(question, options, [] {
    // The option picker ignores a lone Escape; only the end of input ends it.
    auto k = NextConsoleKey();
    if (!k) return PickerKey{};
    if (k->key == Key::kEndOfInput) return PickerKey{PickerKey::kEsc, "end"};
    if (k->key == Key::kEscape) return PickerKey{};
    // Only Enter, the arrows and Ctrl+C act; typed characters give kNone and leave the menu as
    // drawn.
    switch (k->key) {
      case Key::kEnter: return PickerKey{PickerKey::kEnter, {}};
      case Key::kUp: return PickerKey{PickerKey::kUp, {}};
      case Key::kDown: return PickerKey{PickerKey::kDown, {}};
      case Key::kInterrupt: return PickerKey{PickerKey::kCtrlC, {}};
      default: return PickerKey{};
    }
  });
}

core::Result<OptionAnswer> numberOptionPicker(const std::string& question, const std::vector<std::string>& options,
                                              const std::function<core::Result<std::string>()>& read_line) {
  std::string out = core::Sprintf("\n%s? %s%s\n", "\033[36m", render::ShowControls(question).c_str(), "\033[0m");
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += core::Sprintf("  %zu. %s\n", i + 1, render::ShowControls(options[i]).c_str());
  }
  out += "번호를 입력하세요: ";
  tprint(out);
  auto line = read_line ? read_line() : FallbackLine();
  std::string text;
  if (!line.ok()) {
    // End of input counts as an empty answer; any other read failure is returned as the error.
    if (line.error().kind() != core::ErrorKind::kEndOfInput) return line.error();
  } else {
    text = std::string(core::TrimSpace(*line));
  }
  // A number in range picks that option and returns the option's own text, not the form shown with
  // its controls made visible.
  if (const std::size_t n = ParseChoice(text, options.size()); n != 0) {
    return OptionAnswer{options[n - 1], static_cast<std::int64_t>(n - 1)};
  }
  // Anything else, an out-of-range number or the empty end-of-input answer included, is returned
  // as typed with index -1.
  return OptionAnswer{text, -1};
}

}  // namespace tavrune::tui

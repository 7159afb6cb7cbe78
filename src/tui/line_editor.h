// The line editor's model: the entry being typed (UTF-8, possibly several lines), the
// cursor, the history and completion. It knows nothing of terminals: keys go in, a result
// and a new state come out, and Layout says where every character and the cursor sit at a
// given width. The screen layer (screen.h) draws it; the console reader (console_input.h)
// feeds it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"

namespace tavrune::tui {

// What a completer answers for a line and a cursor position: the text before the word
// being completed, the candidates for the word, and the text after it.
struct Completion {
  std::string head;
  std::vector<std::string> candidates;
  std::string tail;
};
using Completer = std::function<Completion(const std::string& line, std::size_t cursor)>;

class LineEditor {
 public:
  enum class Result { kContinue, kSubmit, kAbort, kEndOfInput };
  static constexpr std::size_t kHistoryMax = 1000;

  // Starts a new entry (the history position goes back to the end).
  void Reset(std::string_view text = {});
  Result Apply(const KeyEvent& ev);

  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  // Candidates listed by the last Tab that had more than one (empty otherwise).
  const std::vector<std::string>& listed() const { return listed_; }
  // True after a paste that held a line break submitted the entry.
  bool submitted_by_paste() const { return by_paste_; }

  void SetCompleter(Completer c) { completer_ = std::move(c); }
  // Adds an entry: the oldest goes beyond kHistoryMax; one equal to the newest is not added.
  void AddHistory(std::string entry);
  const std::deque<std::string>& history() const { return history_; }

 private:
  void Insert(std::string_view s);
  void HistoryMove(int delta);
  bool LineUp();
  bool LineDown();
  void Complete();

  std::string text_;
  std::size_t cursor_ = 0;
  std::deque<std::string> history_;
  std::size_t hist_pos_ = 0;  // == history_.size(): the entry being typed
  std::string draft_;
  Completer completer_;
  std::vector<std::string> listed_;
  bool by_paste_ = false;
};

// Where an entry sits on the screen: its rows (text exactly as drawn, prompt included), the
// columns each row takes, and the cursor's row and column. Rows break at the width and at the
// entry's line breaks; a wide character that does not fit in a row's last column goes to the
// next row. Continuation lines begin with `cont` (as wide as the prompt).
struct Layout {
  std::vector<std::string> rows;
  std::vector<int> widths;
  int cursor_row = 0;
  int cursor_col = 0;
  int width = 80;  // the terminal width it was laid out for
};
Layout LayoutEntry(std::string_view prompt, std::string_view cont, std::string_view text, std::size_t cursor,
                   int width, const std::vector<std::string>& listed = {});

}  // namespace tavrune::tui

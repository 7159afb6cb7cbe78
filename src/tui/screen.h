// The screen: what the editor's rows look like on the terminal now, and the bytes that turn
// them into the next layout. Only rows that changed are written, and within the first of them
// only from the first changed character on, so typing at the end of a line writes just the
// character.
#pragma once

#include <string>
#include <vector>

#include "tui/line_editor.h"

namespace tavrune::tui {

class Screen {
 public:
  // The bytes that draw `next` over what is drawn now (nothing drawn: from the cursor's
  // row, which must be at column 0).
  std::string Update(const Layout& next);
  // The terminal is now `new_width` wide: the bytes that bring the cursor back to the first
  // row of the entry and clear from there down, so that the next Update draws it whole.
  // Terminals re-wrap rows that no longer fit; the rows above the cursor are counted as they
  // re-wrapped.
  std::string Resized(int new_width);
  // The bytes that leave the cursor at the start of the row after the entry; the screen then
  // holds nothing.
  std::string Finish();
  // Forgets what is drawn (after something else wrote over it).
  void Forget();
  bool empty() const { return rows_.empty(); }

 private:
  std::string MoveTo(int row, int col);

  std::vector<std::string> rows_;
  std::vector<int> widths_;
  int made_ = 0;      // rows that exist on the terminal below the first (cleared ones too)
  int row_ = 0;
  int col_ = 0;       // -1: not known (after a row that filled the width)
};

}  // namespace tavrune::tui

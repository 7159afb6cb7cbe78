#include "tui/screen.h"

#include <algorithm>

#include "core/strings.h"
#include "tui/text_cells.h"
#include "tui/vt.h"

namespace tavrune::tui {

std::string Screen::MoveTo(int row, int col) {
  std::string out;
  if (row < row_) {
    out += vt::Up(row_ - row);
  } else if (row > row_) {
    // Rows that exist are reached by moving down; new ones by line feeds.
    int existing = std::min(row, made_ - 1) - row_;
    if (existing > 0) {
      out += vt::Down(existing);
      row_ += existing;
    }
    while (row_ < row) {
      out += "\r\n";
      ++row_;
      col_ = 0;
      made_ = std::max(made_, row_ + 1);
    }
  }
  row_ = row;
  if (col_ != col) {
    if (col_ > col && col_ - col <= 4 && col_ >= 0) {
      out += vt::Left(col_ - col);
    } else if (col_ >= 0 && col > col_) {
      out += vt::Right(col - col_);
    } else {
      out += vt::Column(col);
    }
    col_ = col;
  }
  return out;
}

std::string Screen::Update(const Layout& next) {
  std::string out;
  if (made_ == 0) made_ = 1;
  const int n_old = static_cast<int>(rows_.size());
  const int n_new = static_cast<int>(next.rows.size());
  for (int r = 0; r < n_new; ++r) {
    const std::string& want = next.rows[r];
    if (r < n_old && rows_[r] == want) continue;
    // The first character that differs, on a character boundary.
    std::size_t same = 0;
    int same_cols = 0;
    if (r < n_old) {
      const std::string& have = rows_[r];
      for (std::size_t i = 0; i < want.size();) {
        std::size_t j = NextCluster(want, i);
        if (j > have.size() || want.compare(i, j - i, have, i, j - i) != 0) break;
        // The character must also end where the old one did (no mark added after it).
        if (NextCluster(have, i) != j) break;
        same_cols += ClusterWidth(std::string_view(want).substr(i, j - i));
        i = j;
        same = j;
      }
    }
    out += MoveTo(r, same_cols);
    out.append(want, same, std::string::npos);
    const int w = next.widths[r];
    if (r < n_old && widths_[r] > w) out += vt::kEraseLine;
    // A row that fills the width leaves the terminal waiting to wrap: column not known.
    col_ = w >= next.width ? -1 : w;
  }
  if (n_new < n_old) {
    // Rows that are no longer part of the entry: clear from the end of the last one down.
    out += MoveTo(n_new - 1, next.widths.empty() ? 0 : next.widths.back());
    out += vt::kEraseDown;
  }
  rows_ = next.rows;
  widths_ = next.widths;
  out += MoveTo(next.cursor_row, next.cursor_col);
  return out;
}

std::string Screen::Resized(int new_width) {
  if (rows_.empty()) return "";
  if (new_width < 1) new_width = 1;
  int above = 0;
  for (int r = 0; r < row_ && r < static_cast<int>(widths_.size()); ++r) {
    above += std::max(1, (widths_[r] + new_width - 1) / new_width);
  }
  if (col_ > 0) above += col_ / new_width;
  std::string out = "\r" + vt::Up(above) + vt::kEraseDown;
  Forget();
  return out;
}

std::string Screen::Finish() {
  if (rows_.empty()) return "";
  std::string out = MoveTo(static_cast<int>(rows_.size()) - 1, widths_.back());
  out += "\r\n";
  Forget();
  return out;
}

void Screen::Forget() {
  rows_.clear();
  widths_.clear();
  made_ = 0;
  row_ = 0;
  col_ = 0;
}

}  // namespace tavrune::tui

/*
 * Computes line diffs between two texts and renders them, and plain file previews, as terminal
 * lines with a numbered gutter, colour and wrapping. ComputePatch splits both texts into line
 * views and passes them to GroupedOpcodes, which runs LineMatcher to get equal, replace, delete
 * and insert runs, trims and splits them into groups with context, and turns each group into a
 * Hunk. Render and Preview then lay lines out through renderHunk, formatLine and wrapPlainBody.
 * All file text goes through displayBody (ShowControls, then tabs) before any escape sequence is
 * added. Widths are measured with escapeAt, which skips the sequences this code emits.
 */
#include "render/diff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>

#include "core/strings.h"
#include "render/controls.h"
#include "render/highlight.h"

namespace tavrune::render {

namespace {

// SGR sequences: dim white, green, red and reset. Every styled piece ends in kReset so that its
// style does not run into the next line.
constexpr std::string_view kDimGrey = "\033[2;37m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kReset = "\033[0m";

// A block where a_[i, i + size) equals b_[j, j + size); the closing sentinel has size 0.
struct Match {
  int i, j, size;
};

// A fast 64-bit hash of a line, eight bytes at a time.
std::uint64_t lineHash(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  // The seed includes the length because the tail below is zero-padded: without it, "a" and "a\0"
  // would hash alike.
  std::uint64_t h = s.size() * kMul;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  // The last 0 to 7 bytes are packed with the first byte lowest and are always mixed in, even when
  // there are none.
  for (int shift = 0; i < s.size(); ++i, shift += 8) w |= std::uint64_t(static_cast<unsigned char>(s[i])) << shift;
  h = (h ^ w) * kMul;
  h ^= h >> 32;
  return h * kMul;
}

// A sequence matcher of the Ratcliff-Obershelp kind over lines: the longest matching block
// first, then the same on both sides of it. With 200 or more lines on the new side, lines
// that occur there more than count / 100 + 1 times anchor no block (they may still extend
// one).
class LineMatcher {
 public:
  // Both sides share one intern table, so equal lines in a and b get the same id. b2j_ then lists,
  // for each id, the positions in b in ascending order; ids seen only in a get an empty list.
  LineMatcher(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // Lines become small integers: an open-addressing table of the distinct lines, kept at
    // most half full.
    std::size_t cap = 256;
    // cap stays a power of two, so h & (cap - 1) is a slot index.
    std::vector<int> slots(cap, -1);
    std::vector<std::string_view> keys;
    std::vector<std::uint64_t> hashes;
    // Used only when rehashing, where keys are known to be distinct, so no comparison is needed.
    auto place = [&](std::uint64_t h, int id) {
      std::size_t i = h & (cap - 1);
      while (slots[i] >= 0) i = (i + 1) & (cap - 1);
      slots[i] = id;
    };
    auto intern = [&](std::string_view s) {
      std::uint64_t h = lineHash(s);
      // Linear probing. Because the table is kept at most half full, an empty slot always ends the
      // loop.
      for (std::size_t i = h & (cap - 1);; i = (i + 1) & (cap - 1)) {
        int id = slots[i];
        if (id >= 0) {
          // Equal hashes alone are not trusted; the line text is compared too, so a collision
          // cannot merge two lines.
          if (hashes[static_cast<std::size_t>(id)] == h && keys[static_cast<std::size_t>(id)] == s) return id;
          continue;
        }
        id = static_cast<int>(keys.size());
        keys.push_back(s);
        hashes.push_back(h);
        // Past half full, the table doubles and every key is re-placed from its stored hash,
        // including the new one, so slot i from the old layout is not written. For example, the
        // 129th distinct line at cap 256 gives 258 > 256, and cap becomes 512.
        if (2 * keys.size() > cap) {
          cap <<= 1;
          slots.assign(cap, -1);
          for (std::size_t k = 0; k < keys.size(); ++k) place(hashes[k], static_cast<int>(k));
        } else {
          slots[i] = id;
        }
        return id;
      }
    };
    b_.reserve(b.size());
    for (const auto& s : b) b_.push_back(intern(s));
    a_.reserve(a.size());
    for (const auto& s : a) a_.push_back(intern(s));
    b2j_.assign(keys.size(), {});
    for (int j = 0; j < static_cast<int>(b_.size()); ++j) b2j_[static_cast<std::size_t>(b_[static_cast<std::size_t>(j)])].push_back(j);
    int n = static_cast<int>(b_.size());
    // Popularity filter. With n = 250, ntest is 3, so a line found 4 or more times in b loses its
    // list. longest never starts a block on such a line, but its extension loops compare ids
    // directly.
    if (n >= 200) {
      std::size_t ntest = static_cast<std::size_t>(n / 100 + 1);
      for (auto& js : b2j_) {
        if (js.size() > ntest) js.clear();
      }
    }
    // Indexed by j + 1, so slot 0 stands for j = -1 and always holds 0.
    len1_.assign(b_.size() + 1, 0);
    len2_.assign(b_.size() + 1, 0);
  }

  // Walks the sorted blocks, emitting the gap before each as 'r', 'd' or 'i' and the block itself
  // as 'e'. The sentinel {la, lb, 0} flushes any trailing gap without adding an 'e'. For example,
  // a = [x, y] and b = [x, z] give e(0,1,0,1) and then r(1,2,1,2). Two empty inputs give no
  // opcodes at all.
  std::vector<Opcode> Opcodes() {
    std::vector<Match> blocks = matchingBlocks();
    std::vector<Opcode> out;
    int i = 0, j = 0;
    for (const auto& m : blocks) {
      char tag = 0;
      if (i < m.i && j < m.j) {
        tag = 'r';
      } else if (i < m.i) {
        tag = 'd';
      } else if (j < m.j) {
        tag = 'i';
      }
      if (tag) out.push_back({tag, i, m.i, j, m.j});
      i = m.i + m.size;
      j = m.j + m.size;
      if (m.size) out.push_back({'e', m.i, i, m.j, j});
    }
    return out;
  }

 private:
  // Finds the longest block in a_[alo, ahi) x b_[blo, bhi) by extending run lengths row by row. It
  // visits only the positions of b listed for a_[i], so the cost follows the matches, not the size
  // of b. The strict > keeps the block found first: the lowest i, then the lowest j.
  Match longest(int alo, int ahi, int blo, int bhi) {
    int besti = alo, bestj = blo, bestsize = 0;
    // prev[j + 1]: the length of the match ending at (i - 1, j); cur the same for i.
    std::vector<int>* prev = &len1_;
    std::vector<int>* cur = &len2_;
    std::vector<int>* prevTouched = &touched1_;
    std::vector<int>* curTouched = &touched2_;
    for (int i = alo; i < ahi; ++i) {
      const auto& js = b2j_[static_cast<std::size_t>(a_[static_cast<std::size_t>(i)])];
      for (auto it = std::lower_bound(js.begin(), js.end(), blo); it != js.end() && *it < bhi; ++it) {
        int j = *it;
        // prev[j] holds the run ending at (i - 1, j - 1), so k is the run ending at (i, j).
        int k = (*prev)[static_cast<std::size_t>(j)] + 1;
        (*cur)[static_cast<std::size_t>(j) + 1] = k;
        curTouched->push_back(j + 1);
        if (k > bestsize) {
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
      // Clears only the entries written for row i - 1 before that buffer becomes the next cur,
      // which must start at all zeros.
      for (int t : *prevTouched) (*prev)[static_cast<std::size_t>(t)] = 0;
      prevTouched->clear();
      std::swap(prev, cur);
      std::swap(prevTouched, curTouched);
    }
    // len1_ and len2_ are shared by every call, so they must be left all zero for the next one.
    for (int t : *prevTouched) (*prev)[static_cast<std::size_t>(t)] = 0;
    prevTouched->clear();
    auto A = [&](int x) { return a_[static_cast<std::size_t>(x)]; };
    auto B = [&](int x) { return b_[static_cast<std::size_t>(x)]; };
    // Grows the block over equal neighbours, including lines the popularity filter removed, within
    // the given bounds.
    while (besti > alo && bestj > blo && A(besti - 1) == B(bestj - 1)) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && A(besti + bestsize) == B(bestj + bestsize)) ++bestsize;
    return {besti, bestj, bestsize};
  }

  // An explicit stack replaces recursion. A side is queued only when it is non-empty in both
  // sequences. Blocks come out unordered, so they are sorted, and blocks that touch in both
  // sequences are merged.
  std::vector<Match> matchingBlocks() {
    int la = static_cast<int>(a_.size()), lb = static_cast<int>(b_.size());
    std::vector<std::tuple<int, int, int, int>> queue{{0, la, 0, lb}};
    std::vector<Match> blocks;
    while (!queue.empty()) {
      auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      Match m = longest(alo, ahi, blo, bhi);
      if (m.size == 0) continue;
      blocks.push_back(m);
      if (alo < m.i && blo < m.j) queue.emplace_back(alo, m.i, blo, m.j);
      if (m.i + m.size < ahi && m.j + m.size < bhi) queue.emplace_back(m.i + m.size, ahi, m.j + m.size, bhi);
    }
    std::sort(blocks.begin(), blocks.end(), [](const Match& x, const Match& y) { return std::tie(x.i, x.j, x.size) < std::tie(y.i, y.j, y.size); });
    std::vector<Match> merged;
    // A zero-size start at (0, 0) simply absorbs a first block that begins at (0, 0).
    Match cur{0, 0, 0};
    for (const auto& m : blocks) {
      if (cur.i + cur.size == m.i && cur.j + cur.size == m.j) {
        cur.size += m.size;
      } else {
        if (cur.size) merged.push_back(cur);
        cur = m;
      }
    }
    if (cur.size) merged.push_back(cur);
    merged.push_back({la, lb, 0});
    return merged;
  }

  std::vector<int> a_, b_;
  std::vector<std::vector<int>> b2j_;
  std::vector<int> len1_, len2_, touched1_, touched2_;
};

// Negative counts give an empty string, so a number wider than its column is not padded.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

std::string padNumber(int n, int width) {
  std::string s = std::to_string(n);
  return spaces(width - static_cast<int>(s.size())) + s;
}

int digits(int n) {
  // Zero and negatives count as one digit.
  if (n <= 0) return 1;
  int d = 0;
  while (n > 0) {
    n /= 10;
    ++d;
  }
  return d;
}

std::string dim(std::string_view text, bool noColor) {
  if (noColor) return std::string(text);
  return std::string(kDimGrey) + std::string(text) + std::string(kReset);
}

// File text made safe to show: control characters as stand-ins, tabs as four spaces.
std::string displayBody(std::string_view line) { return expandTabs(ShowControls(line)); }

std::vector<std::string> renderHunk(const Hunk& h, int numberWidth, const RenderOptions& o);

// Returns several lines when the body wraps. Removed lines show the old line number and all others
// the new one; '.' is the omission marker, shown dim past the gutter.
std::vector<std::string> formatLine(const DiffLine& line, int numberWidth, const RenderOptions& o) {
  std::vector<std::string> out;
  if (line.Kind == '.') {
    out.push_back(o.indent + spaces(numberWidth + 4) + dim(line.Content, o.noColor));
    return out;
  }
  std::string num = padNumber(line.Kind == '-' ? line.OldLineNo : line.NewLineNo, numberWidth);
  std::string gutterTail = num + " " + line.Kind + " ";
  std::string contTail = spaces(numberWidth + 3);
  std::string body = displayBody(line.Content);
  std::vector<std::string> pieces;
  if (o.width > 0) {
    // The body gets whatever the indent and gutter leave of the width, but never fewer than 10
    // columns.
    pieces = wrapPlainBody(body, std::max(o.width - visibleWidth(o.indent + gutterTail), 10));
  } else {
    pieces.push_back(body);
  }
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string& tail = k == 0 ? gutterTail : contTail;
    // Added and removed lines colour the whole line, gutter included. An unwrapped context line
    // shows o.highlighted for its new line number; its "   " takes the place of " ", the kind and
    // " ", so the width matches. Wrapped pieces stay plain.
    if (o.noColor) {
      out.push_back(o.indent + tail + pieces[k]);
    } else if (line.Kind == '+' || line.Kind == '-') {
      out.push_back(o.indent + std::string(line.Kind == '+' ? kGreen : kRed) + tail + pieces[k] + std::string(kReset));
    } else if (k == 0 && pieces.size() == 1) {
      std::string hl = body;
      std::size_t idx = static_cast<std::size_t>(line.NewLineNo - 1);
      // Falls back to the plain body when no highlighted line exists for this number.
      if (line.NewLineNo >= 1 && idx < o.highlighted.size()) hl = expandTabs(o.highlighted[idx]);
      out.push_back(o.indent + std::string(kDimGrey) + num + std::string(kReset) + "   " + hl + std::string(kReset));
    } else if (k == 0) {
      out.push_back(o.indent + std::string(kDimGrey) + num + std::string(kReset) + "   " + pieces[k]);
    } else {
      out.push_back(o.indent + contTail + pieces[k]);
    }
  }
  return out;
}

std::vector<std::string> renderHunk(const Hunk& h, int numberWidth, const RenderOptions& o) {
  std::vector<const DiffLine*> lines;
  DiffLine marker;
  int n = static_cast<int>(h.Lines.size());
  // Keeps the first and last halves around a marker. With maxHunkLines 7 and 20 lines, keep is 3,
  // and 3 lines, the marker "14 lines omitted" and 3 lines are shown. marker is a local, so the
  // pointers to it are used only within this call.
  if (o.maxHunkLines > 0 && n > o.maxHunkLines) {
    int keep = o.maxHunkLines / 2;
    for (int i = 0; i < keep; ++i) lines.push_back(&h.Lines[static_cast<std::size_t>(i)]);
    marker.Kind = '.';
    marker.Content = core::Sprintf("... (%d lines omitted) ...", n - 2 * keep);
    lines.push_back(&marker);
    for (int i = n - keep; i < n; ++i) lines.push_back(&h.Lines[static_cast<std::size_t>(i)]);
  } else {
    for (const auto& l : h.Lines) lines.push_back(&l);
  }
  std::vector<std::string> out;
  for (const DiffLine* l : lines) {
    auto f = formatLine(*l, numberWidth, o);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  return out;
}

std::string countText(int n) { return n == 1 ? "1 line" : core::Sprintf("%d lines", n); }

}  // namespace

// Unlike splitLines, a final empty element is kept.
std::vector<std::string> splitLinesKeepTrailingBlank(std::string_view text) {
  if (text.empty()) return {};
  return core::Split(text, "\n");
}

std::vector<std::string> splitLines(std::string_view text) {
  auto lines = core::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Each tab becomes exactly four spaces, not a move to the next tab stop.
std::string expandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The escape sequence "\x1b\[[0-9;]*[A-Za-z]" at s[i]: its length, or 0.
std::size_t escapeAt(std::string_view s, std::size_t i) {
  // Only CSI sequences with digits and semicolons are recognised; any other escape is measured as
  // visible bytes.
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  if (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) return j + 1 - i;
  return 0;
}

std::size_t charLen(std::string_view s, std::size_t i) {
  std::size_t n = core::MultiByteLength(s, i);
  // An undecodable byte counts as one, so scanning always moves forward.
  return n == 0 ? 1 : n;
}

}  // namespace

// Strips the recognised escapes, then measures display columns.
int visibleWidth(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = escapeAt(text, i)) {
      i += n;
      continue;
    }
    plain += text[i++];
  }
  return core::DisplayWidth(plain);
}

// Breaks before a character that would overflow. Escapes have width 0 and never cause a break;
// they stay with the current piece. A character wider than width still goes into a piece alone,
// because a break needs a non-empty cur.
std::vector<std::string> wrapPlainBody(std::string_view text, int width) {
  if (width <= 0 || visibleWidth(text) <= width) return {std::string(text)};
  std::vector<std::string> pieces;
  std::string cur;
  int curW = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = escapeAt(text, i);
    int w = 0;
    if (n == 0) {
      n = charLen(text, i);
      w = core::DisplayWidth(text.substr(i, n));
    }
    if (w > 0 && curW + w > width && !cur.empty()) {
      pieces.push_back(std::move(cur));
      cur.clear();
      curW = 0;
    }
    cur.append(text.substr(i, n));
    curW += w;
    i += n;
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

namespace {

// Split at "\n", a trailing empty element kept; an empty text gives no lines.
std::vector<std::string_view> lineViews(std::string_view text) {
  // The views point into text, which must outlive them. "a\nb\n" gives ["a", "b", ""], so a
  // trailing newline shows up as a final empty line in the diff.
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p == '\n') {
      out.emplace_back(start, static_cast<std::size_t>(p - start));
      start = p + 1;
    }
  }
  out.emplace_back(start, static_cast<std::size_t>(end - start));
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return std::vector<std::string_view>(lines.begin(), lines.end());
}

}  // namespace

std::vector<std::vector<Opcode>> GroupedOpcodes(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                                int n) {
  return GroupedOpcodes(views(a), views(b), n);
}

// n is the number of context lines kept around each change.
std::vector<std::vector<Opcode>> GroupedOpcodes(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b, int n) {
  std::vector<Opcode> codes = LineMatcher(a, b).Opcodes();
  if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
  // Leading and trailing equal runs are cut to their n lines nearest a change.
  if (codes.front().tag == 'e') {
    auto& c = codes.front();
    c.i1 = std::max(c.i1, c.i2 - n);
    c.j1 = std::max(c.j1, c.j2 - n);
  }
  if (codes.back().tag == 'e') {
    auto& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    // An equal run longer than 2n ends the group with its first n lines and starts the next with
    // its last n. With n = 3 and i from 10 to 30, the group closes with 10..13 and the next opens
    // at 27..30.
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  // A group that is a single 'e' means nothing changed, so it is not kept.
  if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(std::move(group));
  return groups;
}

std::vector<Hunk> ComputePatch(std::string_view oldText, std::string_view newText, int context) {
  // A context of 0 or less falls back to 3.
  if (context <= 0) context = 3;
  auto a = lineViews(oldText);
  auto b = lineViews(newText);
  std::vector<Hunk> hunks;
  auto line = [](char kind, std::string_view content, int oldNo, int newNo) {
    return DiffLine{kind, std::string(content), oldNo, newNo};
  };
  for (const auto& g : GroupedOpcodes(a, b, context)) {
    Hunk h;
    // Starts are 1-based; line counts run from the first to the last opcode of the group.
    h.OldStart = g.front().i1 + 1;
    h.OldLines = g.back().i2 - g.front().i1;
    h.NewStart = g.front().j1 + 1;
    h.NewLines = g.back().j2 - g.front().j1;
    std::size_t count = 0;
    // Counts exactly the lines to be pushed: equal lines once, changed lines from both sides.
    for (const auto& op : g) count += static_cast<std::size_t>(op.i2 - op.i1) + (op.tag == 'e' ? 0 : static_cast<std::size_t>(op.j2 - op.j1));
    h.Lines.reserve(count);
    for (const auto& op : g) {
      if (op.tag == 'e') {
        for (int k = 0; k < op.i2 - op.i1; ++k) {
          h.Lines.push_back(line(' ', a[static_cast<std::size_t>(op.i1 + k)], op.i1 + k + 1, op.j1 + k + 1));
        }
        continue;
      }
      // Within a replace, all '-' lines come before all '+' lines. Each carries 0 for the line
      // number it has no counterpart in.
      if (op.tag == 'd' || op.tag == 'r') {
        for (int i = op.i1; i < op.i2; ++i) h.Lines.push_back(line('-', a[static_cast<std::size_t>(i)], i + 1, 0));
      }
      if (op.tag == 'i' || op.tag == 'r') {
        for (int j = op.j1; j < op.j2; ++j) h.Lines.push_back(line('+', b[static_cast<std::size_t>(j)], 0, j + 1));
      }
    }
    hunks.push_back(std::move(h));
  }
  return hunks;
}

// Counts only '+' and '-' lines; context lines do not count.
std::string Summary(const std::vector<Hunk>& hunks) {
  int added = 0, removed = 0;
  for (const auto& h : hunks) {
    for (const auto& l : h.Lines) {
      if (l.Kind == '+') ++added;
      if (l.Kind == '-') ++removed;
    }
  }
  if (added == 0 && removed == 0) return "No changes";
  if (removed == 0) return "Added " + countText(added);
  if (added == 0) return "Removed " + countText(removed);
  return "Added " + countText(added) + ", removed " + countText(removed);
}

std::vector<std::string> Render(const std::vector<Hunk>& hunks, RenderOptions options) {
  std::vector<std::string> out;
  if (hunks.empty()) return out;
  int largest = 0;
  // The gutter width comes from the largest end line of any hunk and is never under 3 digits; for
  // example, 1042 gives 4.
  for (const auto& h : hunks) largest = std::max({largest, h.OldStart + h.OldLines, h.NewStart + h.NewLines});
  int numberWidth = std::max(digits(largest), 3);
  for (std::size_t k = 0; k < hunks.size(); ++k) {
    // Past maxHunks, a single dim line reports how many hunks were not shown, and rendering stops.
    if (options.maxHunks > 0 && k == static_cast<std::size_t>(options.maxHunks)) {
      out.push_back(options.indent +
                    dim(core::Sprintf("... (%d more hunks)", static_cast<int>(hunks.size() - k)), options.noColor));
      break;
    }
    // A dim "..." separates consecutive hunks.
    if (k > 0) out.push_back(options.indent + dim("...", options.noColor));
    auto lines = renderHunk(hunks[k], numberWidth, options);
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

// Numbers the shown lines of text from 1. splitLines drops the element after a final newline, so
// that newline adds no blank numbered line. maxLines 0 or less means all lines.
std::vector<std::string> Preview(std::string_view text, int maxLines, std::string_view indentView, bool noColor,
                                 std::string_view path, int width) {
  std::string indent(indentView);
  if (text.empty()) return {indent + dim("(empty file)", noColor)};
  auto lines = splitLines(text);
  int total = static_cast<int>(lines.size());
  int shown = (maxLines <= 0 || maxLines >= total) ? total : maxLines;
  int numberWidth = std::max(digits(total), 3);
  std::vector<std::string> hl;
  if (!path.empty() && !noColor) hl = HighlightLines(text, path);
  // Highlighting is used only when it gives exactly one line per line of text; otherwise it is
  // discarded.
  if (static_cast<int>(hl.size()) != total) hl.clear();
  std::vector<std::string> out;
  for (int i = 0; i < shown; ++i) {
    std::string num = padNumber(i + 1, numberWidth);
    std::string body = displayBody(lines[static_cast<std::size_t>(i)]);
    std::string gutter = indent + num + "  ";
    std::vector<std::string> pieces;
    if (width > 0) {
      pieces = wrapPlainBody(body, std::max(width - visibleWidth(gutter), 10));
    } else {
      pieces.push_back(body);
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) {
        out.push_back(indent + spaces(numberWidth + 2) + pieces[k]);
      } else if (noColor) {
        out.push_back(gutter + pieces[0]);
      } else {
        // The highlighted line replaces the body only when the line was not wrapped.
        std::string first = pieces.size() == 1 && !hl.empty() ? expandTabs(hl[static_cast<std::size_t>(i)]) : pieces[0];
        out.push_back(indent + std::string(kDimGrey) + num + std::string(kReset) + "  " + first);
      }
    }
  }
  // Reports how many lines past maxLines were not shown.
  if (shown < total) out.push_back(indent + dim(core::Sprintf("... (%d more lines)", total - shown), noColor));
  return out;
}

}  // namespace tavrune::render

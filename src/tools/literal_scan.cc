#include "tools/literal_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#define TVR_SCAN_X86 1
#include <immintrin.h>
#endif

namespace tavrune::tools {

namespace {

// --- The literal walk --------------------------------------------------------------------

constexpr std::size_t kMaxExact = 16;

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Byte frequencies in source code and text, as ranks (255 for the most common byte, the
// space); counted over C headers, a Python library and documentation.
constexpr unsigned char kByteRank[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   197, 244, 9,   155, 10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  255, 165, 179, 217, 159, 164, 178, 174, 237, 238, 232, 167,
    227, 196, 199, 215, 219, 212, 198, 191, 182, 204, 181, 180, 184, 202, 195, 209, 190, 188, 189, 161, 168, 222,
    205, 230, 213, 242, 208, 207, 192, 229, 176, 200, 231, 214, 233, 235, 223, 175, 228, 248, 234, 203, 194, 173,
    216, 193, 171, 172, 183, 170, 162, 254, 163, 243, 210, 245, 241, 253, 236, 218, 224, 249, 166, 226, 239, 221,
    250, 247, 240, 177, 246, 251, 252, 225, 206, 201, 211, 220, 185, 187, 169, 186, 160, 29,  157, 138, 30,  31,
    32,  33,  34,  35,  145, 146, 36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  149, 49,  147,
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  139, 63,  140, 64,  65,  66,  148, 67,  68,
    69,  70,  154, 141, 71,  72,  142, 73,  74,  75,  76,  77,  153, 143, 150, 144, 78,  79,  158, 152, 80,  81,
    82,  83,  84,  85,  86,  87,  88,  89,  90,  156, 91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102,
    103, 104, 105, 106, 107, 108, 151, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123,
    124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137,
};

// A rough probability that a byte of text is b (the space about 1 in 6).
double ByteOdds(unsigned char b) { return std::exp2((static_cast<double>(kByteRank[b]) - 255.0) / 16.0 - 2.5); }

// The most often a single byte may occur in text to be a literal worth looking for.
constexpr double kRareByteOdds = 0.02;

// How rare a literal is: the bits of information its bytes carry.
double LiteralBits(const Literal& lit) {
  double bits = 0;
  for (char ch : lit.bytes) {
    auto c = static_cast<unsigned char>(ch);
    double p = ByteOdds(c);
    if (lit.fold && IsAsciiLetter(c)) p += ByteOdds(static_cast<unsigned char>(c ^ 0x20));
    bits += -std::log2(std::min(p, 1.0));
  }
  return bits;
}

// What is known of the strings a piece of the expression matches: exactly the strings in
// lits, or (when not exact) strings that each contain one of lits. Not exact with no lits
// means nothing is known.
struct Info {
  bool exact = false;
  std::vector<Literal> lits;

  static Info Any() { return {}; }
  static Info Empty() { return {true, {Literal{}}}; }
  bool any() const { return !exact && lits.empty(); }
};

void AddUnique(std::vector<Literal>& v, Literal l) {
  if (std::find(v.begin(), v.end(), l) == v.end()) v.push_back(std::move(l));
}

Literal Join(const Literal& a, const Literal& b) {
  Literal out;
  out.fold = a.fold || b.fold;
  out.bytes = a.bytes + b.bytes;
  if (out.fold) {
    for (char& c : out.bytes) c = LowerAscii(c);
  }
  return out;
}

// The requirement a piece gives when it is not joined to its neighbours: exact strings
// become strings that a match contains; an empty one among them says nothing.
Info Required(Info in) {
  if (!in.exact) return in;
  for (const auto& l : in.lits) {
    if (l.bytes.empty()) return Info::Any();
  }
  in.exact = false;
  // A longer literal that holds a shorter one adds nothing the shorter does not find.
  std::vector<Literal> kept;
  for (const auto& l : in.lits) {
    bool covered = false;
    for (const auto& s : in.lits) {
      if (&s == &l || s.bytes.size() >= l.bytes.size() || (l.fold && !s.fold)) continue;
      if (l.bytes.find(s.bytes) != std::string::npos) covered = true;
    }
    if (!covered) AddUnique(kept, l);
  }
  in.lits = std::move(kept);
  if (in.lits.size() > kMaxRequiredLiterals) return Info::Any();
  return in;
}

// How good a requirement is as a filter (higher is better): its weakest literal, less a
// little for each literal there is to look for.
double Score(const Info& in) {
  if (in.lits.empty()) return -1e9;
  double weakest = 1e9;
  for (const auto& l : in.lits) weakest = std::min(weakest, LiteralBits(l));
  return weakest - std::log2(static_cast<double>(in.lits.size()));
}

// The stronger of two requirements that both hold.
Info Stronger(Info a, Info b) {
  a = Required(std::move(a));
  b = Required(std::move(b));
  if (a.any()) return b;
  if (b.any()) return a;
  return Score(a) >= Score(b) ? a : b;
}

Info Alternate(const Info& a, const Info& b) {
  if (a.exact && b.exact && a.lits.size() + b.lits.size() <= kMaxExact) {
    Info out = a;
    for (const auto& l : b.lits) AddUnique(out.lits, l);
    return out;
  }
  Info ra = Required(a), rb = Required(b);
  if (ra.any() || rb.any()) return Info::Any();
  for (const auto& l : rb.lits) AddUnique(ra.lits, l);
  if (ra.lits.size() > kMaxRequiredLiterals) return Info::Any();
  return ra;
}

// Scripts without case: their letters fold to nothing else.
bool CaselessRune(std::uint32_t r) {
  return (r >= 0x1100 && r <= 0x11FF) || (r >= 0x3000 && r <= 0x30FF) || (r >= 0x3130 && r <= 0x318F) ||
         (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7A3);
}

// The walk over the expression's text. Any construct it is not sure of sets failed, and
// then the whole expression gives no literals.
class Walker {
 public:
  explicit Walker(std::string_view re) : re_(re) {}

  std::optional<Info> Run() {
    bool fold = false;
    Info info = Alternation(fold);
    if (failed_ || i_ != re_.size()) return std::nullopt;
    return info;
  }

 private:
  bool AtEnd() const { return i_ >= re_.size(); }
  char Peek(std::size_t ahead = 0) const { return i_ + ahead < re_.size() ? re_[i_ + ahead] : '\0'; }
  Info Fail() {
    failed_ = true;
    return Info::Any();
  }

  // fold belongs to the enclosing group: a flag group such as "(?i)" changes it up to the
  // group's end, across "|".
  Info Alternation(bool& fold) {
    Info out = Sequence(fold);
    while (!failed_ && Peek() == '|') {
      ++i_;
      out = Alternate(out, Sequence(fold));
    }
    return out;
  }

  // A run of exact pieces is joined into longer strings (while their number stays small);
  // a piece that is not exact, or a run that grows too many strings, ends the run, and
  // of the requirements met so far the strongest is kept.
  Info Sequence(bool& fold) {
    Info run = Info::Empty();
    Info best = Info::Any();
    bool exact = true;
    while (!failed_ && !AtEnd() && Peek() != '|' && Peek() != ')') {
      bool is_atom = true;
      Info atom = Atom(fold, is_atom);
      if (failed_) break;
      if (is_atom) atom = Quantified(std::move(atom));
      if (atom.exact && run.lits.size() * atom.lits.size() <= kMaxExact) {
        Info joined{true, {}};
        for (const auto& x : run.lits) {
          for (const auto& y : atom.lits) AddUnique(joined.lits, Join(x, y));
        }
        run = std::move(joined);
        continue;
      }
      exact = false;
      best = Stronger(std::move(best), std::move(run));
      if (atom.exact) {
        run = std::move(atom);
      } else {
        best = Stronger(std::move(best), std::move(atom));
        run = Info::Empty();
      }
    }
    if (exact) return run;
    return Stronger(std::move(best), std::move(run));
  }

  // Reads {n}, {n,} or {n,m} at i_ without consuming it; false when the brace is a
  // plain character.
  bool Repeat(std::size_t& len, int& min, int& max) const {
    std::size_t j = i_ + 1;
    auto number = [&](int& v) {
      std::size_t s = j;
      long long n = 0;
      while (j < re_.size() && IsDigit(re_[j])) {
        n = std::min(n * 10 + (re_[j] - '0'), 100000LL);
        ++j;
      }
      v = static_cast<int>(n);
      return j > s;
    };
    if (!number(min)) return false;
    max = min;
    if (j < re_.size() && re_[j] == ',') {
      ++j;
      if (!number(max)) max = -1;
    }
    if (j >= re_.size() || re_[j] != '}') return false;
    len = j + 1 - i_;
    return true;
  }

  Info Quantified(Info atom) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == '*') {
        ++i_;
        atom = Info::Any();
      } else if (c == '+') {
        ++i_;
        atom = Required(std::move(atom));
      } else if (c == '?') {
        ++i_;
        if (atom.exact && atom.lits.size() < kMaxExact) {
          AddUnique(atom.lits, Literal{});
        } else {
          atom = Info::Any();
        }
      } else if (c == '{') {
        std::size_t len = 0;
        int min = 0, max = 0;
        if (!Repeat(len, min, max)) break;
        i_ += len;
        if (min == 0) {
          atom = Info::Any();
        } else if (!(min == 1 && max == 1)) {
          atom = Required(std::move(atom));
        }
      } else {
        break;
      }
      if (Peek() == '?') ++i_;  // lazy: the same strings
    }
    return atom;
  }

  // One rune of the expression as a literal under the current case folding.
  Info Rune(std::string_view bytes, std::uint32_t rune, bool fold) {
    if (!fold) return {true, {Literal{std::string(bytes), false}}};
    if (rune < 0x80) {
      auto c = static_cast<unsigned char>(rune);
      if (!IsAsciiLetter(c)) return {true, {Literal{std::string(bytes), false}}};
      char lower = LowerAscii(static_cast<char>(c));
      Info out{true, {Literal{std::string(1, lower), true}}};
      if (lower == 'k') out.lits.push_back(Literal{"\xE2\x84\xAA", false});  // Kelvin sign
      if (lower == 's') out.lits.push_back(Literal{"\xC5\xBF", false});      // long s
      return out;
    }
    if (CaselessRune(rune)) return {true, {Literal{std::string(bytes), false}}};
    return Info::Any();
  }

  // A UTF-8 sequence at i_; nullopt (failed) when it is not well formed.
  bool ReadRune(std::string_view& bytes, std::uint32_t& rune) {
    auto c = static_cast<unsigned char>(re_[i_]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i_ + len > re_.size()) return false;
    rune = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(re_[i_ + k]);
      if ((b & 0xC0) != 0x80) return false;
      rune = (rune << 6) | (b & 0x3F);
    }
    bytes = re_.substr(i_, len);
    i_ += len;
    return true;
  }

  // Skips "{...}" or one character after \p, \P and \x-style escapes.
  bool SkipBracedOrOne() {
    if (Peek() == '{') {
      std::size_t close = re_.find('}', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    if (AtEnd()) return false;
    std::string_view bytes;
    std::uint32_t rune = 0;
    return ReadRune(bytes, rune);
  }

  // A control character written as an escape (\n, \t, ...), or 0.
  static char ControlEscape(char e) {
    switch (e) {
      case 'a': return '\a';
      case 'f': return '\f';
      case 't': return '\t';
      case 'n': return '\n';
      case 'r': return '\r';
      case 'v': return '\v';
      default: return 0;
    }
  }

  Info Atom(bool& fold, bool& is_atom) {
    char c = Peek();
    if (c == '(') return Group(fold, is_atom);
    if (c == '[') return Class(fold);
    if (c == '.') {
      ++i_;
      return Info::Any();
    }
    if (c == '^' || c == '$') {
      ++i_;
      return Info::Empty();
    }
    if (c == '*' || c == '+' || c == '?') return Fail();
    if (c == '{') {
      std::size_t len = 0;
      int min = 0, max = 0;
      if (Repeat(len, min, max)) return Fail();
    }
    if (c == '\\') {
      ++i_;
      if (AtEnd()) return Fail();
      char e = re_[i_++];
      if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') return Info::Any();
      if (e == 'b' || e == 'B' || e == 'A' || e == 'z') return Info::Empty();
      if (e == 'p' || e == 'P') return SkipBracedOrOne() ? Info::Any() : Fail();
      if (e == 'x') {
        if (Peek() == '{') return SkipBracedOrOne() ? Info::Any() : Fail();
        if (i_ + 2 > re_.size()) return Fail();
        i_ += 2;
        return Info::Any();
      }
      if (char ctl = ControlEscape(e)) return {true, {Literal{std::string(1, ctl), false}}};
      auto u = static_cast<unsigned char>(e);
      if (u < 0x80 && !IsAsciiLetter(u) && !IsDigit(e) && u > 0x20) return {true, {Literal{std::string(1, e), false}}};
      return Fail();  // \Q...\E, \C, octal digits, anything unknown
    }
    std::string_view bytes;
    std::uint32_t rune = 0;
    if (!ReadRune(bytes, rune)) return Fail();
    return Rune(bytes, rune, fold);
  }

  // "(", "(?:", "(?P<name>", "(?<name>", "(?flags:" and the flag group "(?flags)".
  Info Group(bool& fold, bool& is_atom) {
    ++i_;
    bool inner_fold = fold;
    if (Peek() == '?') {
      ++i_;
      if (Peek() == 'P' || Peek() == '<') {
        if (Peek() == 'P') ++i_;
        if (Peek() != '<') return Fail();
        std::size_t close = re_.find('>', i_);
        if (close == std::string_view::npos) return Fail();
        i_ = close + 1;
      } else {
        bool negate = false;
        bool seen_flag = false;
        while (true) {
          if (AtEnd()) return Fail();
          char f = re_[i_++];
          if (f == ')') {
            if (!seen_flag) return Fail();
            // A flag group: it changes the flags of the rest of the enclosing group.
            fold = inner_fold;
            is_atom = false;
            return Info::Empty();
          }
          if (f == ':') break;
          if (f == '-') {
            if (negate) return Fail();
            negate = true;
          } else if (f == 'i') {
            inner_fold = !negate;
            seen_flag = true;
          } else if (f == 'm' || f == 's' || f == 'U') {
            seen_flag = true;
          } else {
            return Fail();
          }
        }
      }
    }
    Info inner = Alternation(inner_fold);
    if (failed_) return inner;
    if (Peek() != ')') return Fail();
    ++i_;
    return inner;
  }

  // One character of a class: sets lo to its byte when it is a plain ASCII character,
  // otherwise clears simple. False on anything unknown.
  bool ClassChar(int& lo, bool& simple) {
    lo = -1;
    char c = Peek();
    if (c == '\\') {
      ++i_;
      if (AtEnd()) return false;
      char e = re_[i_++];
      if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
        simple = false;
        return true;
      }
      if (e == 'p' || e == 'P') {
        simple = false;
        return SkipBracedOrOne();
      }
      if (e == 'x') {
        simple = false;
        if (Peek() == '{') return SkipBracedOrOne();
        if (i_ + 2 > re_.size()) return false;
        i_ += 2;
        return true;
      }
      if (char ctl = ControlEscape(e)) {
        lo = static_cast<unsigned char>(ctl);
        return true;
      }
      auto u = static_cast<unsigned char>(e);
      if (u < 0x80 && !IsAsciiLetter(u) && !IsDigit(e) && u > 0x20) {
        lo = u;
        return true;
      }
      return false;
    }
    std::string_view bytes;
    std::uint32_t rune = 0;
    if (!ReadRune(bytes, rune)) return false;
    if (rune < 0x80) {
      lo = static_cast<int>(rune);
    } else {
      simple = false;
    }
    return true;
  }

  Info Class(bool fold) {
    ++i_;
    bool simple = true;
    if (Peek() == '^') {
      ++i_;
      simple = false;
    }
    std::vector<unsigned char> members;
    bool first = true;
    while (true) {
      if (AtEnd()) return Fail();
      char c = Peek();
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '[' && Peek(1) == ':') {
        std::size_t close = re_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          i_ = close + 2;
          simple = false;
          continue;
        }
      }
      int lo = -1;
      if (!ClassChar(lo, simple)) return Fail();
      int hi = lo;
      if (Peek() == '-' && Peek(1) != ']' && Peek(1) != '\0') {
        ++i_;
        if (!ClassChar(hi, simple)) return Fail();
        if (lo < 0 || hi < 0) simple = false;
      }
      if (lo >= 0 && hi >= lo && hi - lo < 8) {
        for (int b = lo; b <= hi; ++b) members.push_back(static_cast<unsigned char>(b));
      } else {
        simple = false;
      }
    }
    if (!simple) return Info::Any();
    Info out{true, {}};
    for (unsigned char b : members) {
      std::string s(1, static_cast<char>(b));
      Info one = Rune(s, b, fold);
      if (!one.exact) return Info::Any();
      for (auto& l : one.lits) AddUnique(out.lits, std::move(l));
    }
    if (out.lits.empty() || out.lits.size() > 4) return Info::Any();
    return out;
  }

  std::string_view re_;
  std::size_t i_ = 0;
  bool failed_ = false;
};

// --- The block search ----------------------------------------------------------------------

using Kernel = std::size_t (*)(const MultiLiteralScanner&, const char*, std::size_t, std::size_t);

std::size_t ScanScalar(const MultiLiteralScanner& s, const char* base, std::size_t n, std::size_t from) {
  if (s.probes().empty()) {
    for (std::size_t p = from; p < n; ++p) {
      if (s.MatchesAt(base + p, n - p)) return p;
    }
    return std::string_view::npos;
  }
  const auto& probe = s.probes().front();
  for (std::size_t p = from; p < n; ++p) {
    if (p + probe.offset < n) {
      auto b = static_cast<unsigned char>(base[p + probe.offset]);
      bool hit = std::find(probe.exact.begin(), probe.exact.end(), b) != probe.exact.end() ||
                 std::find(probe.folded.begin(), probe.folded.end(), static_cast<unsigned char>(b | 0x20)) !=
                     probe.folded.end();
      if (!hit) continue;
    }
    if (s.MatchesAt(base + p, n - p)) return p;
  }
  return std::string_view::npos;
}

#ifdef TVR_SCAN_X86

// The probes' offsets and counts, shared by the kernels; the bytes themselves are
// broadcast into vectors by each kernel once per call.
struct ProbeShape {
  std::size_t offset[3] = {0, 0, 0};
  std::size_t n_exact[3] = {0, 0, 0};
  std::size_t n_folded[3] = {0, 0, 0};
  const unsigned char* lanes[3] = {nullptr, nullptr, nullptr};
  std::size_t count = 0;
  std::size_t reach = 0;  // the largest offset

  explicit ProbeShape(const MultiLiteralScanner& s) {
    const auto& probes = s.probes();
    count = probes.size();
    for (std::size_t k = 0; k < count; ++k) {
      offset[k] = probes[k].offset;
      lanes[k] = s.lanes() + probes[k].lane * MultiLiteralScanner::kLane;
      reach = std::max(reach, offset[k]);
      n_exact[k] = probes[k].exact.size();
      n_folded[k] = probes[k].folded.size();
    }
  }
};

std::size_t ScanSse2(const MultiLiteralScanner& s, const char* base, std::size_t n, std::size_t from) {
  const ProbeShape v(s);
  constexpr std::size_t kStep = 16;
  const __m128i case_bit = _mm_set1_epi8(0x20);
  std::size_t p = from;
  for (; p + v.reach + kStep <= n; p += kStep) {
    unsigned bits = 0xFFFFu;
    for (std::size_t k = 0; k < v.count && bits != 0; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p + v.offset[k]));
      const unsigned char* lane = v.lanes[k];
      __m128i acc = _mm_setzero_si128();
      for (std::size_t t = 0; t < v.n_exact[k]; ++t, lane += MultiLiteralScanner::kLane) {
        acc = _mm_or_si128(acc, _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane))));
      }
      if (v.n_folded[k] != 0) {
        const __m128i xl = _mm_or_si128(x, case_bit);
        for (std::size_t t = 0; t < v.n_folded[k]; ++t, lane += MultiLiteralScanner::kLane) {
          acc = _mm_or_si128(acc, _mm_cmpeq_epi8(xl, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane))));
        }
      }
      bits &= static_cast<unsigned>(_mm_movemask_epi8(acc));
    }
    while (bits != 0) {
      std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(bits));
      if (s.MatchesAt(base + at, n - at)) return at;
      bits &= bits - 1;
    }
  }
  return ScanScalar(s, base, n, p);
}

// Its vectors stay in registers or are loaded from the scanner's lanes: nothing 32-byte
// aligned lives on the stack (which Windows builds cannot align).
__attribute__((target("avx2"))) std::size_t ScanAvx2(const MultiLiteralScanner& s, const char* base, std::size_t n, std::size_t from) {
  const ProbeShape v(s);
  constexpr std::size_t kStep = 32;
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  std::size_t p = from;
  for (; p + v.reach + kStep <= n; p += kStep) {
    unsigned bits = 0xFFFFFFFFu;
    for (std::size_t k = 0; k < v.count && bits != 0; ++k) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + p + v.offset[k]));
      const unsigned char* lane = v.lanes[k];
      __m256i acc = _mm256_setzero_si256();
      for (std::size_t t = 0; t < v.n_exact[k]; ++t, lane += MultiLiteralScanner::kLane) {
        acc = _mm256_or_si256(acc, _mm256_cmpeq_epi8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane))));
      }
      if (v.n_folded[k] != 0) {
        const __m256i xl = _mm256_or_si256(x, case_bit);
        for (std::size_t t = 0; t < v.n_folded[k]; ++t, lane += MultiLiteralScanner::kLane) {
          acc = _mm256_or_si256(acc, _mm256_cmpeq_epi8(xl, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane))));
        }
      }
      bits &= static_cast<unsigned>(_mm256_movemask_epi8(acc));
    }
    while (bits != 0) {
      std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(bits));
      if (s.MatchesAt(base + at, n - at)) return at;
      bits &= bits - 1;
    }
  }
  return ScanSse2(s, base, n, p);
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) std::size_t CountNewlinesAvx2(const char* p, std::size_t n) {
  std::size_t count = 0, i = 0;
  const __m256i nl = _mm256_set1_epi8('\n');
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    count += static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, nl)))));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

std::size_t CountNewlinesSse2(const char* p, std::size_t n) {
  std::size_t count = 0, i = 0;
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    count += static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, nl)))));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

#endif  // TVR_SCAN_X86

std::size_t CountNewlinesScalar(const char* p, std::size_t n) {
  std::size_t count = 0;
  const char* end = p + n;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++count;
    p = static_cast<const char*>(nl) + 1;
  }
  return count;
}

// The kernels this processor runs, chosen once.
struct Dispatch {
  Kernel scan = ScanScalar;
  std::size_t (*count)(const char*, std::size_t) = CountNewlinesScalar;
  const char* level = "scalar";
  Dispatch() {
#ifdef TVR_SCAN_X86
    if (HasAvx2()) {
      scan = ScanAvx2;
      count = CountNewlinesAvx2;
      level = "avx2";
    } else {
      scan = ScanSse2;
      count = CountNewlinesSse2;
      level = "sse2";
    }
#endif
  }
};

const Dispatch& Kernels() {
  static const Dispatch d;
  return d;
}

}  // namespace

std::vector<Literal> RequiredLiterals(std::string_view expr) {
  auto info = Walker(expr).Run();
  if (!info) return {};
  Info req = Required(std::move(*info));
  if (req.any()) return {};
  // A single byte is worth looking for only when it is rare (a "-" or a "(", not a letter
  // or a space): lines holding a common one are most lines.
  for (const auto& l : req.lits) {
    if (l.bytes.size() >= 2) continue;
    auto b = static_cast<unsigned char>(l.bytes[0]);
    double odds = ByteOdds(b) + (l.fold && IsAsciiLetter(b) ? ByteOdds(static_cast<unsigned char>(b ^ 0x20)) : 0);
    if (odds > kRareByteOdds) return {};
  }
  return req.lits;
}

MultiLiteralScanner::MultiLiteralScanner(std::vector<Literal> literals) : literals_(std::move(literals)) {
  std::size_t common = literals_.empty() ? 0 : literals_.front().bytes.size();
  for (const auto& l : literals_) common = std::min(common, l.bytes.size());
  if (common == 0) return;
  // Each offset below the common length, with the bytes the literals have there and the
  // chance that a byte of text passes.
  struct Candidate {
    Probe probe;
    double odds = 0;
  };
  std::vector<Candidate> candidates;
  for (std::size_t off = 0; off < common; ++off) {
    Candidate c;
    c.probe.offset = off;
    for (const auto& l : literals_) {
      auto b = static_cast<unsigned char>(l.bytes[off]);
      if (l.fold && IsAsciiLetter(b)) {
        if (std::find(c.probe.folded.begin(), c.probe.folded.end(), b) == c.probe.folded.end()) {
          c.probe.folded.push_back(b);
        }
      } else if (std::find(c.probe.exact.begin(), c.probe.exact.end(), b) == c.probe.exact.end()) {
        c.probe.exact.push_back(b);
      }
    }
    for (unsigned char b : c.probe.exact) c.odds += ByteOdds(b);
    for (unsigned char b : c.probe.folded) c.odds += ByteOdds(b) + ByteOdds(static_cast<unsigned char>(b ^ 0x20));
    candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.odds < b.odds; });
  // The rarest offsets, each with few enough bytes to compare; a third one only for sets
  // of literals whose first two checks still pass often.
  for (const auto& c : candidates) {
    if (probes_.size() == 3 || (probes_.size() == 2 && c.odds > 0.5)) break;
    if (c.probe.exact.size() > kMaxRequiredLiterals || c.probe.folded.size() > kMaxRequiredLiterals) continue;
    probes_.push_back(c.probe);
  }
  // Each byte a probe compares, repeated across a lane: exact bytes first, then folded.
  for (auto& probe : probes_) {
    probe.lane = lanes_.size() / kLane;
    for (const auto* bytes : {&probe.exact, &probe.folded}) {
      for (unsigned char b : *bytes) lanes_.insert(lanes_.end(), kLane, b);
    }
  }
}

bool MultiLiteralScanner::MatchesAt(const char* text, std::size_t avail) const {
  for (const auto& l : literals_) {
    const std::size_t m = l.bytes.size();
    if (m > avail) continue;
    const char* want = l.bytes.data();
    std::size_t j = 0;
    if (l.fold) {
      for (; j < m; ++j) {
        char c = text[j];
        if (IsAsciiLetter(static_cast<unsigned char>(c))) c = static_cast<char>(c | 0x20);
        if (c != want[j]) break;
      }
    } else {
      j = std::memcmp(text, want, m) == 0 ? m : 0;
    }
    if (j == m) return true;
  }
  return false;
}

std::size_t MultiLiteralScanner::Find(std::string_view text, std::size_t from) const {
  if (literals_.empty() || from >= text.size()) return std::string_view::npos;
  if (probes_.empty()) return ScanScalar(*this, text.data(), text.size(), from);
  return Kernels().scan(*this, text.data(), text.size(), from);
}

std::size_t MultiLiteralScanner::FindWith(const char* level, std::string_view text, std::size_t from) const {
  if (literals_.empty() || from >= text.size()) return std::string_view::npos;
  const std::string_view want = level;
  const std::string_view have = Kernels().level;
  Kernel k = Kernels().scan;
  if (want == "scalar" || probes_.empty()) k = ScanScalar;
#ifdef TVR_SCAN_X86
  if (want == "sse2" && have != "scalar") k = ScanSse2;
#endif
  return k(*this, text.data(), text.size(), from);
}

std::string DescribeLiterals(const std::vector<Literal>& literals) {
  std::string out;
  for (const auto& l : literals) {
    if (!out.empty()) out += " | ";
    out += '"';
    for (char ch : l.bytes) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
        static const char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += ch;
      }
    }
    out += '"';
    if (l.fold) out += "/i";
  }
  return out;
}

std::size_t CountNewlines(const char* p, std::size_t n) { return Kernels().count(p, n); }

const char* LiteralScanLevel() { return Kernels().level; }

}  // namespace tavrune::tools

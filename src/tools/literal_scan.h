// The literals a regular expression's matches must contain, and a vectorised search for
// several literals at once, so that Grep runs the regex only on lines that hold one.
//
// RequiredLiterals walks the expression's syntax tree and keeps, for each piece, either
// the exact set of strings it matches (while that set stays small) or a set of strings
// one of which every match of it contains. Sequences combine the two (the stronger side
// wins when they cannot be joined), alternations unite them, optional and repeated
// pieces weaken them. Case-insensitive pieces give literals compared with ASCII letters
// in either case; "k" and "s" also stand for the Kelvin sign and the long s, which fold to
// them. Constructs the walk does not know give no literals at all, so the search falls
// back to the regex alone: the set is only ever a filter that a match cannot miss.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::tools {

struct Literal {
  std::string bytes;  // ASCII letters in lower case when fold is set
  bool fold = false;  // ASCII letters match in either case
  bool operator==(const Literal&) const = default;
};

// Literals one of which every match of expr contains; empty when the expression has none
// of two bytes or more (or is beyond what the walk understands). At most
// kMaxRequiredLiterals of them.
inline constexpr std::size_t kMaxRequiredLiterals = 16;
std::vector<Literal> RequiredLiterals(std::string_view expr);

// Finds the first place where any of a few literals starts. Each block of text is checked
// at up to three offsets of the literals' common length (the ones whose bytes are rarest
// in source code and text) with SSE2, or AVX2 when the processor has it; the places that
// pass are compared in full.
class MultiLiteralScanner {
 public:
  explicit MultiLiteralScanner(std::vector<Literal> literals);
  // The first position at or after from where a literal starts, or npos.
  std::size_t Find(std::string_view text, std::size_t from) const;
  // The same with a named kernel ("avx2", "sse2", "scalar"); one the processor lacks runs
  // as the chosen one. For comparing the kernels with each other.
  std::size_t FindWith(const char* level, std::string_view text, std::size_t from) const;
  const std::vector<Literal>& literals() const { return literals_; }

  // The offsets and bytes of the block filter; public for the scanner's own kernels.
  struct Probe {
    std::size_t offset = 0;
    std::vector<unsigned char> exact;   // bytes compared as they are
    std::vector<unsigned char> folded;  // lower-case letters compared with bit 0x20 set
    std::size_t lane = 0;               // where its bytes start in lanes(), in lanes
  };
  static constexpr std::size_t kLane = 32;
  // Each probe byte repeated kLane times, ready to load as a vector.
  const unsigned char* lanes() const { return lanes_.data(); }
  const std::vector<Probe>& probes() const { return probes_; }
  bool MatchesAt(const char* text, std::size_t avail) const;

 private:
  std::vector<Literal> literals_;
  std::vector<Probe> probes_;
  std::vector<unsigned char> lanes_;
};

// The number of "\n" bytes in [p, p + n).
std::size_t CountNewlines(const char* p, std::size_t n);

// Which block search this processor runs: "avx2", "sse2" or "scalar".
const char* LiteralScanLevel();
// Shows a literal set for messages and tests: "name"/i | "\xE2\x84\xAA".
std::string DescribeLiterals(const std::vector<Literal>& literals);

}  // namespace tavrune::tools

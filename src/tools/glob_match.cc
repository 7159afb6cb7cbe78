/*
 * Matches shell-style patterns against names and paths, and expands them against the file system.
 * MatchPattern splits a pattern with ScanChunk into chunks, each a run of stars plus literal, ?
 * and class text up to the next star, and matches each with MatchChunk. A starred chunk that fails
 * in place is retried at later offsets that do not cross the separator. Glob splits a pattern into
 * folder and file parts, globs a folder part that has metacharacters, and lists each folder
 * through GlobDir. MatchPathPattern matches slash-separated elements where "**" spans any number
 * of them; ExpandBraces and CleanPath rewrite pattern and path text.
 */
#include "tools/glob_match.h"

#include <algorithm>
#include <utf8proc.h>

#include "tools/fsys.h"

namespace tavrune::tools {

namespace {

constexpr char kSep = fsys::kSeparator;
#ifdef _WIN32
// On Windows a backslash is an ordinary pattern character, not an escape.
constexpr bool kBackslashEscapes = false;
#else
constexpr bool kBackslashEscapes = true;
#endif

constexpr char32_t kRuneError = 0xFFFD;

// One character of s: its code point and byte length (an invalid byte is U+FFFD of length 1).
char32_t DecodeRune(std::string_view s, std::size_t* n) {
  if (s.empty()) {
    *n = 0;
    return kRuneError;
  }
  utf8proc_int32_t cp = 0;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // An invalid or truncated sequence consumes one byte, so scanning always moves forward.
  if (len <= 0) {
    *n = 1;
    return kRuneError;
  }
  *n = static_cast<std::size_t>(len);
  return static_cast<char32_t>(cp);
}

// star: the chunk was preceded by one or more stars; chunk: the text to match; rest: the pattern
// after the chunk.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off a run of stars and the pattern text up to the next star outside a class.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\' && kBackslashEscapes) {
      // An escaped character is stepped over so that an escaped star or bracket neither ends the
      // chunk nor changes the class state.
      if (i + 1 < pattern.size()) ++i;  // a trailing backslash is reported by MatchChunk
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One possibly escaped character of a class; false for a malformed one.
bool GetEsc(std::string_view& chunk, char32_t* r) {
  // An unescaped dash or closing bracket cannot be a range bound; to appear in a class it must be
  // escaped.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\' && kBackslashEscapes) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  std::size_t n = 0;
  *r = DecodeRune(chunk, &n);
  // A real U+FFFD in the text decodes with length 3 and is accepted; only an invalid byte is
  // refused.
  if (*r == kRuneError && n == 1) return false;
  chunk.remove_prefix(n);
  // False when the class runs to the end of the chunk with no closing bracket.
  return !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches chunk at the start of s; on a match, rest is what s has left. After a failed
// match the chunk is still parsed to the end, so that a malformed chunk is always found.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of name only marks the failure; parsing goes on so that a malformed tail is
    // still reported as kBad.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          std::size_t n = 0;
          r = DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // A bracket right after [ or [^ is not a close, so a class needs at least one range:
          // "[]" is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!GetEsc(chunk, &lo)) return ChunkResult::kBad;
          char32_t hi = lo;
          // chunk[0] can be read here because GetEsc returns true only with text left.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, &hi)) return ChunkResult::kBad;
          }
          // [a-c] against 'b' sets lo 'a' and hi 'c' and matches; with [^a-c] match equals
          // negated, so it fails.
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // ? matches any one character except the separator; s is non-empty here because an empty
          // s already set failed.
          if (s[0] == kSep) failed = true;
          std::size_t n = 0;
          DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        if (kBackslashEscapes) {
          chunk.remove_prefix(1);
          if (chunk.empty()) return ChunkResult::kBad;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals compare byte by byte, so a multi-byte character matches one byte per loop.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

bool HasMeta(std::string_view path) {
  return path.find_first_of(kBackslashEscapes ? "*?[\\" : "*?[") != std::string_view::npos;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += kSep;
  joined += name;
  return CleanPath(joined);
}

// Appends the entries of dir that match pattern, sorted by name.
core::Status GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  auto type = fsys::StatType(dir);
  // A missing or non-folder dir yields no matches and no error; so does one that cannot be listed.
  if (!type || *type != fsys::EntryType::kDir) return core::Ok();
  std::vector<fsys::DirEntry> entries;
  if (!fsys::ListDir(dir, entries)) return core::Ok();
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  // Names are sorted so each folder's matches come out in byte order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto m = MatchPattern(pattern, name);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(JoinPath(dir, name));
  }
  return core::Ok();
}

bool MatchElements(const std::vector<std::string_view>& pat, std::size_t pi,
                   const std::vector<std::string_view>& path, std::size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // Collapse runs of "**" and try every split of the remaining path.
      while (pi < pat.size() && pat[pi] == "**") ++pi;
      // A trailing "**" matches whatever remains, including nothing.
      if (pi == pat.size()) return true;
      for (std::size_t k = si; k < path.size(); ++k) {
        if (MatchElements(pat, pi, path, k)) return true;
      }
      return false;
    }
    if (si >= path.size()) return false;
    auto m = MatchPattern(pat[pi], path[si]);
    // A malformed element pattern counts as a non-match, not an error.
    if (!m.ok() || !*m) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

std::vector<std::string_view> SplitElements(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    // Empty elements are dropped, so "a//b/" splits into "a" and "b"; only '/' separates here,
    // whatever kSep is.
    if (slash > start) out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

core::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  // Made only when needed: a walk calls this for every file it meets.
  auto bad = [] { return core::Error(kBadPattern, core::ErrorKind::kInvalidArgument); };
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    // ScanChunk consumed every star, so stars with nothing after them end the pattern.
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a separator.
      return name.find(kSep) == std::string_view::npos;
    }
    std::string_view t;
    ChunkResult r = MatchChunk(c.chunk, name, &t);
    // The last chunk must use up the name; otherwise a star may still find a match.
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::kBad) return bad();
    bool found = false;
    if (c.star) {
      // Each retry starts one byte later and stops at a separator, so a star never spans one.
      for (std::size_t i = 0; i < name.size() && name[i] != kSep; ++i) {
        ChunkResult r2 = MatchChunk(c.chunk, name.substr(i + 1), &t);
        if (r2 == ChunkResult::kMatch) {
          // For the last chunk, a match that leaves text is passed over and a later offset tried.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
        if (r2 == ChunkResult::kBad) return bad();
      }
    }
    if (found) continue;
    // No match: still make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      std::string_view ignored;
      if (MatchChunk(rest.chunk, "", &ignored) == ChunkResult::kBad) return bad();
    }
    return false;
  }
  // With the pattern used up, the match holds only if the name is used up too.
  return name.empty();
}

core::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // Matching against an empty name only checks that the pattern is well formed; its boolean is not
  // used.
  auto valid = MatchPattern(pattern, "");
  if (!valid.ok()) return valid.error();
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    // Without metacharacters the pattern is returned only if that path exists; lstat is used, so a
    // link whose target is gone still counts.
    if (fsys::LstatType(pattern)) out.push_back(pattern);
    return out;
  }
  std::size_t cut = pattern.find_last_of(kSep);
  std::string dir = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  std::string file = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  // The folder part without its trailing separator ("." when empty).
  if (dir.empty()) {
    dir = ".";
  } else if (dir.size() > 1) {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    core::Status s = GlobDir(dir, file, out);
    if (!s.ok()) return s.error();
    return out;
  }
  // Stops the recursion when the folder part would be the same pattern again.
  if (dir == pattern) return core::Error(kBadPattern, core::ErrorKind::kInvalidArgument);
  // The folder part is globbed first, and each folder found is then searched for the file part, so
  // results are sorted within each folder.
  auto dirs = Glob(dir);
  if (!dirs.ok()) return dirs.error();
  for (const auto& d : *dirs) {
    core::Status s = GlobDir(d, file, out);
    if (!s.ok()) return s.error();
  }
  return out;
}

bool MatchPathPattern(std::string_view pattern, std::string_view path) {
  return MatchElements(SplitElements(pattern), 0, SplitElements(path), 0);
}

std::vector<std::string> ExpandBraces(std::string_view pattern) {
  constexpr std::size_t kMaxPatterns = 256;
  // The first brace group with a top-level comma.
  for (std::size_t open = 0; open < pattern.size(); ++open) {
    if (pattern[open] == '\\' && kBackslashEscapes) {
      ++open;
      continue;
    }
    if (pattern[open] != '{') continue;
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '\\' && kBackslashEscapes) {
        ++i;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) {
          close = i;
          break;
        }
      } else if (c == ',' && depth == 1) {
        commas.push_back(i);
      }
    }
    // An unclosed brace ends the search and the pattern comes back unchanged.
    if (close == std::string_view::npos) break;
    // A group without a top-level comma stays literal, and the search resumes at the next
    // character, which may be an inner brace.
    if (commas.empty()) continue;
    std::vector<std::string> out;
    std::string_view prefix = pattern.substr(0, open);
    std::string_view suffix = pattern.substr(close + 1);
    std::size_t from = open + 1;
    // The closing brace is added as the last cut so the final alternative is taken too.
    commas.push_back(close);
    for (std::size_t end : commas) {
      std::string one(prefix);
      one += pattern.substr(from, end - from);
      one += suffix;
      // Each alternative is expanded again, which handles later and nested groups: "x{a,{b,c}}y"
      // gives "xay", "xby" and "xcy".
      for (auto& expanded : ExpandBraces(one)) {
        // Expansion stops at 256 patterns and returns the ones gathered so far.
        if (out.size() >= kMaxPatterns) return out;
        out.push_back(std::move(expanded));
      }
      from = end + 1;
    }
    return out;
  }
  return {std::string(pattern)};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == kSep;
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // dotdot is the length of out that ".." may not remove: the root, or the leading ".." elements
  // of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out += kSep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == kSep) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == kSep)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == kSep)) {
      r += 2;
      // Pops the last element, so "a/b/../c" goes "a/b", then "a", then "a/c".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != kSep) out.pop_back();
        if (out.size() > dotdot && out.back() == kSep) out.pop_back();
        if (rooted && out.empty()) out += kSep;
      } else if (!rooted) {
        if (!out.empty()) out += kSep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element except the first after the root or the start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSep;
      for (; r < n && path[r] != kSep; ++r) out += path[r];
    }
  }
  // A path that cancels out completely, such as "a/..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace tavrune::tools

/*
 * Validates session files and reads their meta without building the whole document, finding text
 * in message contents along the way. ScanSessionFile first checks UTF-8 and nesting depth, then
 * runs a Scanner over the bytes. The Scanner walks the top-level object: it hands the meta
 * object's slice to the JSON parser and MetaFromJson, and passes over other values with SkipValue.
 * It walks the messages list itself, so each message's content string can go to a ContentMatcher.
 * The matcher decodes escapes and lower-cases the raw string body into its own buffer, then
 * searches it for the needle starting from its rarest byte; the scanner records a hit through
 * set_matched. EncodeSessionFile and DecodeSessionFile are the full-document path used for saving
 * and loading.
 */
#include "memory/session_scan.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/json_depth.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "core/utf8_simd.h"
#include "memory/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrune::memory {
namespace {

using u8 = unsigned char;

// Reads an optional timestamp field: absent or null leaves out as it was and counts as success,
// while a non-string, or a string config::Timestamp::Parse rejects, makes the whole meta invalid.
bool TimestampField(const core::Json& meta, const char* key, config::Timestamp& out) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto ts = config::Timestamp::Parse(it->get_ref<const std::string&>());
  if (!ts) return false;
  out = *ts;
  return true;
}

// Same rule as the timestamp fields: absent or null keeps out unchanged, and any non-string value
// fails.
bool StringField(const core::Json& meta, const char* key, std::string& out) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Signed integers are taken as they are and unsigned ones only up to INT64_MAX, so
// 9223372036854775808 (2^63) is refused rather than wrapping to a negative count; floats such as
// 40.0 and every other type fail.
bool IntField(const core::Json& meta, const char* key, std::int64_t& out) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;
}

// Value of one hex digit in either case, -1 for any other byte.
int HexValue(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller made sure there are four bytes).
int Hex4(const u8* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(p[i]);
    if (h < 0) return -1;
    // Builds the value four bits at a time, so "00e9" yields 0xE9 (233); any non-hex byte gives
    // -1, which StringBody treats as a malformed escape.
    v = v << 4 | h;
  }
  return v;
}

// Encodes a code point as one to four UTF-8 bytes; e.g. U+00E9 takes the two-byte branch:
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. The escapes that reach it have been checked
// by StringBody.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the escape at p (just after the backslash) of a string already checked; returns
// the bytes it took, appends the character.
std::size_t DecodeEscape(const u8* p, std::string& out) {
  switch (*p) {
    case 'b': out.push_back('\b'); return 1;
    case 'f': out.push_back('\f'); return 1;
    case 'n': out.push_back('\n'); return 1;
    case 'r': out.push_back('\r'); return 1;
    case 't': out.push_back('\t'); return 1;
    case 'u': {
      char32_t cp = static_cast<char32_t>(Hex4(p + 1));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t lo = static_cast<char32_t>(Hex4(p + 7));
        AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        return 11;
      }
      AppendUTF8(out, cp);
      return 5;
    }
    // The default covers '"', '\\' and '/', whose decoded character is the escape letter itself.
    default: out.push_back(static_cast<char>(*p)); return 1;
  }
}

// The decoded text of a checked JSON string body.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto* p = reinterpret_cast<const u8*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    // memchr jumps over plain runs, so a body without escapes is copied in one append.
    const u8* bs = static_cast<const u8*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (bs == nullptr) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
      break;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(bs - p));
    // p moves past the backslash and the escape's length as DecodeEscape reports it: 1, 5 or 11.
    p = bs + 1 + DecodeEscape(bs + 1, out);
  }
  return out;
}

// The validating scanner. Works on a text already known to be well-formed UTF-8, so
// strings only need their quotes, escapes and control characters checked.
class Scanner {
 public:
  // The scanner keeps a cursor p_ over the text; each helper advances it only over what it
  // accepted, and any false return fails the scan, so Run gives nothing.
  Scanner(std::string_view text, ContentMatcher* matcher)
      : p_(reinterpret_cast<const u8*>(text.data())), end_(p_ + text.size()), matcher_(matcher) {}

  // Walks the top-level object key by key. A later "meta" replaces an earlier one, and a null meta
  // resets it to an empty SessionMeta. skip_contents is only asked when "meta" came before
  // "messages"; otherwise the texts are looked at.
  std::optional<SessionMeta> Run() {
    SkipWs();
    if (!Eat('{')) return std::nullopt;
    SessionMeta meta;
    bool has_meta = false;
    SkipWs();
    if (!Eat('}')) {
      for (;;) {
        SkipWs();
        std::string_view key_raw;
        bool key_escape = false;
        if (!StringBody(key_raw, key_escape)) return std::nullopt;
        std::string key = key_escape ? Unescape(key_raw) : std::string(key_raw);
        SkipWs();
        if (!Eat(':')) return std::nullopt;
        SkipWs();
        if (key == "meta") {
          if (Peek() == 'n') {
            if (!Literal("null")) return std::nullopt;
            meta = SessionMeta{};
          } else {
            if (Peek() != '{') return std::nullopt;
            // The meta object is first checked and measured by SkipValue, then only that slice
            // goes to the full JSON parser, which keeps the message texts out of it.
            const u8* start = p_;
            if (!SkipValue()) return std::nullopt;
            auto json = core::ParseJson(std::string_view(reinterpret_cast<const char*>(start),
                                                         static_cast<std::size_t>(p_ - start)));
            if (!json) return std::nullopt;
            auto m = MetaFromJson(*json);
            if (!m) return std::nullopt;
            meta = std::move(*m);
          }
          has_meta = true;
        } else if (key == "messages") {
          if (Peek() == 'n') {
            if (!Literal("null")) return std::nullopt;
            if (matcher_ != nullptr) matcher_->reset();
          } else {
            bool look = matcher_ != nullptr;
            if (look && has_meta && matcher_->skip_contents && matcher_->skip_contents(meta)) look = false;
            // Resetting before each "messages" value makes the last such key decide the match, and
            // a null list leaves no match.
            if (matcher_ != nullptr) matcher_->reset();
            if (!Messages(look)) return std::nullopt;
          }
        } else if (!SkipValue()) {
          return std::nullopt;
        }
        SkipWs();
        // Anything other than ',' or '}' after a member, including the end of text, ends the scan
        // with nothing.
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return std::nullopt;
      }
    }
    SkipWs();
    // Any byte other than whitespace after the closing brace makes the file invalid.
    if (p_ != end_) return std::nullopt;
    return meta;
  }

 private:
  // Returns 0 at the end of text, a byte no branch accepts, so callers need no separate end check.
  u8 Peek() const { return p_ < end_ ? *p_ : 0; }
  bool Eat(u8 c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Checks the remaining length before comparing, so "nul" at the end of text fails rather than
  // reading past it.
  bool Literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // The next byte at or after p that ends a plain run of a string: '"', '\\' or a control
  // character; end_ when none.
  const u8* NextSpecial(const u8* p) const {
#if defined(__SSE2__)
    // A lane is flagged when it equals '"' or '\\', or when max(byte, 0x1F) is 0x1F, that is, when
    // the unsigned byte is at most 0x1F; the lowest set bit of the mask is the first stop. The
    // scalar loop finishes the last fewer than sixteen bytes.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i ctl = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    }
#endif
    while (p < end_ && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
  }

  // A string at p_ (at its opening quote): checks it and gives its body.
  bool StringBody(std::string_view& body, bool& has_escape) {
    // Moves from one special byte to the next: a closing quote ends the body, a raw control
    // character or the end of text fails, and a backslash must start one of JSON's escapes.
    if (!Eat('"')) return false;
    const u8* start = p_;
    has_escape = false;
    for (;;) {
      const u8* q = NextSpecial(p_);
      if (q >= end_) return false;
      if (*q == '"') {
        body = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
        p_ = q + 1;
        return true;
      }
      if (*q < 0x20) return false;
      // A backslash.
      has_escape = true;
      p_ = q + 1;
      if (p_ >= end_) return false;
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u': {
          if (end_ - p_ < 5) return false;
          const int cp = Hex4(p_ + 1);
          if (cp < 0) return false;
          p_ += 5;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            const int lo = Hex4(p_ + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            p_ += 6;
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool Digits() {
    const u8* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }
  // Follows JSON's number grammar: a leading '0' takes no more integer digits, so in "05" the '5'
  // is left over and the enclosing container then fails. "1." and "1e" fail for lack of digits.
  bool Number() {
    Eat('-');
    if (Peek() == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++p_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  // Any value at p_, checked and passed over; nesting is kept on a stack of its own so
  // that a deep document cannot exhaust the call stack.
  bool SkipValue() {
    // stack_ is a member so its storage is reused across calls; it holds '{' or '[' for each open
    // container. For {"a":[1,2]}, the scan pushes '{' and reads the key, then pushes '['. After
    // each value the closing loop eats a ',' or pops on ']' and '}', and it returns true once the
    // stack is empty.
    std::vector<u8>& stack = stack_;
    stack.clear();
    for (;;) {
      // A value.
      SkipWs();
      const u8 c = Peek();
      std::string_view body;
      bool esc = false;
      if (c == '{') {
        ++p_;
        SkipWs();
        if (!Eat('}')) {
          stack.push_back('{');
          if (!ObjectKey()) return false;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        SkipWs();
        if (!Eat(']')) {
          stack.push_back('[');
          continue;
        }
      } else if (c == '"') {
        if (!StringBody(body, esc)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!Number()) return false;
      } else {
        return false;
      }
      // After a value: close containers or go on to the next element.
      for (;;) {
        if (stack.empty()) return true;
        SkipWs();
        if (Eat(',')) {
          // After a comma inside an object, the next key and colon must come before the value.
          if (stack.back() == '{' && !ObjectKey()) return false;
          break;
        }
        // A closer must match the innermost opener: in [1} the '}' is refused.
        if (Eat(stack.back() == '{' ? '}' : ']')) {
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }
  // `"key":` inside an object.
  bool ObjectKey() {
    SkipWs();
    std::string_view body;
    bool esc = false;
    if (!StringBody(body, esc)) return false;
    SkipWs();
    return Eat(':');
  }

  // The messages list: objects or nulls; with look, each message's "content" string is
  // tested.
  bool Messages(bool look) {
    // Elements may only be objects or null, the same rule DecodeSessionFile applies to the decoded
    // list.
    if (!Eat('[')) return false;
    SkipWs();
    if (Eat(']')) return true;
    for (;;) {
      SkipWs();
      if (Peek() == 'n') {
        if (!Literal("null")) return false;
      } else if (!Message(look)) {
        return false;
      }
      SkipWs();
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

  bool Message(bool look) {
    if (!Eat('{')) return false;
    SkipWs();
    if (Eat('}')) return true;
    bool hit = false;  // the last "content" key decides, as it does when decoded
    for (;;) {
      SkipWs();
      std::string_view key_raw;
      bool key_escape = false;
      if (!StringBody(key_raw, key_escape)) return false;
      SkipWs();
      if (!Eat(':')) return false;
      SkipWs();
      const bool is_content = key_escape ? Unescape(key_raw) == "content" : key_raw == "content";
      if (is_content && Peek() == '"') {
        std::string_view body;
        bool esc = false;
        if (!StringBody(body, esc)) return false;
        // matcher_ is only touched when look is true, and look is only set with a matcher present.
        // A non-string content clears hit, since it replaces any earlier string.
        hit = look && matcher_->Test(body, esc);
      } else {
        if (is_content) hit = false;
        if (!SkipValue()) return false;
      }
      SkipWs();
      if (Eat(',')) continue;
      if (!Eat('}')) return false;
      // The hit is recorded only once the message object has closed.
      if (hit) matcher_->set_matched();
      return true;
    }
  }

  const u8* p_;
  const u8* end_;
  ContentMatcher* matcher_;
  std::vector<u8> stack_;
};

// In valid UTF-8, the leads 0xE3..0xE9 cover U+3000..U+9FFF and 0xEB..0xED cover U+B000..U+D7FF. A
// 0xEA lead needs a second byte of 0xB0 or more to start at U+AC00. The caller passes three bytes.
bool IsCaselessLead3(const u8* p) {
  // Three-byte characters of U+3000..U+9FFF (kana, CJK) and U+AC00..U+D7FF (Hangul):
  // lower-casing leaves them as they are.
  const u8 c = p[0];
  return (c >= 0xE3 && c <= 0xE9) || (c >= 0xEB && c <= 0xED) || (c == 0xEA && p[1] >= 0xB0);
}

}  // namespace

// A null meta gives an all-default SessionMeta. Any other non-object fails, as does any listed
// field of the wrong type; fields not named here are ignored.
std::optional<SessionMeta> MetaFromJson(const core::Json& j) {
  SessionMeta meta;
  if (j.is_null()) return meta;
  if (!j.is_object()) return std::nullopt;
  if (!StringField(j, "id", meta.id) || !StringField(j, "source", meta.source) ||
      !StringField(j, "title", meta.title) || !StringField(j, "cwd", meta.cwd) ||
      !TimestampField(j, "created_at", meta.created_at) || !TimestampField(j, "updated_at", meta.updated_at) ||
      !IntField(j, "turns", meta.turns)) {
    return std::nullopt;
  }
  return meta;
}

// Uses OrderedJson so keys come out in the order set here; messages are converted to that type by
// dumping and re-parsing them. The output ends with a newline.
std::string EncodeSessionFile(const SessionMeta& meta, const core::Json& messages) {
  core::OrderedJson m = core::OrderedJson::object();
  m["id"] = meta.id;
  m["source"] = meta.source;
  m["title"] = meta.title;
  m["cwd"] = meta.cwd;
  m["created_at"] = meta.created_at.Format();
  m["updated_at"] = meta.updated_at.Format();
  m["turns"] = meta.turns;
  core::OrderedJson file = core::OrderedJson::object();
  file["meta"] = std::move(m);
  file["messages"] = core::OrderedJson::parse(core::Dump(messages));
  return core::Dump(file, 2) + "\n";
}

// A missing "meta" leaves file.meta at its default, and a missing or null "messages" leaves
// file.messages as SessionFile starts it. A messages list with any element that is neither an
// object nor null refuses the whole file.
std::optional<SessionFile> DecodeSessionFile(std::string_view text) {
  auto j = core::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  SessionFile file;
  if (auto it = j->find("meta"); it != j->end()) {
    auto meta = MetaFromJson(*it);
    if (!meta) return std::nullopt;
    file.meta = std::move(*meta);
  }
  if (auto it = j->find("messages"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& m : *it) {
      if (!m.is_object() && !m.is_null()) return std::nullopt;
    }
    file.messages = std::move(*it);
  }
  return file;
}

// Takes the size by seeking to the end, reads that many bytes, then keeps reading in 4096-byte
// pieces until EOF. A read that ends short still appends its gcount bytes.
bool ReadWholeFile(const std::string& path, std::string& buf) {
  std::ifstream in(core::U8Path(path), std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  buf.resize(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(buf.data(), size)) return false;
  // The file may have grown since its size was taken: read the rest too.
  char more[4096];
  while (in.read(more, sizeof more) || in.gcount() > 0) buf.append(more, static_cast<std::size_t>(in.gcount()));
  return true;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const u8*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen-byte windows go to core::simd::CheckUtf8Window together with the previous window, so
  // characters crossing a boundary can be checked. An all-ASCII window with nothing carried over
  // is passed without a check.
  unsigned carry = 0;
  __m128i prev = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if ((high | carry) == 0) {
      prev = v;
      continue;
    }
    const core::simd::Utf8Window w = core::simd::CheckUtf8Window(v, prev, high, carry);
    if (!w.ok) return false;
    carry = w.carry;
    prev = v;
  }
  // Step back to the start of a character the windows left unfinished and check the rest
  // one character at a time.
  if (carry != 0) {
    while (i > 0 && (p[i - 1] & 0xC0) == 0x80) --i;
    if (i > 0) --i;
  }
#endif
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 from core::MultiByteLength rejects the text.
    const std::size_t len = core::MultiByteLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// How rarely a byte turns up in conversation text, higher for rarer: the search looks for
// the needle's rarest byte first. Lead bytes of Hangul and common letters are frequent.
int Rarity(unsigned char c) {
  if (c >= 0x80) return c >= 0xC0 ? 0 : 3;  // lead bytes: few values; continuation: many
  if (c >= 'a' && c <= 'z') return std::string_view("etaoinsrhldcu").find(static_cast<char>(c)) == std::string_view::npos ? 4 : 2;
  if (c == ' ' || c == '\n') return 0;
  if (c >= '0' && c <= '9') return 3;
  return 4;
}

}  // namespace

// Keeps the index of the first byte with the highest Rarity, with ties going to the earlier byte;
// e.g. "aqua" picks the 'q' at index 1.
ContentMatcher::ContentMatcher(std::string lowered_needle) : needle_(std::move(lowered_needle)) {
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (Rarity(static_cast<unsigned char>(needle_[i])) > Rarity(static_cast<unsigned char>(needle_[rare_]))) rare_ = i;
  }
}

// Searches only for the rare byte with memchr and compares the whole needle around each hit. E.g.
// with needle "aqua" (rare_ 1) in a 10-byte text, the 'q' can only sit at offsets 1 through 7 (10
// - 4 + 1), and a hit at offset 5 compares bytes 4 through 7.
bool ContentMatcher::Contains(std::string_view hay) const {
  const std::size_t n = needle_.size();
  if (hay.size() < n) return false;
  const char rare = needle_[rare_];
  const char* p = hay.data() + rare_;
  const char* last = hay.data() + (hay.size() - n) + rare_;  // the last place the rare byte can be
  while (p <= last) {
    const void* hit = std::memchr(p, rare, static_cast<std::size_t>(last - p) + 1);
    if (hit == nullptr) return false;
    const char* at = static_cast<const char*>(hit);
    if (std::memcmp(at - rare_, needle_.data(), n) == 0) return true;
    p = at + 1;
  }
  return false;
}

bool ContentMatcher::Test(std::string_view raw_body, bool /*has_escape*/) {
  // An empty needle matches every content string.
  if (needle_.empty()) return true;
  // Decoded and lower-cased into buf_. Sixteen bytes at a time while they hold no escape
  // and no character that has a case beyond ASCII (continuation bytes and the leads of
  // Hangul, kana and CJK pass); one character at a time otherwise.
  const auto* p = reinterpret_cast<const u8*>(raw_body.data());
  const auto* end = p + raw_body.size();
  // Starts at one and a half times the raw body plus slack. reserve grows buf_ to twice what is
  // needed and re-points out from the used count, since resizing may move the data.
  buf_.resize(raw_body.size() * 3 / 2 + 32);
  char* out = buf_.data();
  auto reserve = [&](std::size_t more) {
    const std::size_t used = static_cast<std::size_t>(out - buf_.data());
    if (used + more > buf_.size()) {
      buf_.resize((used + more) * 2);
      out = buf_.data() + used;
    }
  };
#if defined(__SSE2__)
  auto byte = [](int c) { return _mm_set1_epi8(static_cast<char>(c)); };
  const __m128i upper_lo = byte('A' - 1), upper_hi = byte('Z' + 1), backslash = byte('\\'), bit = byte(0x20);
  // Signed compares: 0x80..0xBF are -128..-65, 0xE3..0xE9 are -29..-23, 0xEB..0xED -21..-19.
  const __m128i cont_hi = byte(0xC0), e3_lo = byte(0xE2), e9_hi = byte(0xEA), eb_lo = byte(0xEA), ed_hi = byte(0xEE);
#endif
  std::string tmp;
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
      // A window with non-ASCII bytes stays on the fast path only when every high byte is a
      // continuation byte or a lead in 0xE3..0xE9 or 0xEB..0xED. 0xEA leads go one at a time
      // because only part of their range has no case.
      if (high != 0) {
        const __m128i ok = _mm_or_si128(
            _mm_cmplt_epi8(v, cont_hi),
            _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, e3_lo), _mm_cmplt_epi8(v, e9_hi)),
                         _mm_and_si128(_mm_cmpgt_epi8(v, eb_lo), _mm_cmplt_epi8(v, ed_hi))));
        bad |= high & ~static_cast<unsigned>(_mm_movemask_epi8(ok));
      }
      if (bad == 0) {
        reserve(16);
        // Bytes from 'A' to 'Z' get bit 0x20 set; bytes of 0x80 and above compare as negative and
        // are left alone.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, upper_lo), _mm_cmplt_epi8(v, upper_hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(v, _mm_and_si128(upper, bit)));
        out += 16;
        p += 16;
        continue;
      }
    }
#endif
    reserve(16);
    const u8 c = *p;
    if (c < 0x80) {
      if (c == '\\') {
        tmp.clear();
        p += 1 + DecodeEscape(p + 1, tmp);
        std::string lowered = LowerText(tmp);
        reserve(lowered.size());
        std::memcpy(out, lowered.data(), lowered.size());
        out += lowered.size();
      } else {
        *out++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        ++p;
      }
      continue;
    }
    if ((c & 0xC0) == 0x80) {
      // The rest of a caseless character whose lead went through sixteen at a time.
      *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    // Lead bytes below 0xE0 start two-byte characters, below 0xF0 three, otherwise four. The
    // character is lowered through AppendLower unless IsCaselessLead3 shows it has no case.
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::size_t take = std::min<std::size_t>(len, static_cast<std::size_t>(end - p));
    if (len == 3 && take == 3 && IsCaselessLead3(p)) {
      std::memcpy(out, p, 3);
      out += 3;
    } else {
      tmp.clear();
      AppendLower(tmp, std::string_view(reinterpret_cast<const char*>(p), take));
      std::memcpy(out, tmp.data(), tmp.size());
      out += tmp.size();
    }
    p += take;
  }
  return Contains(std::string_view(buf_.data(), static_cast<std::size_t>(out - buf_.data())));
}

// ValidUTF8 runs first because the Scanner only checks quotes, escapes and control bytes inside
// strings. The matcher is reset so a reused one starts without a match.
std::optional<SessionMeta> ScanSessionFile(std::string_view text, ContentMatcher* matcher) {
  if (!ValidUTF8(text)) return std::nullopt;
  // The decoder refuses documents nested past the limit for outside JSON: so does the scan.
  if (core::NestsDeeperThan(text, core::kMaxJsonDepth)) return std::nullopt;
  if (matcher != nullptr) matcher->reset();
  return Scanner(text, matcher).Run();
}

}  // namespace tavrune::memory

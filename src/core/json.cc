#include "core/json.h"
#include "core/json_depth.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/strings.h"
#include "core/utf8_simd.h"

namespace tavrune::core {

namespace {

// The escape of a control character, '"' or '\\' in a JSON string.
void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

#if defined(__SSE2__)
using simd::CheckUtf8Window;
using simd::LoadShort;
using simd::Utf8Window;

// A JSON string, escaped as the library escapes it without ensure_ascii: the two-character
// escapes, other control characters as a backslash-u escape of four lower-case hex digits,
// everything else as it is; runs of plain bytes are copied in one piece. false, with out
// left partly written, when s is not well-formed UTF-8 (the library replaces such bytes).
// Sixteen bytes at a time: a window of plain ASCII is passed over with one test, one with
// other characters is checked whole, and the bytes to escape are taken from a bit mask.
bool AppendStringUncached(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t run = 0;
  unsigned carry = 0;
  __m128i prev = _mm_setzero_si128();
  for (std::size_t i = 0;; i += 16) {
    const std::size_t rest = n - i;
    __m128i v;
    unsigned in = 0xFFFF;
    if (rest >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    } else {
      // The last bytes, padded with zeros (which also show a character cut short at the end).
      if (rest == 0 && carry == 0) break;
      v = LoadShort(p + i, rest);
      in = (1u << rest) - 1;
    }
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if ((high | carry) != 0) {
      const Utf8Window w = CheckUtf8Window(v, prev, high, carry);
      if (!w.ok || (rest <= 16 && w.carry != 0)) return false;
      carry = w.carry;
    }
    prev = v;
    // '"', '\\' and the control characters (below 0x20 as signed bytes, so not the high ones).
    const __m128i to_escape =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    unsigned escapes = static_cast<unsigned>(_mm_movemask_epi8(to_escape)) & ~high & in;
    while (escapes != 0) {
      const std::size_t at = i + static_cast<unsigned>(std::countr_zero(escapes));
      escapes &= escapes - 1;
      out.append(s.data() + run, at - run);
      AppendEscape(out, p[at]);
      run = at + 1;
    }
    if (rest <= 16) break;
  }
  out.append(s.data() + run, n - run);
  out += '"';
  return true;
}

#else

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of w needs a look of its own in a JSON string: a control
// character, '"', '\\', or a byte of a multi-byte character.
bool NeedsLook(std::uint64_t w) {
  auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return (w & kHighs) != 0 || control || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// A JSON string, escaped as the library escapes it without ensure_ascii: the two-character
// escapes, other control characters as a backslash-u escape of four lower-case hex digits,
// everything else as it is; runs of plain bytes are copied in one piece. false, with out
// left partly written, when s is not well-formed UTF-8 (the library replaces such bytes).
bool AppendStringUncached(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!NeedsLook(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = MultiByteLength(s, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    AppendEscape(out, c);
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
  return true;
}

#endif

// The system prompt opens every request body and rarely changes between rounds: the last
// long text encoded on this thread is kept with its encoding, and an equal text reuses it.
bool AppendString(std::string& out, std::string_view s) {
  constexpr std::size_t kLong = 4096;
  if (s.size() < kLong) return AppendStringUncached(out, s);
  struct Memo {
    std::string text, encoded;
  };
  thread_local Memo memo;
  if (s == memo.text) {
    out += memo.encoded;
    return true;
  }
  const std::size_t start = out.size();
  if (!AppendStringUncached(out, s)) return false;
  memo.text.assign(s);
  memo.encoded.assign(out, start, std::string::npos);
  return true;
}

// The compact encoding, byte for byte the library's, written straight into one string (the
// library's serializer checks UTF-8 and escapes byte by byte: the request body of every round
// went through it). false: something this writer leaves to the library (text that is not
// well-formed UTF-8, which the library replaces; binary values).
bool AppendCompact(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::string:
      return AppendString(out, j.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += j.dump();
      return true;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!AppendString(out, it.key())) return false;
        out += ':';
        if (!AppendCompact(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        if (!AppendCompact(out, v)) return false;
      }
      out += ']';
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::string Dump(const Json& j, int indent) {
  if (indent < 0) {
    std::string out;
    if (AppendCompact(out, j)) return out;
  }
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string Dump(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

void AppendJsonString(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  if (AppendString(out, s)) return;
  out.resize(start);
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool NestsDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::optional<Json> ParseJson(std::string_view text) {
  if (NestsDeeperThan(text, kMaxJsonDepth)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string GetString(const Json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::int64_t GetInt(const Json& obj, const char* key, std::int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return fallback;
}

double GetDouble(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

bool GetBool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace tavrune::core

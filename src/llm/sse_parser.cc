/*
 * Turns a raw server-sent-event body into callbacks. LineSplitter cuts the bytes into lines and
 * buffers at most max_line bytes of an unfinished line. StreamParser::Line tracks the current
 * event name and sends each data payload to the warming or usage_delta handling or to Chunk. Chunk
 * tries QuickChunkReader, a strict hand-written JSON check, then falls back to ChunkReader driven
 * by the library's SAX parser; both fill ChunkFields through ChildPlace and NoteValue, so they
 * agree. A chunk with a top-level "usage" key is parsed in full by ChunkWithUsage, which writes
 * the caller's last model and usage through references.
 */
#include "llm/sse_parser.h"

#include <vector>

#include "core/strings.h"

namespace tavrune::llm {

// Reserving the limit up front lets appends within the limit run without reallocating.
LineSplitter::LineSplitter(std::size_t max_line) : max_line_(max_line) { partial_.reserve(max_line_ + 1); }

core::Error LineSplitter::TooLong() const {
  return core::Error(core::Sprintf("stream line longer than %zu bytes", max_line_));
}

// A line that lies wholly inside `data` while nothing is buffered is passed as a view into `data`
// with no copy; otherwise its bytes are appended to partial_ and the line views partial_.
core::Result<bool> LineSplitter::Feed(std::string_view data, const LineFunc& on_line) {
  while (!data.empty()) {
    auto lf = data.find('\n');
    if (lf == std::string_view::npos) {
      // Checked before storing, so partial_ never grows past the limit; e.g. with a limit of 16,
      // 10 buffered bytes plus a 7-byte piece with no LF makes 17 and fails.
      if (partial_.size() + data.size() > max_line_) return TooLong();
      partial_.append(data);
      return true;
    }
    std::string_view line;
    if (partial_.empty()) {
      line = data.substr(0, lf);
    } else {
      // The same bound for a line that ends in this piece but began in an earlier one.
      if (partial_.size() + lf > max_line_) return TooLong();
      partial_.append(data.substr(0, lf));
      line = partial_;
    }
    data.remove_prefix(lf + 1);
    // Catches a line that arrived whole in one piece; the limit counts a trailing CR too, since it
    // is dropped only afterwards.
    if (line.size() > max_line_) return TooLong();
    // Only a CR right before the LF is dropped; a CR elsewhere in the line stays.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    core::Result<bool> more = on_line(line);
    // Cleared only after the callback, because `line` may be a view into partial_.
    partial_.clear();
    // An error or a false stops at once; bytes after this line in `data` are not looked at.
    if (!more.ok() || !*more) return more;
  }
  return true;
}

// A final line with no LF is handed over here, and a trailing CR is dropped even though no LF
// followed.
core::Result<bool> LineSplitter::Finish(const LineFunc& on_line) {
  if (partial_.empty()) return true;
  std::string_view line = partial_;
  if (line.back() == '\r') line.remove_suffix(1);
  core::Result<bool> more = on_line(line);
  partial_.clear();
  return more;
}

// "state" is written always; "role" and "instance" only when non-empty.
void to_json(core::Json& j, const WarmingMeta& m) {
  j = core::Json{{"state", m.state}};
  if (!m.role.empty()) j["role"] = m.role;
  if (!m.instance.empty()) j["instance"] = m.instance;
}

// `out` is reset first, so absent or null keys end up empty and a null document counts as an empty
// payload; a failure may leave the fields read before it filled in.
bool ParseWarmingMeta(const core::Json& j, WarmingMeta& out) {
  out = WarmingMeta{};
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // A missing or null key leaves the field empty; a value of any other non-string type fails the
  // whole parse.
  auto read = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  // The && chain stops at the first key that fails.
  return read("state", out.state) && read("role", out.role) && read("instance", out.instance);
}

// Only references are kept: the callbacks, last model and last usage must outlive the parser.
StreamParser::StreamParser(const StreamCallbacks& callbacks, std::string& last_model, Usage& last_usage)
    : callbacks_(callbacks), last_model_(last_model), last_usage_(last_usage) {}

bool StreamParser::Line(std::string_view line) {
  // After "[DONE]" every further line is refused.
  if (done_) return false;
  if (line.empty()) {
    // A blank line ends the event frame, so the next data line is a chunk again.
    event_.clear();
    return true;
  }
  // Only "event: " with its space names an event; "event:warming" falls through and is ignored
  // like a comment.
  if (core::StartsWith(line, "event: ")) {
    event_ = std::string(line.substr(7));
    return true;
  }
  if (!core::StartsWith(line, "data: ")) return true;  // comments, "id:", "data:" without a blank

  // The payload starts after the six bytes of "data: ".
  std::string_view payload = line.substr(6);
  // Matched after trimming, so "data:  [DONE]  " ends the stream too; it counts as valid data and
  // stops the caller.
  if (core::TrimSpace(payload) == "[DONE]") {
    done_ = true;
    valid_data_ = true;
    return false;
  }
  if (event_ == "warming" || event_ == "ready") {
    auto j = core::ParseJson(payload);
    WarmingMeta meta;
    // An unparseable or non-conforming payload is skipped and does not count as valid data.
    if (!j || !ParseWarmingMeta(*j, meta)) return true;
    // Counted as valid data even when no warming callback is set.
    valid_data_ = true;
    if (!callbacks_.on_warming) return true;
    // A payload without a state takes the event's name, e.g. "data: {}" under "event: ready" gives
    // state "ready".
    if (meta.state.empty()) meta.state = event_;
    callbacks_.on_warming(meta);
    return true;
  }
  if (event_ == "usage_delta") {
    auto j = core::ParseJson(payload);
    // Only an object counts; a positive estimate is reported, so an estimate of 0 is counted as
    // valid data but not reported.
    if (!j || !j->is_object()) return true;
    valid_data_ = true;
    if (!callbacks_.on_usage_delta) return true;
    std::int64_t est = core::GetInt(*j, "output_tokens_est");
    if (est > 0) callbacks_.on_usage_delta(est, core::GetDouble(*j, "elapsed_s"));
    return true;
  }
  // Any other event name, or none, means an ordinary chunk.
  if (Chunk(payload)) valid_data_ = true;
  return true;
}

namespace {

// The sort of value that starts at a place: a scalar (string included), an object or an array.
enum class Kind { kScalar, kObject, kArray };
// Places that matter: the value of "model" or "choices" at the top, the first element of
// "choices", its "delta", and that one's "content".
enum class Place { kOther, kTop, kModel, kChoices, kFirst, kDelta, kContent };

// The place of a value inside a container at `parent` (an object when `object`, with the
// value's key, else an array holding `elements` values before it).
Place ChildPlace(Place parent, bool object, std::string_view key, std::size_t elements) {
  // Only the paths top -> "model" and top -> "choices" -> element 0 -> "delta" -> "content" are
  // tracked; every child of kOther is kOther, so {"x":{"model":"deep"}} never reaches the model
  // field.
  switch (parent) {
    case Place::kTop:
      if (!object) return Place::kOther;
      if (key == "model") return Place::kModel;
      if (key == "choices") return Place::kChoices;
      return Place::kOther;
    case Place::kChoices:
      // `elements` counts values before this one, so 0 picks the first element only.
      return !object && elements == 0 ? Place::kFirst : Place::kOther;
    case Place::kFirst:
      return object && key == "delta" ? Place::kDelta : Place::kOther;
    case Place::kDelta:
      return object && key == "content" ? Place::kContent : Place::kOther;
    default:
      return Place::kOther;
  }
}

// A value of `kind` (with its text when it is a string) starts at `place`.
void NoteValue(ChunkFields& out, Place place, Kind kind, const std::string* text) {
  // Each value at a tracked place overwrites what an earlier value there set, which is how the
  // last of repeated keys wins; a non-string model or content becomes empty, e.g.
  // "model":"a","model":1 leaves no model.
  switch (place) {
    case Place::kTop:
      out.top_object = kind == Kind::kObject;
      break;
    case Place::kModel:
      out.model = text != nullptr ? *text : std::string();
      break;
    // A new "choices" resets all that lay beneath it, so a later "choices":[] erases content an
    // earlier "choices" gave.
    case Place::kChoices:
      out.choices_array = kind == Kind::kArray;
      out.first_object = out.delta_object = false;
      out.content.clear();
      break;
    case Place::kFirst:
      out.first_object = kind == Kind::kObject;
      break;
    case Place::kDelta:
      // A repeated "delta" clears the content, so {"content":"x"} followed by "delta":{} yields
      // nothing.
      out.delta_object = kind == Kind::kObject;
      out.content.clear();
      break;
    case Place::kContent:
      out.content = text != nullptr ? *text : std::string();
      break;
    case Place::kOther:
      break;
  }
}

// Reads, from a streamed chunk, only what the parser uses: the top-level "model" and the
// first choice's "delta"."content". No document is built (every piece of every stream went
// through a whole parse); a chunk naming "usage" is left to the full parse. Where a key
// repeats, the last one counts, as in a parsed document.
class ChunkReader {
 public:
  using Json = core::Json;

  // SAX handler: every scalar goes through Scalar, so it is noted at its place and counted as an
  // element of its container.
  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(Json::number_integer_t) { return Scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar(); }
  bool binary(Json::binary_t&) { return Scalar(); }
  bool string(Json::string_t& s) { return Scalar(&s); }
  bool start_object(std::size_t) {
    // Value runs before push_back, so Where still sees the parent frame, and the new frame records
    // the object's own place for its children.
    frames_.push_back(Frame{true, {}, 0, Value(nullptr, Kind::kObject)});
    return true;
  }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{false, {}, 0, Value(nullptr, Kind::kArray)});
    return true;
  }
  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }
  // The key is kept on the frame for the value that follows it; with one frame open the key
  // belongs to the top-level object, where "usage" is noted.
  bool key(Json::string_t& k) {
    frames_.back().key = k;
    if (frames_.size() == 1 && k == "usage") out.usage = true;
    return true;
  }
  // Returning false makes sax_parse stop and report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Filled while parsing; after a failure it holds whatever was noted before the error.
  ChunkFields out;

 private:
  struct Frame {
    bool object;
    std::string key;
    // Values already seen in this container; used to find an array's first element.
    std::size_t elements;
    Place place;  // of the container itself
  };

  // Where the value now starting sits.
  Place Where() const {
    // No open container means the value is the document itself.
    if (frames_.empty()) return Place::kTop;
    const Frame& f = frames_.back();
    return ChildPlace(f.place, f.object, f.key, f.elements);
  }

  bool Scalar(const std::string* text = nullptr) {
    Value(text, Kind::kScalar);
    return true;
  }

  // Notes a value that starts here; returns its place.
  Place Value(const std::string* text, Kind kind) {
    const Place place = Where();
    NoteValue(out, place, kind, text);
    // The counter rises after the place is taken, so the first element sees 0.
    if (!frames_.empty()) ++frames_.back().elements;
    return place;
  }

  bool Pop() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

// The quick reader: a strict recursive-descent check of the JSON grammar that keeps what
// ChunkReader keeps. Every streamed piece used to go through the library's lexer, the
// largest part of a round's own work. It says yes only to what it checked in full and
// leaves everything else to the library, so both always agree on what a chunk says.
class QuickChunkReader {
 public:
  // Reads the bytes as unsigned so that non-ASCII bytes compare as 0x80 and above.
  explicit QuickChunkReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // Succeeds only when the top level is an object and nothing but whitespace follows it.
  bool Read(ChunkFields& out) {
    out_ = &out;
    SkipSpace();
    if (p_ == end_ || *p_ != '{') return false;  // a byte-order mark, or nothing that yields
    if (!Value(Place::kTop)) return false;
    SkipSpace();
    // Trailing text such as " trailing" gives false.
    return p_ == end_;
  }

 private:
  // Deeper nesting gives false, leaving the text to the library; 300 nested brackets stop here.
  static constexpr int kMaxDepth = 256;

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Value(Place place) {
    SkipSpace();
    if (p_ == end_) return false;
    // The first byte picks the grammar rule; anything not listed is tried as a number, which fails
    // on a stray byte.
    switch (*p_) {
      case '{':
        NoteValue(*out_, place, Kind::kObject, nullptr);
        return Object(place);
      case '[':
        NoteValue(*out_, place, Kind::kArray, nullptr);
        return Array(place);
      case '"': {
        // Only model and content strings are decoded and kept; all other strings are just checked.
        // text_ is reused from string to string.
        const bool keep = place == Place::kModel || place == Place::kContent;
        text_.clear();
        if (!String(keep ? &text_ : nullptr)) return false;
        NoteValue(*out_, place, Kind::kScalar, &text_);
        return true;
      }
      case 't':
        return Literal("true") && Scalar(place);
      case 'f':
        return Literal("false") && Scalar(place);
      case 'n':
        return Literal("null") && Scalar(place);
      default:
        return Number() && Scalar(place);
    }
  }

  bool Scalar(Place place) {
    NoteValue(*out_, place, Kind::kScalar, nullptr);
    return true;
  }

  bool Object(Place place) {
    // depth_ counts open containers, so the top object is depth 1 and the "usage" check below sees
    // only top-level keys.
    if (++depth_ > kMaxDepth) return false;
    ++p_;  // {
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      key.clear();
      if (!String(&key)) return false;
      if (depth_ == 1 && key == "usage") out_->usage = true;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      // Object children take their place from the key; the element count matters only for arrays.
      if (!Value(ChildPlace(place, true, key, 0))) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool Array(Place place) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;  // [
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    // `n` counts elements before the current one, so only n == 0 can be the first choice.
    for (std::size_t n = 0;; ++n) {
      if (!Value(ChildPlace(place, false, {}, n))) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // Fails without moving when too few bytes remain, e.g. "tru" at the end.
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 15 digits; an exponent or more digits is left
  // to the library (its range checks decide there).
  bool Number() {
    // Counts integer and fraction digits, not the sign: -12.345 has 5.
    int digits = 0;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    // A leading zero is the whole integer part, so in "01" the '1' is left over and the caller
    // fails on it.
    if (*p_ == '0') {
      ++p_;
      ++digits;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_, ++digits;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      // A dot needs a digit after it, so "1." fails.
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_, ++digits;
    }
    // An exponent is refused here and left to the library.
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    // 16 or more digits are refused, e.g. the 20 digits of 12345678901234567890.
    return digits <= 15;
  }

  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  static int Hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Needs four hex bytes; on failure the caller gives up, so p_ may be left anywhere.
  bool Hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Encodes a code point in 1 to 4 bytes by its range: 0x41 gives one byte, 0x800 gives three (E0
  // A0 80).
  static void AppendUTF8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string at p_ (its opening quote); its decoded text goes to out when given.
  bool String(std::string* out) {
    ++p_;  // "
    for (;;) {
      // Plain bytes up to the next quote, backslash, control or non-ASCII byte.
      const unsigned char* run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (out != nullptr) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      // A raw control byte is not allowed inside a JSON string.
      if (c < 0x20) return false;
      // A non-ASCII sequence is copied as is when core::MultiByteLength gives it a length; a zero
      // length ends the read with false, leaving the text to the library.
      if (c >= 0x80) {
        const std::size_t n = core::MultiByteLength(
            std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        if (out != nullptr) out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // A backslash.
      if (++p_ == end_) return false;
      char plain = 0;
      switch (*p_) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          ++p_;
          unsigned cp = 0;
          if (!Hex4(cp)) return false;
          // A low surrogate with no high one before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) AppendUTF8(*out, cp);
          // Hex4 has already moved past the digits, so the ++p_ below is skipped.
          continue;
        }
        default:
          return false;
      }
      ++p_;
      if (out != nullptr) *out += plain;
    }
  }

  // The next byte to read, and one past the last.
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  ChunkFields* out_ = nullptr;
  // Scratch buffer for the decoded model or content string.
  std::string text_;
};

}  // namespace

bool ReadChunkQuick(std::string_view text, ChunkFields& out) {
  // Reset first, since the reader only notes places it reaches.
  out = ChunkFields{};
  return QuickChunkReader(text).Read(out);
}

bool ReadChunkWithLibrary(std::string_view text, ChunkFields& out) {
  ChunkReader reader;
  // The reader's fields are taken even when parsing fails.
  const bool ok = core::Json::sax_parse(text.begin(), text.end(), &reader);
  out = std::move(reader.out);
  return ok;
}

bool StreamParser::Chunk(std::string_view payload) {
  ChunkFields chunk;
  // A false from the quick reader hands the payload to the library, whose result fully replaces
  // what the quick reader left; false from both means the payload is not JSON.
  if (!ReadChunkQuick(payload, chunk) && !ReadChunkWithLibrary(payload, chunk)) return false;
  // Valid JSON with another top level, such as [1,2], yields nothing and is not valid data.
  if (!chunk.top_object) return false;
  if (!chunk.usage) {
    // Only the first model named sticks; later chunks naming another model change nothing.
    if (last_model_.empty() && !chunk.model.empty()) last_model_ = chunk.model;
    // Only a non-empty string content in the first choice's delta object becomes a piece.
    if (!chunk.choices_array || !chunk.first_object || !chunk.delta_object || chunk.content.empty()) return true;
    ++pieces_;
    if (callbacks_.on_delta) callbacks_.on_delta(chunk.content);
    return true;
  }
  // A usage chunk is read again in full, since FoldUsage works on the parsed document.
  ChunkWithUsage(payload);
  return true;
}

void StreamParser::ChunkWithUsage(std::string_view payload) {
  auto j = core::ParseJson(payload);
  if (!j || !j->is_object()) return;
  std::string model = core::GetString(*j, "model");
  if (last_model_.empty() && !model.empty()) last_model_ = model;
  auto usage = j->find("usage");
  // Folded with last_model_, which this very chunk may just have set; "usage": null is skipped and
  // leaves the last usage as it was.
  if (usage != j->end() && usage->is_object()) last_usage_ = FoldUsage(*usage, last_model_);
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array() || choices->empty()) return;
  // As in the quick path, only the first choice is read.
  const core::Json& first = (*choices)[0];
  if (!first.is_object()) return;
  auto delta = first.find("delta");
  if (delta == first.end()) return;
  std::string content = core::GetString(*delta, "content");
  if (content.empty()) return;
  ++pieces_;
  if (callbacks_.on_delta) callbacks_.on_delta(content);
}

}  // namespace tavrune::llm

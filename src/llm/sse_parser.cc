#include "llm/sse_parser.h"

#include <vector>

#include "core/strings.h"

namespace tavrune::llm {

LineSplitter::LineSplitter(std::size_t max_line) : max_line_(max_line) { partial_.reserve(max_line_ + 1); }

core::Error LineSplitter::TooLong() const {
  return core::Error(core::Sprintf("stream line longer than %zu bytes", max_line_));
}

core::Result<bool> LineSplitter::Feed(std::string_view data, const LineFunc& on_line) {
  while (!data.empty()) {
    auto lf = data.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + data.size() > max_line_) return TooLong();
      partial_.append(data);
      return true;
    }
    std::string_view line;
    if (partial_.empty()) {
      line = data.substr(0, lf);
    } else {
      if (partial_.size() + lf > max_line_) return TooLong();
      partial_.append(data.substr(0, lf));
      line = partial_;
    }
    data.remove_prefix(lf + 1);
    if (line.size() > max_line_) return TooLong();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    core::Result<bool> more = on_line(line);
    partial_.clear();
    if (!more.ok() || !*more) return more;
  }
  return true;
}

core::Result<bool> LineSplitter::Finish(const LineFunc& on_line) {
  if (partial_.empty()) return true;
  std::string_view line = partial_;
  if (line.back() == '\r') line.remove_suffix(1);
  core::Result<bool> more = on_line(line);
  partial_.clear();
  return more;
}

void to_json(core::Json& j, const WarmingMeta& m) {
  j = core::Json{{"state", m.state}};
  if (!m.role.empty()) j["role"] = m.role;
  if (!m.instance.empty()) j["instance"] = m.instance;
}

bool ParseWarmingMeta(const core::Json& j, WarmingMeta& out) {
  out = WarmingMeta{};
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto read = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  return read("state", out.state) && read("role", out.role) && read("instance", out.instance);
}

StreamParser::StreamParser(const StreamCallbacks& callbacks, std::string& last_model, Usage& last_usage)
    : callbacks_(callbacks), last_model_(last_model), last_usage_(last_usage) {}

bool StreamParser::Line(std::string_view line) {
  if (done_) return false;
  if (line.empty()) {
    event_.clear();
    return true;
  }
  if (core::StartsWith(line, "event: ")) {
    event_ = std::string(line.substr(7));
    return true;
  }
  if (!core::StartsWith(line, "data: ")) return true;  // comments, "id:", "data:" without a blank

  std::string_view payload = line.substr(6);
  if (core::TrimSpace(payload) == "[DONE]") {
    done_ = true;
    return false;
  }
  if (event_ == "warming" || event_ == "ready") {
    if (!callbacks_.on_warming) return true;
    auto j = core::ParseJson(payload);
    WarmingMeta meta;
    if (!j || !ParseWarmingMeta(*j, meta)) return true;
    if (meta.state.empty()) meta.state = event_;
    callbacks_.on_warming(meta);
    return true;
  }
  if (event_ == "usage_delta") {
    if (!callbacks_.on_usage_delta) return true;
    auto j = core::ParseJson(payload);
    if (!j || !j->is_object()) return true;
    std::int64_t est = core::GetInt(*j, "output_tokens_est");
    if (est > 0) callbacks_.on_usage_delta(est, core::GetDouble(*j, "elapsed_s"));
    return true;
  }
  Chunk(payload);
  return true;
}

namespace {

// Reads, from a streamed chunk, only what the parser uses: the top-level "model" and the
// first choice's "delta"."content". No document is built (every piece of every stream went
// through a whole parse); a chunk naming "usage" is left to the full parse. Where a key
// repeats, the last one counts, as in a parsed document.
class ChunkReader {
 public:
  using Json = core::Json;

  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(Json::number_integer_t) { return Scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar(); }
  bool binary(Json::binary_t&) { return Scalar(); }
  bool string(Json::string_t& s) { return Scalar(&s); }
  bool start_object(std::size_t) {
    frames_.push_back(Frame{true, {}, 0, Value(nullptr, Kind::kObject)});
    return true;
  }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{false, {}, 0, Value(nullptr, Kind::kArray)});
    return true;
  }
  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }
  bool key(Json::string_t& k) {
    frames_.back().key = k;
    if (frames_.size() == 1 && k == "usage") usage = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool top_object = false;
  bool usage = false;
  std::string model;
  // The last top-level "choices": an array whose first element is an object with "delta".
  bool choices_array = false;
  bool first_object = false;
  bool delta_object = false;
  std::string content;

 private:
  enum class Kind { kScalar, kObject, kArray };
  // Places that matter: the value of "model" or "choices" at the top, the first element of
  // "choices", its "delta", and that one's "content".
  enum class Place { kOther, kTop, kModel, kChoices, kFirst, kDelta, kContent };
  struct Frame {
    bool object;
    std::string key;
    std::size_t elements;
    Place place;  // of the container itself
  };

  // Where the value now starting sits.
  Place Where() const {
    if (frames_.empty()) return Place::kTop;
    const Frame& f = frames_.back();
    switch (f.place) {
      case Place::kTop:
        if (f.key == "model") return Place::kModel;
        if (f.key == "choices") return Place::kChoices;
        return Place::kOther;
      case Place::kChoices:
        return !f.object && f.elements == 0 ? Place::kFirst : Place::kOther;
      case Place::kFirst:
        return f.object && f.key == "delta" ? Place::kDelta : Place::kOther;
      case Place::kDelta:
        return f.object && f.key == "content" ? Place::kContent : Place::kOther;
      default:
        return Place::kOther;
    }
  }

  bool Scalar(const std::string* text = nullptr) {
    Value(text, Kind::kScalar);
    return true;
  }

  // Notes a value that starts here; returns its place.
  Place Value(const std::string* text, Kind kind) {
    const Place place = Where();
    switch (place) {
      case Place::kTop:
        top_object = kind == Kind::kObject;
        break;
      case Place::kModel:
        model = text != nullptr ? *text : std::string();
        break;
      case Place::kChoices:
        choices_array = kind == Kind::kArray;
        first_object = delta_object = false;
        content.clear();
        break;
      case Place::kFirst:
        first_object = kind == Kind::kObject;
        break;
      case Place::kDelta:
        delta_object = kind == Kind::kObject;
        content.clear();
        break;
      case Place::kContent:
        content = text != nullptr ? *text : std::string();
        break;
      case Place::kOther:
        break;
    }
    if (!frames_.empty()) ++frames_.back().elements;
    return place;
  }

  bool Pop() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

void StreamParser::Chunk(std::string_view payload) {
  ChunkReader reader;
  if (!core::Json::sax_parse(payload.begin(), payload.end(), &reader)) return;
  if (!reader.top_object) return;
  if (!reader.usage) {
    if (last_model_.empty() && !reader.model.empty()) last_model_ = reader.model;
    if (!reader.choices_array || !reader.first_object || !reader.delta_object || reader.content.empty()) return;
    ++pieces_;
    if (callbacks_.on_delta) callbacks_.on_delta(reader.content);
    return;
  }
  ChunkWithUsage(payload);
}

void StreamParser::ChunkWithUsage(std::string_view payload) {
  auto j = core::ParseJson(payload);
  if (!j || !j->is_object()) return;
  std::string model = core::GetString(*j, "model");
  if (last_model_.empty() && !model.empty()) last_model_ = model;
  auto usage = j->find("usage");
  if (usage != j->end() && usage->is_object()) last_usage_ = FoldUsage(*usage, last_model_);
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array() || choices->empty()) return;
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

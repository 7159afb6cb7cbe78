// Reading the gateway's server-sent-event stream: a line splitter for the raw body and
// the parser that turns lines into text pieces, usage and warming notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "llm/usage.h"

namespace tavrune::llm {

// The longest line of a stream (1 MiB); a longer one is a read error.
inline constexpr std::size_t kMaxStreamLine = std::size_t{1} << 20;

// Splits a byte stream into lines: a line ends at LF and a CR right before the LF is
// dropped. Lines are handed over as soon as their LF arrives.
class LineSplitter {
 public:
  // Told of each line; true: go on, false: stop reading; an error stops with that error.
  using LineFunc = std::function<core::Result<bool>(std::string_view line)>;

  // The buffer for a partial line is reserved once, at its full size.
  explicit LineSplitter(std::size_t max_line = kMaxStreamLine);

  // Feeds the next bytes. false once a line asked to stop (the rest is not looked at).
  core::Result<bool> Feed(std::string_view data, const LineFunc& on_line);
  // The end of the input: hands over a last line that had no LF.
  core::Result<bool> Finish(const LineFunc& on_line);

 private:
  core::Error TooLong() const;
  std::string partial_;
  std::size_t max_line_;
};

// Payload of the "warming" and "ready" events.
struct WarmingMeta {
  std::string state;
  std::string role;      // omitted from JSON when empty
  std::string instance;  // omitted from JSON when empty

  bool operator==(const WarmingMeta&) const = default;
};

void to_json(core::Json& j, const WarmingMeta& m);
// Strict: a JSON object (or null) whose present keys are strings.
bool ParseWarmingMeta(const core::Json& j, WarmingMeta& out);

// What the stream reader takes from one chunk: the top-level "model", the first choice's
// "delta"."content", and whether a top-level "usage" key is there (such a chunk gets the
// full parse). Where a key repeats, the last one counts, as in a parsed document.
struct ChunkFields {
  bool top_object = false;
  bool usage = false;
  std::string model;
  // The last top-level "choices": an array whose first element is an object with "delta".
  bool choices_array = false;
  bool first_object = false;
  bool delta_object = false;
  std::string content;

  bool operator==(const ChunkFields&) const = default;
};
// The quick reader for the common chunk: true when the text is JSON it fully checked (its
// fields filled in); false when the text is not valid JSON or holds something the reader
// leaves to the library (a number with an exponent or many digits, a byte that is not
// well-formed UTF-8, an escaped lone surrogate, a top level that is not an object).
bool ReadChunkQuick(std::string_view text, ChunkFields& out);
// The same through the JSON library's event reader; false when the text is not valid JSON.
bool ReadChunkWithLibrary(std::string_view text, ChunkFields& out);

struct StreamCallbacks {
  std::function<void(const std::string& text)> on_delta;                              // required
  std::function<void(std::int64_t output_tokens_est, double elapsed_s)> on_usage_delta;  // optional
  std::function<void(const WarmingMeta&)> on_warming;                                   // optional
};

// The per-attempt parser of stream lines. It updates the client's last model (only while
// it is empty) and last usage (when a chunk carries a usage block).
class StreamParser {
 public:
  StreamParser(const StreamCallbacks& callbacks, std::string& last_model, Usage& last_usage);

  // Handles one line; false once the "[DONE]" line has been seen.
  bool Line(std::string_view line);
  // Non-empty text pieces handed to on_delta so far.
  int pieces() const { return pieces_; }
  bool done() const { return done_; }
  // Whether any data line so far was one of the stream's own: "[DONE]", a chunk that is
  // a JSON object, or the payload of a warming, ready or usage_delta event. A body
  // without one (an error page, plain JSON, noise) is no answer at all.
  bool saw_valid_data() const { return valid_data_; }

 private:
  // False when the payload is not a JSON object.
  bool Chunk(std::string_view payload);
  void ChunkWithUsage(std::string_view payload);

  const StreamCallbacks& callbacks_;
  std::string& last_model_;
  Usage& last_usage_;
  std::string event_;
  int pieces_ = 0;
  bool done_ = false;
  bool valid_data_ = false;
};

}  // namespace tavrune::llm

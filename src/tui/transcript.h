// The JSON-lines transcript of one request: one object per line, keys in alphabetical
// order, each with "type" and the local time "t". Written to
// <workdir>/.tavrune/projects/<project>/sessions/<stamp>.jsonl for evaluation harnesses and
// later reading; never read back by the program. A transcript whose file cannot be made is
// inert, and write failures (a full disk) are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "tui/log_files.h"

namespace tavrune::tui {

// Running sums of a request's usage, as the assistant records carry them.
struct TranscriptUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_create_tokens = 0;
  double cost_estimate = 0;
};

class JSONLTranscript {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  JSONLTranscript() = default;  // inert
  JSONLTranscript(JSONLTranscript&&) noexcept = default;
  JSONLTranscript& operator=(JSONLTranscript&&) noexcept = default;
  ~JSONLTranscript() { Close(); }

  // Adds "t" and writes the record as one line.
  void write(core::Json record);
  void LogAssistant(std::int64_t round, const std::string& text, const TranscriptUsage& usage);
  void LogSessionEnd(std::int64_t rounds, std::int64_t tokens, bool failed, const std::string& model,
                     bool repetition, double cost);
  void Close();

  // The file's path; empty when the transcript is inert.
  const std::string& Path() const { return path_; }
  bool Active() const { return static_cast<bool>(f_); }

 private:
  friend JSONLTranscript NewJSONLTranscript(const std::string&, const LogPlace&, NowFunc);
  std::string path_;
  FilePtr f_;
  Redactor redactor_;
  NowFunc now_;
};

// Opens a new transcript for the task and writes its "session_start" record (task, cwd).
JSONLTranscript NewJSONLTranscript(const std::string& task, const LogPlace& place, JSONLTranscript::NowFunc now = {});
JSONLTranscript NewJSONLTranscript(const std::string& task);

}  // namespace tavrune::tui

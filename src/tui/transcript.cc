/*
 * Creates and writes the JSON-lines transcript. NewJSONLTranscript makes the folder, opens a fresh
 * file named from the clock and writes the start record. Every later record goes through write,
 * which stamps it, removes account keys from the serialized line and flushes it. A failure while
 * making the folder or the file returns an inert transcript, and write on it does nothing.
 */
#include "tui/transcript.h"

#include "core/atomic_file.h"

namespace tavrune::tui {

JSONLTranscript NewJSONLTranscript(const std::string& task, const LogPlace& place, JSONLTranscript::NowFunc now) {
  JSONLTranscript t;
  // An injected clock fixes the file name and every "t" stamp; without one the system clock is
  // used.
  t.now_ = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  const std::string dir = TranscriptDir(place);
  if (!core::MakeDirs(dir, 0700).ok()) return t;
  t.f_ = CreateFresh(dir, FileStamp(t.now_()), ".jsonl", &t.path_);
  if (!t.f_) {
    t.path_.clear();
    return t;
  }
  t.redactor_ = Redactor::AccountKeys();
  t.write({{"type", "session_start"}, {"task", task}, {"cwd", place.workdir}});
  return t;
}

JSONLTranscript NewJSONLTranscript(const std::string& task) { return NewJSONLTranscript(task, CurrentLogPlace()); }

void JSONLTranscript::write(core::Json record) {
  if (!f_ || !record.is_object()) return;
  record["t"] = RFC3339Nano(now_());
  // Keys are removed from the serialized text, so the redaction covers every field of the record.
  std::string line = redactor_.Apply(core::Dump(record)) + "\n";
  // A full disk or a vanished file makes the write fail; the run goes on without it.
  std::fwrite(line.data(), 1, line.size(), f_.get());
  std::fflush(f_.get());
}

void JSONLTranscript::LogAssistant(std::int64_t round, const std::string& text, const TranscriptUsage& usage) {
  write({{"type", "assistant_message"},
         {"round", round},
         {"content", text},
         {"usage",
          {{"input_tokens", usage.input_tokens},
           {"output_tokens", usage.output_tokens},
           {"cache_read_tokens", usage.cache_read_tokens},
           {"cache_create_tokens", usage.cache_create_tokens},
           {"cost_estimate", usage.cost_estimate}}}});
}

void JSONLTranscript::LogSessionEnd(std::int64_t rounds, std::int64_t tokens, bool failed, const std::string& model,
                                   bool repetition, double cost) {
  write({{"type", "session_end"},
         {"rounds", rounds},
         {"tokens", tokens},
         {"cost", cost},
         {"failed", failed},
         {"model", model},
         {"repetition_detected", repetition}});
}

void JSONLTranscript::Close() { f_.reset(); }

}  // namespace tavrune::tui

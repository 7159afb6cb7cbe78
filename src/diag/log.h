// Two of the diagnostic channels:
//  - the standard diagnostic logger: bracketed lines such as "[tavrune/mcp] ...";
//    command-line use points it at a discarding sink at start-up;
//  - the structured event logger: one line per event, key=value text or JSON, on standard
//    output, tuned by TAVRUNE_LOG_LEVEL and TAVRUNE_LOG_FORMAT.
// The third channel, the debug trace file, is in trace.h.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrune::diag {

// Writes one diagnostic line (a newline is added when missing).
void Printf(const char* fmt, ...) TVR_PRINTF_FORMAT(1, 2);
// Where diagnostic lines go; null discards them. The default is standard error.
void SetDiagnosticSink(std::function<void(const std::string&)> sink);
void DiscardDiagnostics();

// --- Structured events ---------------------------------------------------------------

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a record, and attributes in order: {{"latency_ms", 812}, {"model", "m1"}}.
using KeyValue = std::pair<std::string, core::Json>;
using KeyValues = std::initializer_list<KeyValue>;

// "debug", "warn" or "warning", "error" (any case); anything else is info.
Level ParseLevel(std::string_view text);
const char* LevelName(Level level);

class StructuredLogger {
 public:
  // out receives whole lines ending in "\n"; null discards everything.
  StructuredLogger(Level min_level, bool text_format, std::function<void(const std::string&)> out);
  // A logger that writes nothing.
  static std::unique_ptr<StructuredLogger> Discarding();
  // A logger on standard output, set from TAVRUNE_LOG_LEVEL and TAVRUNE_LOG_FORMAT.
  static std::unique_ptr<StructuredLogger> FromEnvironment();

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message, KeyValues kv = {});
  void Log(Level level, std::string_view message, const std::vector<KeyValue>& kv);

  // The line for one record with the given time text, "\n" included.
  std::string Format(Level level, std::string_view message, const std::vector<KeyValue>& kv,
                     std::string_view time_text) const;

 private:
  Level min_level_;
  bool text_;
  std::function<void(const std::string&)> out_;
  std::mutex mu_;
};

// Makes the structured logger discard everything. Command-line start-up calls it first;
// the logger is built once, so whichever of InitCLI and the first Logger() comes first
// decides.
void InitCLI();
// The process-wide structured logger (built from the environment on first use).
StructuredLogger& Logger();

// An info record with "type" = "event", "stage" = stage, then the given pairs.
void Event(std::string_view stage, std::string_view message, KeyValues kv = {});
// The same at warn level.
void Warn(std::string_view stage, std::string_view message, KeyValues kv = {});

// An optional request id carried by a context; the context forms of Event and Warn add
// it as "req_id" after the given pairs.
inline constexpr core::ValueKey<std::string> kRequestID{"req_id"};
void Event(const core::Ctx& ctx, std::string_view stage, std::string_view message, KeyValues kv = {});
void Warn(const core::Ctx& ctx, std::string_view stage, std::string_view message, KeyValues kv = {});

}  // namespace tavrune::diag

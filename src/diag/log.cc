/*
 * Implements two logging channels. Printf formats a line and hands it to a replaceable sink
 * guarded by one mutex; the sink starts out writing to standard error. StructuredLogger renders
 * records as key=value text or ordered JSON and writes them under its own mutex. One process-wide
 * logger is built by whichever of InitCLI and Logger runs first, and Event and Warn go through
 * Record to add type, stage and request id.
 */
#include "diag/log.h"

#include <time.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/clock.h"
#include "core/strings.h"
#include "platform/home.h"

namespace tavrune::diag {

namespace {
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  return sink;
}
}  // namespace

void Printf(const char* fmt, ...) {
  {
    std::lock_guard lock(SinkMutex());
    // A discarded sink skips formatting; the sink can change before the second lock, so it is
    // checked again before the call.
    if (!Sink()) return;
  }
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring vsnprintf consumes ap, so a copy is kept for the pass that writes.
  va_copy(ap2, ap);
  // With a null buffer the result is the length without the NUL: "%s-%d" with "a", 7 gives 3, the
  // buffer is sized 4, then trimmed to 3. Zero or a negative result leaves the line empty, which
  // becomes just "\n".
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), fmt, ap2);
    line.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(SinkMutex());
  // The sink runs with the mutex held, so a sink that calls Printf or SetDiagnosticSink would lock
  // it again and deadlock.
  if (Sink()) Sink()(line);
}

void SetDiagnosticSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void DiscardDiagnostics() { SetDiagnosticSink(nullptr); }

// --- Structured events ---------------------------------------------------------------

namespace {

// Local time as 2006-01-02T15:04:05.000+09:00.
std::string TimeText() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second, 0 to 999.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tm = core::LocalTm(secs);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0900
  std::string z(zone);
  // strftime gives "+0900"; inserting at index 3 yields "+09:00". Any other length passes through
  // unchanged.
  if (z.size() == 5) z.insert(3, ":");
  return core::Sprintf("%s.%03d%s", date, static_cast<int>(ms), z.c_str());
}

// A key or value of a text record: bare when that is unambiguous, else quoted.
std::string TextToken(std::string_view s) {
  std::string quoted = core::Quote(s);
  // Bare only when quoting added nothing but the two quotes and the text is non-empty with no
  // space or '=': ok stays ok, while "a b" and the empty string come out quoted.
  bool plain = !s.empty() && quoted.size() == s.size() + 2 && s.find_first_of(" =") == std::string_view::npos;
  return plain ? std::string(s) : quoted;
}

std::string TextValue(const core::Json& v) {
  if (v.is_string()) return TextToken(v.get_ref<const std::string&>());
  if (v.is_null()) return "null";
  // Non-strings are dumped as JSON and then tokenized, so 812 stays bare while {"a":1} is quoted
  // because its quotes need escapes.
  return TextToken(core::Dump(v));
}

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string t = core::ToLower(text);
  if (t == "debug") return Level::kDebug;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  // Empty or unknown text, such as an unset variable, gives info.
  return Level::kInfo;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

StructuredLogger::StructuredLogger(Level min_level, bool text_format, std::function<void(const std::string&)> out)
    : min_level_(min_level), text_(text_format), out_(std::move(out)) {}

std::unique_ptr<StructuredLogger> StructuredLogger::Discarding() {
  // A null out makes Enabled false at every level, so the minimum level never matters.
  return std::make_unique<StructuredLogger>(Level::kError, true, nullptr);
}

std::unique_ptr<StructuredLogger> StructuredLogger::FromEnvironment() {
  Level level = ParseLevel(platform::GetEnv("TAVRUNE_LOG_LEVEL").value_or(""));
  // Any format other than "text", in any case, gives JSON.
  bool text = core::ToLower(platform::GetEnv("TAVRUNE_LOG_FORMAT").value_or("")) == "text";
  return std::make_unique<StructuredLogger>(level, text, [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

bool StructuredLogger::Enabled(Level level) const {
  // Levels compare by their numbers (-4, 0, 4, 8), so a minimum of warn lets warn and error
  // through.
  return out_ != nullptr && static_cast<int>(level) >= static_cast<int>(min_level_);
}

std::string StructuredLogger::Format(Level level, std::string_view message, const std::vector<KeyValue>& kv,
                                     std::string_view time_text) const {
  std::string line;
  if (text_) {
    line += "time=" + TextToken(time_text);
    line += " level=";
    line += LevelName(level);
    line += " msg=" + TextToken(message);
    for (const auto& [k, v] : kv) line += " " + TextToken(k) + "=" + TextValue(v);
  } else {
    // Built by hand so that the fields keep their order.
    line += "{\"time\":" + core::Dump(core::Json(std::string(time_text)));
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":" + core::Dump(core::Json(std::string(message)));
    for (const auto& [k, v] : kv) line += "," + core::Dump(core::Json(k)) + ":" + core::Dump(v);
    line += "}";
  }
  line += "\n";
  return line;
}

void StructuredLogger::Log(Level level, std::string_view message, const std::vector<KeyValue>& kv) {
  if (!Enabled(level)) return;
  // The line is built before locking, so only the write is serialized and lines from concurrent
  // threads never interleave.
  std::string line = Format(level, message, kv, TimeText());
  std::lock_guard lock(mu_);
  out_(line);
}

void StructuredLogger::Log(Level level, std::string_view message, KeyValues kv) {
  if (!Enabled(level)) return;
  // Checking first avoids copying the list into a vector for a record that would be dropped.
  Log(level, message, std::vector<KeyValue>(kv));
}

namespace {

std::once_flag g_logger_once;
std::unique_ptr<StructuredLogger> g_logger;

void Record(Level level, const core::Ctx* ctx, std::string_view stage, std::string_view message, KeyValues kv) {
  StructuredLogger& logger = Logger();
  if (!logger.Enabled(level)) return;
  std::vector<KeyValue> attrs;
  attrs.reserve(kv.size() + 3);
  attrs.emplace_back("type", "event");
  attrs.emplace_back("stage", std::string(stage));
  attrs.insert(attrs.end(), kv.begin(), kv.end());
  // The request id goes after the caller's pairs, and only when the context is non-empty and holds
  // one.
  if (ctx != nullptr && *ctx) {
    if (const std::string* id = (*ctx)->Value(kRequestID)) attrs.emplace_back("req_id", *id);
  }
  logger.Log(level, message, attrs);
}

}  // namespace

void InitCLI() {
  // Shares the once flag with Logger, so a later InitCLI does nothing.
  std::call_once(g_logger_once, [] { g_logger = StructuredLogger::Discarding(); });
}

StructuredLogger& Logger() {
  std::call_once(g_logger_once, [] { g_logger = StructuredLogger::FromEnvironment(); });
  return *g_logger;
}

void Event(std::string_view stage, std::string_view message, KeyValues kv) {
  Record(Level::kInfo, nullptr, stage, message, kv);
}

void Warn(std::string_view stage, std::string_view message, KeyValues kv) {
  Record(Level::kWarn, nullptr, stage, message, kv);
}

void Event(const core::Ctx& ctx, std::string_view stage, std::string_view message, KeyValues kv) {
  Record(Level::kInfo, &ctx, stage, message, kv);
}

void Warn(const core::Ctx& ctx, std::string_view stage, std::string_view message, KeyValues kv) {
  Record(Level::kWarn, &ctx, stage, message, kv);
}

}  // namespace tavrune::diag

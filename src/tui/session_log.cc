/*
 * Writes the text log of one request. NewSessionLog makes the folder, creates a fresh ".log" file
 * and writes a header with the local date, time and task. Each Log method then builds a block of
 * text, with clock stamps and rules, and hands it to Put, which redacts account keys and flushes.
 * If the folder or file cannot be made, the log has no file and every write does nothing.
 * ValueText and FloatText render the non-string argument values.
 */
#include "tui/session_log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "core/atomic_file.h"
#include "core/strings.h"

namespace tavrune::tui {

namespace {

// The glyph is a multi-byte character, so the result is 52 glyphs, not 52 bytes.
std::string Rule(const char* glyph) {
  std::string out;
  for (int i = 0; i < 52; ++i) out += glyph;
  return out;
}

// Converts to local calendar time with the platform's reentrant call.
std::string LocalFormat(std::chrono::system_clock::time_point t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// A number's default text form: the shortest digits that read back as the same value, in
// the %g layout (an exponent below 1e-4 and from 1e+06 on).
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  int prec = 1;
  std::string digits;
  // Tries 1 to 17 significant digits and stops at the first text that parses back to exactly v; 17
  // is always enough for a double. For 0.1 this stops at prec 1 with "1e-01".
  for (; prec <= 17; ++prec) {
    digits = core::Sprintf("%.*e", prec - 1, v);
    if (std::strtod(digits.c_str(), nullptr) == v) break;
  }
  // digits is d.ddde±XX; the decimal exponent decides the layout.
  int exp = std::atoi(digits.c_str() + digits.find('e') + 1);
  // 1234567.0 gives "1.234567e+06" and exp 6, so it keeps the exponent layout with at least two
  // exponent digits.
  if (exp < -4 || exp >= 6) {
    std::string mant = digits.substr(0, digits.find('e'));
    return mant + core::Sprintf("e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  // The fixed layout keeps prec significant digits. 0.1 has prec 1 and exp -1, so it gets 1
  // decimal and prints "0.1". 1500 has prec 2 and exp 3, so it gets 0 decimals and prints "1500".
  int decimals = std::max(0, prec - 1 - exp);
  return core::Sprintf("%.*f", decimals, v);
}

}  // namespace

std::string ValueText(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::string:
      return v.get<std::string>();
    case core::Json::value_t::null:
      return "<nil>";
    case core::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float:
      // All three number kinds go through double and FloatText, so 42 prints as "42".
      return FloatText(v.get<double>());
    case core::Json::value_t::array: {
      std::string out = "[";
      // Elements are joined by single spaces and nested values render recursively, e.g. [1,"a"]
      // becomes "[1 a]".
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + ValueText(v[i]);
      return out + "]";
    }
    case core::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + ValueText(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return core::Dump(v);
  }
}

SessionLog NewSessionLog(const std::string& task, const LogPlace& place, SessionLog::NowFunc now) {
  SessionLog log;
  // Without a clock, the system clock is used.
  log.now_ = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  const std::string dir = tavruneLogDir(place);
  // Returns the inert log with an empty path.
  if (!core::MakeDirs(dir, 0700).ok()) return log;
  auto t = log.now_();
  log.f_ = CreateFresh(dir, FileStamp(t), ".log", &log.path_);
  if (!log.f_) {
    // Clearing the path keeps Path() empty for an inert log.
    log.path_.clear();
    return log;
  }
  // The redactor is set before the first Put, so the header is redacted too.
  log.redactor_ = Redactor::AccountKeys();
  log.Put("=== Tavrune Session " + LocalFormat(t, "%Y-%m-%d %H:%M:%S") + " ===\nTask: " + task + "\n\n");
  return log;
}

SessionLog NewSessionLog(const std::string& task) { return NewSessionLog(task, CurrentLogPlace()); }

std::string SessionLog::Clock() const { return LocalFormat(now_(), "%H:%M:%S"); }

void SessionLog::Put(const std::string& text) {
  if (!f_) return;
  std::string data = redactor_.Apply(text);
  std::fwrite(data.data(), 1, data.size(), f_.get());
  // Flushing after every write keeps the file current if the process ends abruptly.
  std::fflush(f_.get());
}

void SessionLog::LogToolCall(const std::string& tool, const core::Json& args) {
  if (!f_) return;
  std::string out = "[" + Clock() + "] TOOL: " + tool + "\n";
  if (args.is_object()) {
    // nlohmann's object keeps its keys sorted.
    for (const auto& [key, value] : args.items()) {
      if (value.is_string()) {
        // A multi-line string puts its first line after the key and indents each following line by
        // eight spaces.
        auto lines = core::Split(value.get<std::string>(), "\n");
        out += "  " + key + ": " + lines[0] + "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) out += "        " + lines[i] + "\n";
      } else {
        out += "  " + key + ": " + ValueText(value) + "\n";
      }
    }
  }
  Put(out);
}

void SessionLog::LogToolResult(const std::string& result) {
  const std::string rule = Rule("─");
  Put(rule + "\n" + result + "\n" + rule + "\n\n");
}

void SessionLog::LogLLMResponse(std::int64_t round, const std::string& text) {
  const std::string rule = Rule("═");
  // The round is cast to long long to match %lld.
  Put("\n" + rule + "\n" + core::Sprintf("[%s] LLM RESPONSE (round %lld)", Clock().c_str(), static_cast<long long>(round)) +
      "\n" + rule + "\n" + text + "\n" + rule + "\n\n");
}

void SessionLog::LogError(const std::string& text) { Put("[" + Clock() + "] ERROR: " + text + "\n\n"); }

// Also run by the destructor; afterwards Put finds no file and writes nothing.
void SessionLog::Close() { f_.reset(); }

}  // namespace tavrune::tui

/*
 * Writes the opt-in debug trace through one process-wide Trace record that holds the open file,
 * its lock, the clock and the state-line bookkeeping. Every public writer first checks the atomic
 * enabled flag, then takes the lock and checks the file again before writing. Init closes any
 * earlier file and opens a new one only when the environment switches tracing on, then marks the
 * session start. State pairs share one line per millisecond stamp, and each other kind of write
 * first ends that open line. Each write is flushed at once.
 */
#include "diag/trace.h"

#include "core/atomic_file.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/clock.h"
#include "core/strings.h"
#include "core/private_file.h"
#include "core/u8path.h"
#include "platform/home.h"

namespace tavrune::diag::trace {

namespace {

// mu guards file and the state-line fields. clock and enabled are atomic so they can be read
// without the lock.
struct Trace {
  std::mutex mu;
  std::FILE* file = nullptr;
  // True while the file's last text is a state line whose newline has not been written yet.
  bool state_line_open = false;
  std::string state_time;  // time text of the open state line
  // Null means the system clock is used; SetClock replaces it in tests.
  std::atomic<core::Clock*> clock{nullptr};
  std::atomic<bool> enabled{false};
};

Trace& T() {
  static auto* t = new Trace();  // never destroyed: threads may trace during exit
  return *t;
}

std::chrono::system_clock::time_point Now() {
  core::Clock* c = T().clock.load();
  return c != nullptr ? c->Now() : std::chrono::system_clock::now();
}

struct tm LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  return core::LocalTm(secs);
}

// 15:04:05.000
std::string Stamp() {
  auto now = Now();
  struct tm tm = LocalTime(now);
  auto since = now.time_since_epoch();
  // This is the millisecond within the current second: 5123 ms since the epoch minus 5 s leaves
  // 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since) -
            std::chrono::duration_cast<std::chrono::seconds>(since);
  return core::Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms.count()));
}

// Writes s straight through to the file; the caller holds the lock.
void WriteLocked(std::string_view s) {
  Trace& t = T();
  // Writes are dropped when no file is open, as after Close or a failed Init. Flushing each write
  // leaves everything written so far in the file.
  if (t.file == nullptr) return;
  std::fwrite(s.data(), 1, s.size(), t.file);
  std::fflush(t.file);
}

void EndStateLineLocked() {
  Trace& t = T();
  // The pending newline is written only here, so a state line stays open until another kind of
  // write or Close ends it.
  if (t.state_line_open) {
    WriteLocked("\n");
    t.state_line_open = false;
    t.state_time.clear();
  }
}

void CloseLocked() {
  Trace& t = T();
  EndStateLineLocked();
  if (t.file != nullptr) std::fclose(t.file);
  t.file = nullptr;
  // Clearing enabled makes later writers return before they take the lock.
  t.enabled = false;
}

namespace fs = std::filesystem;
// Appending, and not inherited by child processes.
#if defined(_WIN32)
constexpr const char* kAppendMode = "abN";
#elif defined(__GLIBC__)
constexpr const char* kAppendMode = "abe";
#else
constexpr const char* kAppendMode = "ab";
#endif

// Makes the folder and its missing parents, each created with mode 0700 (a folder that is
// already there keeps its mode).
bool MakeFolders(const fs::path& dir) { return core::MakeDirs(core::PathText(dir), 0700).ok(); }

// Splits v at 10^digits and drops trailing zeros from the fraction. With 6 digits, 16000001 gives
// "16.000001" and 20000000 gives "20". With 3 digits, 1500 gives "1.5".
std::string FracText(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = core::Sprintf("%0*llu", digits, static_cast<unsigned long long>(v % scale));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

// The application-data folder from the environment takes precedence. Otherwise the home folder is
// used, and an empty home gives an empty path, which leaves Init off.
std::string FilePath() {
  std::string dir;
  if (auto app = platform::LocalAppDataFromEnv()) {
    dir = *app + "/Orvenic/Tavrune/logs";
  } else {
    std::string home = platform::UserHomeDir();
    if (home.empty()) return "";
    dir = home + "/.tavrune/logs";
  }
  return dir + "/debug.log";
}

void Init() {
  Trace& t = T();
  std::lock_guard lock(t.mu);
  // Closing first means a repeated Init starts a new session instead of keeping the old file open.
  CloseLocked();
  // Only the exact text "1" switches tracing on, so "true" or "1 " leave it off.
  if (platform::GetEnv("TAVRUNE_DEBUG") != "1") return;
  std::string path = FilePath();
  if (path.empty()) return;
  fs::path file = core::U8Path(path);
  if (!MakeFolders(file.parent_path())) return;
  std::FILE* f = core::OpenPrivateFile(path, kAppendMode);
  if (f == nullptr) return;
  t.file = f;
  // enabled is set only after the file has opened, so a failure on any earlier step leaves the
  // trace off.
  t.enabled = true;
  struct tm tm = LocalTime(Now());
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  // The leading newline separates this session from text an earlier session appended.
  WriteLocked(core::Sprintf("\n─── debug session start %s ───\n", when));
}

bool Enabled() { return T().enabled.load(); }

void Log(const char* fmt, ...) {
  // The unlocked check keeps a disabled trace cheap. The file is checked again under the lock
  // because Close may run in between.
  if (!Enabled()) return;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures and consumes ap, so the second pass needs the copy ap2. The
  // buffer gets one extra byte for the terminator and is then cut to n. Zero or a negative n
  // leaves text empty.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  // One trailing newline is dropped because the line adds its own.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Trace& t = T();
  std::lock_guard lock(t.mu);
  if (t.file == nullptr) return;
  // A pending state line is ended first so that this line starts on its own.
  EndStateLineLocked();
  WriteLocked(Stamp() + " " + text + "\n");
}

void Hex(std::string_view label, std::string_view bytes) {
  if (!Enabled()) return;
  std::string hex;
  hex.reserve(bytes.size() * 2);
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    // Each byte becomes two lower-case digits, high nibble first, so 0x1b gives "1b".
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  Trace& t = T();
  std::lock_guard lock(t.mu);
  if (t.file == nullptr) return;
  EndStateLineLocked();
  WriteLocked(Stamp() + " " + std::string(label) + ": " + hex + "  " + core::Quote(bytes) + "\n");
}

void StateText(std::string_view key, std::string_view value) {
  if (!Enabled()) return;
  Trace& t = T();
  std::lock_guard lock(t.mu);
  if (t.file == nullptr) return;
  std::string now = Stamp();
  // A new state line starts when none is open or the millisecond stamp has changed. Otherwise the
  // pair joins the current line. Pairs never write a newline themselves.
  if (!t.state_line_open || now != t.state_time) {
    EndStateLineLocked();
    WriteLocked(now);
    t.state_line_open = true;
    t.state_time = now;
  }
  WriteLocked("  " + std::string(key) + "=" + std::string(value));
}

void Snapshot(std::string_view label, std::string_view text) {
  if (!Enabled()) return;
  // Stripping is done before the lock is taken, so the lock is held only for the write.
  std::string clean = StripAnsi(text);
  Trace& t = T();
  std::lock_guard lock(t.mu);
  if (t.file == nullptr) return;
  EndStateLineLocked();
  // The leading newline sets the snapshot apart as its own block after any ended state line.
  WriteLocked("\n" + Stamp() + " SNAPSHOT[" + std::string(label) + "]:\n" + clean + "\n");
}

std::function<void()> Timing(std::string label) {
  // If tracing is off when Timing is called, the returned function does nothing, even if tracing
  // is turned on before it runs.
  if (!Enabled()) return [] {};
  auto start = Now();
  return [label = std::move(label), start] {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - start);
    // Only more than 16 ms counts as slow: exactly 16 ms is not marked, but 16.001 ms is.
    const char* prefix = elapsed > std::chrono::milliseconds(16) ? "⚠ SLOW " : "";
    Log("%sTIMING[%s]: %s", prefix, label.c_str(), FormatDuration(elapsed).c_str());
  };
}

void Close() {
  Trace& t = T();
  std::lock_guard lock(t.mu);
  CloseLocked();
}

void SetClock(core::Clock* clock) { T().clock.store(clock); }

std::string FloatText(double v) {
  // Tries 1 to 17 significant digits and returns the first text that reads back as exactly v.
  // Seventeen digits round-trip every finite double, so the final return is reached only by values
  // that never compare equal, such as NaN.
  for (int precision = 1; precision <= 17; ++precision) {
    std::string s = core::Sprintf("%.*g", precision, v);
    if (std::strtod(s.c_str(), nullptr) == v) return s;
  }
  return core::Sprintf("%.17g", v);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  bool negative = ns < 0;
  // The magnitude is computed as -(ns+1)+1 with the addition in unsigned arithmetic, so negating
  // the most negative count cannot overflow.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = FracText(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = FracText(u, 6) + "ms";
  } else {
    // From one second up, hours and minutes are whole numbers, and minutes are shown whenever
    // hours are. Seconds keep nanosecond precision, so 3723.5 s becomes "1h2m3.5s".
    std::uint64_t secs = u / 1000000000;
    std::uint64_t hours = secs / 3600;
    std::uint64_t minutes = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += FracText(secs % 60 * 1000000000 + u % 1000000000, 9) + "s";
  }
  return negative ? "-" + out : out;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Only ESC '[' followed by digits and semicolons and ending in a letter is removed. A sequence
    // containing any other character, such as '?', or one cut off at the end, is copied unchanged.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace tavrune::diag::trace

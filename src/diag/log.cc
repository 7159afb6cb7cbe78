#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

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
    if (!Sink()) return;
  }
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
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
  if (Sink()) Sink()(line);
}

void SetDiagnosticSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void DiscardDiagnostics() { SetDiagnosticSink(nullptr); }

}  // namespace tavrune::diag

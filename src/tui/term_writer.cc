/*
 * Every console print goes through one replaceable writer. getTermOut returns the installed
 * writer, or a single shared standard-output writer when none is set, and tprintf formats into a
 * buffer before making one Write. Callers hold the returned shared_ptr, so a writer replaced by
 * setTermOut stays alive until the prints already using it finish.
 */
#include "tui/term_writer.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/console.h"

namespace tavrune::tui {

namespace {

class Stdout final : public TermWriter {
 public:
  void Write(std::string_view data) override {
    if (data.empty()) return;
    // Console output never fails a command; a closed standard output is ignored.
    (void)platform::WriteStd(platform::StdStream::kOut, data);
  }
};

std::shared_mutex g_mu;
std::shared_ptr<TermWriter> g_out;

}  // namespace

std::shared_ptr<TermWriter> StdoutWriter() {
  static const std::shared_ptr<TermWriter> out = std::make_shared<Stdout>();
  return out;
}

std::shared_ptr<TermWriter> getTermOut() {
  {
    std::shared_lock lock(g_mu);
    if (g_out) return g_out;
  }
  return StdoutWriter();
}

void setTermOut(std::shared_ptr<TermWriter> writer) {
  std::unique_lock lock(g_mu);
  g_out = std::move(writer);
}

void tprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // A call with no buffer only measures the text. ap is copied because a va_list can be walked
  // only once, and the second call needs it whole. A negative n (a format error) or a zero n
  // prints nothing.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n > 0) {
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    getTermOut()->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  va_end(ap);
}

int termWidthFrom(int columns) { return columns < 20 ? 80 : columns; }

int termWidth() { return termWidthFrom(platform::ConsoleColumns()); }

}  // namespace tavrune::tui

// The terminal writer: the one process-wide writer every console line goes through, so
// that a raw capture (raw_capture.h) sees every byte. Standard output by default; the
// writer is fetched under a shared lock on every print and replaced under the exclusive one.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/strings.h"

namespace tavrune::tui {

class TermWriter {
 public:
  virtual ~TermWriter() = default;
  // Writes all of data; failures are the writer's own business (console output never fails
  // a command).
  virtual void Write(std::string_view data) = 0;
};

// Standard output, flushed after every write.
std::shared_ptr<TermWriter> StdoutWriter();

std::shared_ptr<TermWriter> getTermOut();
// Replaces the writer; null restores standard output.
void setTermOut(std::shared_ptr<TermWriter> writer);

// The operands' text forms one after another.
template <class... Args>
void tprint(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  getTermOut()->Write(os.str());
}
// printf-style formatting.
void tprintf(const char* fmt, ...) TVR_PRINTF_FORMAT(1, 2);
// The operands separated by blanks, then a newline.
template <class... Args>
void tprintln(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << args, first = false), ...);
  os << '\n';
  getTermOut()->Write(os.str());
}

// Columns of the terminal on standard output; 80 when unknown or narrower than 20.
int termWidth();
// The rule termWidth applies to a width read from the console (negative: none read).
int termWidthFrom(int columns);

}  // namespace tavrune::tui

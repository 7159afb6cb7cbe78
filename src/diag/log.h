// The standard diagnostic logger: bracketed lines such as "[tavrune/mcp] ...".
// Command-line use points it at a discarding sink at start-up.
#pragma once

#include <functional>
#include <string>

namespace tavrune::diag {

// Writes one diagnostic line (a newline is added when missing).
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Where diagnostic lines go; null discards them. The default is standard error.
void SetDiagnosticSink(std::function<void(const std::string&)> sink);
void DiscardDiagnostics();

}  // namespace tavrune::diag

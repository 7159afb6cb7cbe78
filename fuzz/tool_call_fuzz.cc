// Tool-call extraction on random and mutated model answers: whatever the text, the reader
// returns calls with a tool name and an object of arguments, never crashes, and the failed
// call check looks at the same text without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/parser.h"
#include "core/json.h"
#include "diag/log.h"

using namespace tavrune;

// The diagnostic log goes nowhere, as in command-line use.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  diag::DiscardDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto calls = agent::parseToolCalls(text);
  for (const auto& call : calls) {
    if (call.Tool.empty()) std::abort();
    if (!call.Args.is_object()) std::abort();
    // The arguments go out again as JSON (events, hooks, the serve stream).
    (void)core::Dump(call.Args);
    (void)agent::normalizeKey(call.Args);
  }
  const bool failed = agent::looksLikeFailedToolCall(text);
  // A failed call is only ever claimed for an answer that holds a fence.
  if (failed && text.find("```") == std::string::npos) std::abort();
  return 0;
}

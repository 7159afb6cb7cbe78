// The plain-text run mode: every event of a run printed as marker lines for scripts.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "agent/event.h"
#include "core/error.h"

namespace tavrune::app {

// One rule 48 columns wide, printed after each block.
extern const char* const kSeparator;
inline constexpr std::size_t kDisplayLimit = 16000;
inline constexpr int kMaxAutoContinue = 5;

struct PlainOutput {
  std::function<void(const std::string&)> out;  // standard output
  std::function<void(const std::string&)> err;  // standard error
  static PlainOutput Std();
};

// The OnEvent printer of the plain-text mode.
agent::OnEvent NewPlainPrinter(PlainOutput output);

core::Status runPlain(const std::string& task, bool json);
core::Status RunPlainWithOpts(const std::string& task, bool json);
core::Status runPlainText(const std::string& task);

}  // namespace tavrune::app

// The one-shot mode (a task on the command line, no flags): each round's answer printed
// whole as it completes, with tool-call blocks removed, and one line per tool. Everything
// goes through the terminal writer and is captured for the last-session replay.
#pragma once

#include <functional>
#include <string>

#include "agent/event.h"
#include "core/error.h"

namespace tavrune::app {

// The printer; `err` receives the error lines meant for standard error.
agent::OnEvent NewOneShotPrinter(std::function<void(const std::string&)> err);

// Always succeeds once the run has started; failures are printed.
core::Status RunOneShot(const std::string& task);

}  // namespace tavrune::app

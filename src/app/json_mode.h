// The JSON mode (`--plain --json`): a run's outcome as one indented JSON object for
// scripts, printed when the run is over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/event.h"
#include "app/plain.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrune::app {

// The event consumer of the JSON mode: prints nothing, remembers what the object needs.
class JSONCollector {
 public:
  void OnEvent(const agent::Event& ev);
  // {"task", "result", "tools_called" (null when no tool ran), "rounds", "elapsed_ms",
  //  "error" (left out when empty)}, in that order.
  core::OrderedJson Result(const std::string& task, std::int64_t elapsed_ms) const;

 private:
  std::string result_;
  std::string error_;
  std::vector<std::string> tools_;
  std::int64_t rounds_ = 0;
};

// Runs the task once and prints the object on `output.out`. Envelope parse errors and
// an object that cannot be encoded are returned; model and tool failures are in the object.
core::Status RunJSONMode(const std::string& task, const PlainOutput& output);

}  // namespace tavrune::app

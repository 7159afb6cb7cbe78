/*
 * Runs a task once and reduces its events to one JSON object printed at the end. JSONCollector
 * remembers the last done message, the last error, the highest round, and each tool name once in
 * first-seen order. RunJSONMode first lets EnvelopeSeam handle envelope tasks, then times the
 * graph run and prints the object indented by two.
 */
#include "app/json_mode.h"

#include <algorithm>
#include <chrono>

#include "agent/graph.h"
#include "agent/session.h"
#include "app/modes.h"

namespace tavrune::app {

void JSONCollector::OnEvent(const agent::Event& ev) {
  namespace e = agent::events;
  if (ev.Type == e::kDone) {
    result_ = ev.Message;
  } else if (ev.Type == e::kError) {
    error_ = ev.Message;
  } else if (ev.Type == e::kThinking) {
    if (ev.Data.is_object() && ev.Data.contains("round") && ev.Data["round"].is_number_integer()) {
      // max keeps the count from dropping when a lower round arrives later.
      rounds_ = std::max(rounds_, ev.Data["round"].get<std::int64_t>());
    }
  } else if (ev.Type == e::kToolStart) {
    // A linear search keeps each name once, in the order first started.
    if (std::find(tools_.begin(), tools_.end(), ev.Message) == tools_.end()) tools_.push_back(ev.Message);
  }
}

core::OrderedJson JSONCollector::Result(const std::string& task, std::int64_t elapsed_ms) const {
  core::OrderedJson out;
  out["task"] = task;
  out["result"] = result_;
  out["tools_called"] = tools_.empty() ? core::OrderedJson(nullptr) : core::OrderedJson(tools_);
  out["rounds"] = rounds_;
  out["elapsed_ms"] = elapsed_ms;
  if (!error_.empty()) out["error"] = error_;
  return out;
}

core::Status RunJSONMode(const std::string& task, const PlainOutput& output) {
  // Envelope notices must not mix into the JSON document on standard output: they go to
  // standard error.
  PlainOutput notices{output.err, output.err};
  if (auto handled = EnvelopeSeam(task, notices, true); handled.has_value()) return *handled;

  const auto start = std::chrono::steady_clock::now();
  agent::Session session;
  JSONCollector collector;
  agent::RunGraph(AgentContext(), task, session, [&collector](const agent::Event& ev) { collector.OnEvent(ev); });
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Invalid UTF-8 in a model answer is replaced rather than failing the whole command.
  output.out(core::Dump(collector.Result(task, elapsed), 2) + "\n");
  return core::Ok();
}

}  // namespace tavrune::app

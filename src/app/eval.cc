/*
 * Runs one task in eval mode and turns the agent's events into two outputs: answer text written
 * through an output callback, and structured records in a JSON-lines transcript. EvalPrinter keeps
 * state across events. Thinking events set the current round. Stream events add to the token and
 * cost sums. Open tool calls keep their start times keyed by call id, so the matching end event
 * can record a duration. RunEval sends the printer's output to standard output, runs the graph in
 * bypass permission mode, then closes the transcript and names its path on standard error.
 */
#include "app/eval.h"

#include <cstdio>

#include "agent/graph.h"
#include "agent/session.h"
#include "app/modes.h"
#include "core/strings.h"
#include "llm/usage.h"
#include "policy/mode.h"
#include "render/output_filters.h"
#include "tools/context_keys.h"

namespace tavrune::app {

EvalPrinter::EvalPrinter(tui::JSONLTranscript& transcript, std::function<void(const std::string&)> out, Clock clock)
    : transcript_(transcript),
      out_(std::move(out)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

void EvalPrinter::OnEvent(const agent::Event& ev) {
  namespace e = agent::events;
  const core::Json& data = ev.Data;
  if (ev.Type == e::kThinking) {
    // A thinking event without an integer round resets the round to 0 rather than keeping the old
    // one.
    round_ = data.is_object() && data.contains("round") && data["round"].is_number_integer()
                 ? data["round"].get<std::int64_t>()
                 : 0;
  } else if (ev.Type == e::kStream) {
    if (data.is_object() && data.contains("usage") && data["usage"].is_object()) {
      auto usage = data["usage"].get<llm::Usage>();
      // Overwritten, not added: it holds only the latest answer's input plus output tokens, while
      // sums_ accumulates.
      tokens_ = usage.InputTokens + usage.OutputTokens;
      if (!usage.Model.empty()) model_ = usage.Model;
      sums_.input_tokens += usage.InputTokens;
      sums_.output_tokens += usage.OutputTokens;
      sums_.cache_read_tokens += usage.CacheReadTokens;
      sums_.cache_create_tokens += usage.CacheCreateTokens;
    }
    if (data.is_object() && data.contains("cost_estimate") && data["cost_estimate"].is_number()) {
      cost_ += data["cost_estimate"].get<double>();
      sums_.cost_estimate = cost_;
    }
    // Tool-call fences are stripped only from the printed text; the transcript gets the full
    // message.
    std::string text = render::StripToolCallFences(ev.Message);
    if (!text.empty()) out_(text);
    transcript_.LogAssistant(round_, ev.Message, sums_);
  } else if (ev.Type == e::kToolStart) {
    started_[core::GetString(data, "call_id")] = clock_();
    core::Json args = data.is_object() && data.contains("args") ? data["args"] : core::Json();
    transcript_.write({{"type", "tool_call"}, {"tool", ev.Message}, {"args", args}, {"decision", ""}});
  } else if (ev.Type == e::kToolEnd) {
    std::int64_t duration_ms = 0;
    auto it = started_.find(core::GetString(data, "call_id"));
    if (it != started_.end()) {
      // An end whose call id was never started, or was already ended, keeps duration 0.
      duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - it->second).count();
      started_.erase(it);
    }
    std::string result = core::GetString(data, "result");
    transcript_.write({{"type", "tool_result"},
                       {"tool", ev.Message},
                       {"result", result},
                       {"failed", core::StartsWith(result, "Error")},
                       {"duration_ms", duration_ms}});
  } else if (ev.Type == e::kError) {
    if (ev.Message == "repetition_detected") repetition_ = true;
    transcript_.write({{"type", "error"}, {"message", ev.Message}});
  } else if (ev.Type == e::kDone) {
    transcript_.LogSessionEnd(round_, tokens_, false, model_, repetition_, cost_);
    out_("\n");
  }
}

core::Status RunEval(const std::string& task) {
  auto transcript = tui::NewJSONLTranscript(task);
  agent::Session session;
  core::Ctx ctx = core::WithValue(AgentContext(), tools::modeKeyType, policy::Mode::kBypass);
  EvalPrinter printer(transcript, [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
  agent::RunGraph(ctx, task, session, [&printer](const agent::Event& ev) { printer.OnEvent(ev); });
  // Read before Close, so the path can still be printed once the transcript is closed.
  const std::string path = transcript.Path();
  transcript.Close();
  if (!path.empty()) {
    std::string line = "EVAL_JSONL=" + path + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return core::Ok();
}

}  // namespace tavrune::app

// The eval mode (TVR_EVAL=1): the answer on standard output and a JSON-lines transcript of
// the run for evaluation harnesses, whose path is announced on standard error as
// "EVAL_JSONL=<path>". Tools run without permission questions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "agent/event.h"
#include "core/error.h"
#include "tui/transcript.h"

namespace tavrune::app {

// The eval mode's event consumer: counters, transcript records and the printed answer.
class EvalPrinter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  EvalPrinter(tui::JSONLTranscript& transcript, std::function<void(const std::string&)> out, Clock clock = {});

  void OnEvent(const agent::Event& ev);

  std::int64_t round() const { return round_; }
  std::int64_t tokens() const { return tokens_; }
  const std::string& model() const { return model_; }
  double cost() const { return cost_; }
  bool repetition() const { return repetition_; }

 private:
  tui::JSONLTranscript& transcript_;
  std::function<void(const std::string&)> out_;
  Clock clock_;
  std::int64_t round_ = 0;
  std::int64_t tokens_ = 0;
  std::string model_;
  double cost_ = 0;
  bool repetition_ = false;
  tui::TranscriptUsage sums_;
  std::map<std::string, std::chrono::steady_clock::time_point> started_;
};

// Always succeeds once the run has started; failures are printed and recorded.
core::Status RunEval(const std::string& task);

}  // namespace tavrune::app

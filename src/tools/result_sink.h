// Results written in pieces. A tool whose result can be tens of megabytes (Grep) writes it
// into a sink as it is produced instead of returning one string; the caller decides where
// the text goes (a string, a file, standard output).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace tavrune::tools {

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // The next piece of the result.
  virtual void Append(std::string_view piece) = 0;
  // Forgets every piece so far: what follows replaces it (an error found late).
  virtual void Reset() = 0;
  // Ends the result and gives the text the tool answers with: the result itself, or what
  // stands for it (a pointer to a file holding it). nullopt when the sink could not keep
  // the result (a failed write): the tool then answers the ordinary way.
  virtual std::optional<std::string> Finish() = 0;
};

// Collects the pieces in memory.
class StringSink final : public ResultSink {
 public:
  void Append(std::string_view piece) override { text_.append(piece); }
  void Reset() override { text_.clear(); }
  std::optional<std::string> Finish() override { return std::move(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where the dispatcher wants a call's result written (set for every call; null: return
// the result whole). A tool that supports it writes into the sink and answers with
// Finish(); the sink belongs to the dispatcher and lives until the call returns.
inline constexpr core::ValueKey<ResultSink*> resultSinkKey{"tools.result_sink"};

}  // namespace tavrune::tools

// The console view of one request: the agent's events turned into terminal output. The
// model's text streams dimmed, with inline styles, with its tool-call blocks hidden and long
// code folded; each tool call shows one line while it runs and a compact result block when
// it ends (calls of the same tool in a row share one block); changed files show as write
// and diff blocks; errors are explained; a right-aligned summary (time, tokens, cost) and a
// rule close the request. The session log and the JSONL transcript are written alongside.
//
// Everything the model, the tools and the files say is outside input: its control
// characters are shown as visible stand-ins before any of our own sequences are added.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.h"
#include "core/json.h"
#include "llm/usage.h"
#include "render/tool_fence_stream.h"
#include "tui/log_files.h"
#include "tui/session_log.h"
#include "tui/status_line.h"
#include "tui/transcript.h"

namespace tavrune::tui {

struct RendererOptions {
  bool verbose = false;
  // Normal output (default: the terminal writer at creation) and the error headlines
  // (default: standard error).
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<int()> width;  // default: termWidth
  // The animations' time source, also the clock of the elapsed time (default: real).
  std::shared_ptr<Ticker> ticker;
  // The folder file links are shown relative to (default: the process's working folder).
  std::string cwd;
  // Where the session log and the transcript go (default: CurrentLogPlace); no_logs makes
  // both inert.
  std::optional<LogPlace> place;
  bool no_logs = false;
  // The wall clock of the log records (default: system clock).
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

class CLIRenderer {
 public:
  CLIRenderer(const std::string& prompt, RendererOptions options = {});
  ~CLIRenderer();
  CLIRenderer(const CLIRenderer&) = delete;
  CLIRenderer& operator=(const CLIRenderer&) = delete;

  void OnEvent(const agent::Event& ev);
  void OnEvent(const std::string& type, const std::string& message, const core::Json& data);
  // Stops the animations and closes the session log and the transcript.
  void close();
  // A tool is about to ask the user something itself (a question of the model's, with or
  // without options): the tool timer stops and the status line is cleared, so that neither
  // draws over the question or the answer being typed. Safe from any thread, as the events
  // of a parallel batch are.
  void PauseForInput();

  StatusLine& status() { return *sl_; }
  const std::string& SessionLogPath() const { return sessLog_.Path(); }
  const std::string& TranscriptPath() const { return transcript_.Path(); }

 private:
  struct ToolState {
    std::string name;
    core::Json args;
    Ticker::Clock::time_point startedAt;
  };
  struct CoalescedTool {
    std::string name;
    std::vector<std::string> args, results, rawResults;
    bool failed = false;
  };
  struct CodeFence {
    bool inside = false;
    std::string lang;
    int lines = 0;
    int shown = 0;
  };

  void onThinking();
  void onChunk(const std::string& piece);
  void onStream(const std::string& message, const core::Json& data);
  void onToolStart(const std::string& name, const core::Json& data);
  void onAskUser();
  void onToolEnd(const std::string& name, const core::Json& data);
  void onError(const std::string& message, const core::Json& data);
  void onWarming(const core::Json& data);
  void onDone();

  void print(std::string_view text);
  void clearStatus();
  void endThinking();
  void resetChunkState();
  void writeChunkFiltered(const std::string& piece);
  void writeVisible(const std::string& text);
  void flushCompleteLines();
  void flushLineBuf();
  void flushStreamBuf();
  void flushText();
  void printPlan(const std::string& text);
  void flushCoalesce();
  void printToolBlock(const char* colour, const std::string& name, const std::string& args, const std::string& summary);
  void printLogLink();
  std::string renderText(const std::string& text);
  Ticker::Clock::time_point now() { return ticker_->Now(); }
  int width() { return width_(); }

  RendererOptions opts_;
  std::function<void(std::string_view)> out_, errOut_;
  std::function<int()> width_;
  std::shared_ptr<Ticker> ticker_;
  std::string textBuf_;
  SessionLog sessLog_;
  JSONLTranscript transcript_;
  Ticker::Clock::time_point startTime_;
  std::int64_t totalTokens_ = 0;
  double sessionCost_ = 0;
  llm::Usage sessionUsage_;
  std::optional<Ticker::Clock::time_point> thinkingAt_;
  Ticker::Clock::duration thoughtTotal_{};
  bool hadFailure_ = false;
  bool hadRepetition_ = false;
  std::int64_t llmRound_ = 0;
  bool planShown_ = false;
  std::unique_ptr<StatusLine> sl_;
  std::map<std::string, ToolState> activeTools_;
  std::vector<CoalescedTool> coalesceBuf_;
  bool chunkStarted_ = false;
  bool needsBlankBefore_ = false;
  bool needsLeadingNL_ = false;
  bool visibleChunkWritten_ = false;
  bool pendingColorDim_ = false;
  bool visibleEndsLine_ = false;  // the last text shown of this answer ended a line
  render::ToolFenceStream streamBuf_;
  std::string lineBuf_;
  CodeFence codeFence_;
  std::vector<std::string> writtenFiles_;
  bool closed_ = false;
};

// The label of the n-th thinking round of the process ("코드 분석 중...", ...).
std::string ThinkingLabel(std::uint64_t n);
// The summary of a block of several results: "N lines"/"N items" counts added up, else the
// first result.
std::string coalesceSummary(const std::string& name, const std::vector<std::string>& results);
std::vector<std::string> errorBodyLines(std::string_view body, std::string_view header, int maxLines, int maxRunes);
// The status label for a model server that is starting; empty: no change.
std::string WarmingLabel(const std::string& state, const std::string& phase, const std::string& role);

}  // namespace tavrune::tui

// The one transient line below a request's output that says what the agent is doing, and
// the window title that says it in short. Three animations, each on a task of its own,
// redrawn every 100 ms: the primary spinner (thinking, writing, server start-up), the tool
// timer (the running tool, its elapsed seconds and latest progress text) and the title
// spinner. Every drawing of the line starts with "\r" and ends with "\x1b[K". The stop
// operations wait for their task: no frame is drawn after a stop returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace tavrune::tui {

// The time source of the animations. The real one follows the steady clock; a manual one
// (for tests) moves only when told, so that every frame is predictable.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Ticker> Real();
  static std::shared_ptr<Ticker> Manual();

  Clock::time_point Now();
  // Waits until `deadline` or until a stop is requested; false when stopped.
  bool WaitUntil(Clock::time_point deadline, std::stop_token stop);

  // Wakes the waiting tasks so that they see a stop request.
  void Wake();
  // Manual tickers only: moves the time forward and wakes the waiting tasks.
  void Advance(std::chrono::milliseconds d);
  // Manual tickers only: blocks until exactly n tasks wait for a time still to come (the
  // tasks woken by the last Advance have drawn and gone back to waiting) and none is due.
  void Settle(int n);
  // Manual tickers only: the same for every task of the status lines using this ticker.
  void SettleAll();
  // Called by the status line around each of its tasks.
  void TaskStarted();
  void TaskEnded();

 private:
  explicit Ticker(bool manual) : manual_(manual) {}
  const bool manual_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point now_{};
  int tasks_ = 0;
  std::multiset<Clock::time_point> waiters_;  // manual: the times the tasks wait for
};

// Where the status line draws and how wide the terminal is.
struct StatusOutput {
  std::function<void(std::string_view)> write;
  std::function<int()> width;
};

class StatusLine {
 public:
  static constexpr std::chrono::milliseconds kFrameInterval{100};
  static constexpr const char* kFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

  StatusLine(StatusOutput out, std::shared_ptr<Ticker> ticker, bool verbose = false);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void startPrimary(const std::string& label, const std::string& kind, std::chrono::milliseconds delay);
  void UpdatePrimaryLabel(const std::string& label);
  // Stops the primary spinner and waits for its task; the line stays as it is.
  void StopThinking();

  void StartTitleSpin(const std::string& label);
  void UpdateTitleLabel(const std::string& label);
  // "done": "✳ Tavrune", "error": "✗ Tavrune", each for 3 seconds before "Tavrune"; any
  // other result: "Tavrune" at once.
  void StopTitleSpin(const std::string& result);

  void StartToolTimer(const std::string& colour, const std::string& text);
  void StopToolTimer();
  void SetSubtext(const std::string& text);

  bool Active();
  std::string Kind();
  void MarkActive(const std::string& kind);
  void SetKind(const std::string& kind);
  void Clear();

  // The label cut so that the primary line fits a terminal of `width` columns.
  static std::string FitLabel(const std::string& label, int width);

 private:
  void Draw(std::string_view text);
  std::string PrimaryFrame(int n);
  std::string TimerFrame(int n, long long seconds, const std::string& colour, const std::string& text);

  StatusOutput out_;
  std::shared_ptr<Ticker> ticker_;
  const bool verbose_;

  std::mutex primaryMu_;  // primaryLabel_, active_, kind_
  std::string primaryLabel_;
  bool active_ = false;
  std::string kind_;
  std::jthread think_;

  std::mutex titleLabelMu_;
  std::string titleLabel_;
  std::jthread title_;

  std::mutex subtextMu_;
  std::string subtext_;
  std::jthread timer_;
};

// The title sequences.
std::string TitleSequence(std::string_view title);
inline constexpr char kProductName[] = "Tavrune";

// Sets the plain title after `after`, unless another title is set first (any call of
// ScheduleTitleRestore or CancelTitleRestore forgets an earlier one).
void ScheduleTitleRestore(std::function<void(std::string_view)> write, std::chrono::milliseconds after);
void CancelTitleRestore();

}  // namespace tavrune::tui

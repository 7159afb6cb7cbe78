/*
 * Draws the transient status line and the window title through three background tasks, each a
 * std::jthread looping on a Ticker: the primary spinner, the tool timer and the title spinner. A
 * task adds 100 ms to its last deadline, waits for that time on the ticker and redraws. Stopping a
 * task requests the stop, wakes the ticker and joins, so no frame follows a stop. The Ticker runs
 * on the steady clock, or in manual mode on a time that only Advance moves; there it keeps the
 * pending deadlines so that Settle can wait until the tasks have drawn and gone back to waiting. A
 * process-wide worker writes the plain title some time after a finished run, unless a newer title
 * call cancels it.
 */
#include "tui/status_line.h"

#include <cstdio>

#include "core/strings.h"

namespace tavrune::tui {

namespace {

// Foreground colour sequences: kDim for the text, kGray for the primary dot, and kBlue for the
// verbose timer's dot. kErase clears the rest of the line, so a shorter frame leaves nothing of a
// longer one behind.
constexpr char kDim[] = "\x1b[38;2;156;163;175m";
constexpr char kGray[] = "\x1b[38;2;107;114;128m";
constexpr char kBlue[] = "\x1b[38;2;96;165;250m";
constexpr char kReset[] = "\x1b[0m";
constexpr char kErase[] = "\x1b[K";

// Marks the end of a task for the ticker, however the task ends.
struct TaskScope {
  explicit TaskScope(Ticker& t) : ticker(t) {}
  // TaskEnded notifies the ticker, so SettleAll sees the task count drop even when the task
  // returns early from a stopped wait.
  ~TaskScope() { ticker.TaskEnded(); }
  Ticker& ticker;
};

// Stops a task and waits for it. The tasks' waits look at their stop token themselves and
// are woken through the ticker: waiting on a condition with the stop token (which registers a
// stop callback) can miss its wake-up with the Windows toolchain's C++ library, and the
// status line then hung there.
void stop(std::jthread& t, Ticker& ticker) {
  // A default or already joined jthread is not joinable, so calling stop again has no effect.
  if (!t.joinable()) return;
  t.request_stop();
  // The wait predicates check the stop token but only run when notified. Without this Wake, a real
  // wait would sleep until its deadline and a manual one would sleep forever. Wake locks mu_, so a
  // task between its predicate check and its sleep cannot miss the notification.
  ticker.Wake();
  t.join();
}

}  // namespace

// --- Ticker ---

std::shared_ptr<Ticker> Ticker::Real() { return std::shared_ptr<Ticker>(new Ticker(false)); }
std::shared_ptr<Ticker> Ticker::Manual() { return std::shared_ptr<Ticker>(new Ticker(true)); }

// The manual time starts at the clock's epoch and moves only through Advance.
Ticker::Clock::time_point Ticker::Now() {
  if (!manual_) return Clock::now();
  std::lock_guard lock(mu_);
  return now_;
}

// Returns true when the deadline passed with no stop requested. Both modes return false once a
// stop is requested, even if the deadline also passed.
bool Ticker::WaitUntil(Clock::time_point deadline, std::stop_token st) {
  std::unique_lock lock(mu_);
  if (!manual_) {
    // Nothing but a stop request wakes the wait early.
    cv_.wait_until(lock, deadline, [&] { return st.stop_requested(); });
    return !st.stop_requested();
  }
  // A deadline that is already due returns at once and is never registered, so it is never counted
  // as a waiter.
  if (now_ >= deadline) return !st.stop_requested();
  // This is a multiset because several tasks can wait for the same time. The iterator lets this
  // call erase its own entry and not another task's.
  auto it = waiters_.insert(deadline);
  cv_.notify_all();  // Settle may be waiting for this task to come back
  cv_.wait(lock, [&] { return now_ >= deadline || st.stop_requested(); });
  // The entry is removed, then everyone is notified, so that Settle sees the waiter count fall
  // while this task draws.
  waiters_.erase(it);
  cv_.notify_all();
  return !st.stop_requested();
}

void Ticker::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Ticker::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  // Only manual waits read now_; on a real ticker this only wakes the waits, and their predicates
  // ignore now_.
  now_ += d;
  cv_.notify_all();
}

// Example: one task waits for 150 ms and now_ is 100, so Settle(1) returns. After Advance(50) the
// earliest deadline is no longer later than now_, so Settle blocks. It returns once the task has
// erased its entry, drawn, and registered 250.
void Ticker::Settle(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return static_cast<int>(waiters_.size()) == n && (waiters_.empty() || *waiters_.begin() > now_);
  });
}

// This is the same condition as Settle, but the count it waits for is tasks_, the number of
// running tasks, rather than a given n.
void Ticker::SettleAll() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return static_cast<int>(waiters_.size()) == tasks_ && (waiters_.empty() || *waiters_.begin() > now_);
  });
}

void Ticker::TaskStarted() {
  std::lock_guard lock(mu_);
  // The status line calls this before it creates the thread, so SettleAll already counts a task
  // that has not reached its first wait.
  ++tasks_;
}

void Ticker::TaskEnded() {
  std::lock_guard lock(mu_);
  --tasks_;
  cv_.notify_all();
}

// --- the delayed plain title ---

namespace {

// Every Schedule and Cancel bumps generation. A worker waiting for an older deadline sees the
// change and starts over with the current state.
struct TitleRestorer {
  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t generation = 0;
  bool pending = false;
  std::chrono::steady_clock::time_point deadline;
  std::function<void(std::string_view)> write;
  std::jthread worker;

  void Schedule(std::function<void(std::string_view)> w, std::chrono::milliseconds after) {
    std::lock_guard lock(mu);
    ++generation;
    pending = true;
    deadline = std::chrono::steady_clock::now() + after;
    write = std::move(w);
    // The worker is started on the first Schedule and then serves every later one, until this
    // static object is destroyed at exit.
    if (!worker.joinable()) worker = std::jthread([this](std::stop_token st) { Run(st); });
    cv.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(mu);
    ++generation;
    pending = false;
    cv.notify_all();
  }
  void Run(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      if (!pending) {
        // With nothing pending, the worker sleeps until a Schedule or a stop. The continue
        // re-checks the stop before anything else.
        cv.wait(lock, [&] { return pending || st.stop_requested(); });
        continue;
      }
      // The generation and the deadline are copied, so the wait ends either at that deadline or
      // when any newer Schedule or Cancel changes the generation.
      const auto gen = generation;
      const auto until = deadline;
      cv.wait_until(lock, until, [&] { return generation != gen || st.stop_requested(); });
      if (st.stop_requested()) return;
      // A changed generation loops back. After a new Schedule the loop waits for the new deadline,
      // and after a Cancel it goes idle.
      if (generation != gen || !pending) continue;
      // Cleared before writing, so each Schedule yields at most one write.
      pending = false;
      // Written under the lock: a title set meanwhile (which cancels first) comes after.
      if (write) write(TitleSequence(kProductName));
    }
  }
  // The notify is made under the lock so that the worker cannot be between its predicate check and
  // its sleep. Its waits do not take the stop token, so only this notify wakes them.
  ~TitleRestorer() {
    if (worker.joinable()) {
      worker.request_stop();
      {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
      worker.join();
    }
  }
};

// A function-local static is built on first use, and its destructor stops and joins the worker at
// exit.
TitleRestorer& restorer() {
  static TitleRestorer r;
  return r;
}

}  // namespace

// OSC 0 sets the terminal window's title; BEL ends the sequence.
std::string TitleSequence(std::string_view title) { return "\x1b]0;" + std::string(title) + "\a"; }

void ScheduleTitleRestore(std::function<void(std::string_view)> write, std::chrono::milliseconds after) {
  restorer().Schedule(std::move(write), after);
}

void CancelTitleRestore() { restorer().Cancel(); }

// --- StatusLine ---

StatusLine::StatusLine(StatusOutput out, std::shared_ptr<Ticker> ticker, bool verbose)
    : out_(std::move(out)), ticker_(ticker ? std::move(ticker) : Ticker::Real()), verbose_(verbose) {
  // An output with no width callback is treated as 80 columns wide.
  if (!out_.width) out_.width = [] { return 80; };
}

StatusLine::~StatusLine() {
  // Each task captures this and draws through out_. Stopping here, with the ticker woken, ends
  // each wait before any member goes. A jthread destructor alone would request the stop without
  // waking a manual wait.
  stop(think_, *ticker_);
  stop(timer_, *ticker_);
  stop(title_, *ticker_);
}

void StatusLine::Draw(std::string_view text) {
  if (out_.write) out_.write(text);
}

std::string StatusLine::FitLabel(const std::string& label, int width) {
  // The 6 columns are the dot, two blanks, a blank, the frame and one spare column. Example: at
  // width 20 the room is 14. At width 13 the room is 7, which is too small, so the label is
  // returned uncut.
  const int room = width - 6;
  return room <= 7 ? label : core::FitColumns(label, room);
}

std::string StatusLine::PrimaryFrame(int n) {
  std::string label;
  {
    std::lock_guard lock(primaryMu_);
    label = primaryLabel_;
  }
  // The width is read on every frame, so a resized terminal takes effect on the next redraw.
  label = FitLabel(label, out_.width());
  return std::string("\r") + kGray + "●" + kReset + "  " + kDim + label + " " + kFrames[n % 10] + kReset + kErase;
}

void StatusLine::startPrimary(const std::string& label, const std::string& kind, std::chrono::milliseconds delay) {
  // The running spinner is stopped before the new label is stored. Assigning to a still-joinable
  // think_ would also request a stop and join, but without the Wake a manual wait would never end.
  stop(think_, *ticker_);
  {
    std::lock_guard lock(primaryMu_);
    primaryLabel_ = label;
  }
  ticker_->TaskStarted();
  think_ = std::jthread([this, kind, delay](std::stop_token st) {
    TaskScope scope(*ticker_);
    auto next = ticker_->Now();
    if (delay.count() > 0) {
      next += delay;
      // A stop during the delay returns before anything is drawn and before active_ or kind_
      // change.
      if (!ticker_->WaitUntil(next, st)) return;
    }
    Draw(PrimaryFrame(0));
    {
      std::lock_guard lock(primaryMu_);
      // The line counts as active, with its kind, only once frame 0 is on screen.
      active_ = true;
      kind_ = kind;
    }
    for (int n = 1;; ++n) {
      // Deadlines accumulate from the first one, not from Now(), so a late wake does not push the
      // later frames back. Example: with a 50 ms delay, frames fall at 50, 150, 250.
      next += kFrameInterval;
      if (!ticker_->WaitUntil(next, st)) return;
      Draw(PrimaryFrame(n));
    }
  });
}

void StatusLine::UpdatePrimaryLabel(const std::string& label) {
  std::lock_guard lock(primaryMu_);
  primaryLabel_ = label;
}

void StatusLine::StopThinking() { stop(think_, *ticker_); }

void StatusLine::StartTitleSpin(const std::string& label) {
  {
    std::lock_guard lock(titleLabelMu_);
    titleLabel_ = label;
  }
  // A spinner that is already running only takes the new label.
  if (title_.joinable()) return;
  // Cancels a restore left pending by an earlier StopTitleSpin, so it cannot overwrite the
  // spinning title.
  CancelTitleRestore();
  ticker_->TaskStarted();
  title_ = std::jthread([this](std::stop_token st) {
    TaskScope scope(*ticker_);
    auto next = ticker_->Now();
    // Unlike the primary spinner, the title draws its first frame only after one interval.
    for (int n = 0;; ++n) {
      next += kFrameInterval;
      if (!ticker_->WaitUntil(next, st)) return;
      std::string label;
      {
        std::lock_guard lock(titleLabelMu_);
        label = titleLabel_;
      }
      std::string title = std::string(kFrames[n % 10]) + " " + kProductName;
      if (!label.empty()) title += " — " + label;
      Draw(TitleSequence(title));
    }
  });
}

void StatusLine::UpdateTitleLabel(const std::string& label) {
  std::lock_guard lock(titleLabelMu_);
  titleLabel_ = label;
}

void StatusLine::StopTitleSpin(const std::string& result) {
  // The spinner is stopped first, so no spinning frame lands after the result title.
  stop(title_, *ticker_);
  if (result == "done" || result == "error") {
    CancelTitleRestore();
    Draw(TitleSequence(std::string(result == "done" ? "✳ " : "✗ ") + kProductName));
    // The restore writes through a copy of out_.write, and the shared restorer holds that copy.
    ScheduleTitleRestore(out_.write, std::chrono::seconds(3));
  } else {
    CancelTitleRestore();
    Draw(TitleSequence(kProductName));
  }
}

// In verbose mode the whole subtext is kept and the frame follows the body. In the plain mode a
// subtext over 40 runes is cut to 39 plus "…", and the frame sits inside the body. In both modes
// the body is fitted to the line's width.
std::string StatusLine::TimerFrame(int n, long long seconds, const std::string& colour, const std::string& text) {
  std::string sub;
  {
    std::lock_guard lock(subtextMu_);
    sub = subtext_;
  }
  const char* frame = kFrames[n % 10];
  // Kept within the terminal's width (one column spare): a wrapped line leaves its first
  // rows behind when it is redrawn.
  const int width = out_.width();
  if (verbose_) {
    std::string body = "실행 중  " + (text.empty() ? std::to_string(seconds) + "s" : text + " (" + std::to_string(seconds) + "s)");
    if (!sub.empty()) body += "  " + sub;
    body = core::FitColumns(body, width - 3 - 2 - 1);  // "●  " before, " " + frame after
    return std::string("\r") + kBlue + "●" + kReset + "  " + kDim + body + " " + frame + kReset + kErase;
  }
  std::string body = core::Sprintf("%s  →  진행 중... (%llds) %s", text.c_str(), seconds, frame);
  if (!sub.empty()) {
    if (core::RuneCount(sub) > 40) sub = core::RunePrefix(sub, 39) + "…";
    body += "  " + sub;
  }
  body = core::FitColumns(body, width - 2 - 1);  // "● " before
  return std::string("\r") + colour + "●" + kReset + " " + kDim + body + kReset + kErase;
}

void StatusLine::StartToolTimer(const std::string& colour, const std::string& text) {
  stop(timer_, *ticker_);
  ticker_->TaskStarted();
  timer_ = std::jthread([this, colour, text](std::stop_token st) {
    TaskScope scope(*ticker_);
    // Elapsed time is measured from the task's start and truncated to whole seconds. A frame at
    // 900 ms shows 0s, and one at 1000 ms shows 1s.
    const auto start = ticker_->Now();
    auto next = start;
    // The first drawing comes one interval after the start.
    for (int n = 0;; ++n) {
      next += kFrameInterval;
      if (!ticker_->WaitUntil(next, st)) return;
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(ticker_->Now() - start).count();
      Draw(TimerFrame(n, static_cast<long long>(elapsed), colour, text));
    }
  });
}

void StatusLine::StopToolTimer() {
  stop(timer_, *ticker_);
  std::lock_guard lock(subtextMu_);
  // The subtext is cleared after the task has joined, so the next timer starts without stale
  // progress and no frame of this one can show the cleared state.
  subtext_.clear();
}

void StatusLine::SetSubtext(const std::string& text) {
  std::lock_guard lock(subtextMu_);
  subtext_ = text;
}

bool StatusLine::Active() {
  std::lock_guard lock(primaryMu_);
  return active_;
}

std::string StatusLine::Kind() {
  std::lock_guard lock(primaryMu_);
  return kind_;
}

// Sets the line active without any spinner. StopThinking leaves active_ and kind_ as they are;
// only Clear resets them.
void StatusLine::MarkActive(const std::string& kind) {
  std::lock_guard lock(primaryMu_);
  active_ = true;
  kind_ = kind;
}

void StatusLine::SetKind(const std::string& kind) {
  std::lock_guard lock(primaryMu_);
  kind_ = kind;
}

void StatusLine::Clear() {
  std::lock_guard lock(primaryMu_);
  active_ = false;
  kind_.clear();
}

}  // namespace tavrune::tui

/*
 * Turns console input into a queue of key events shared by the prompt, the first-key check and an
 * Escape watcher, and keeps the console's input modes. KeyReader::Std is one process-wide reader
 * whose queue, decoders and end flag are guarded by mu_. Read and Peek take queued keys; when none
 * are queued, Pump waits on the console outside the lock and decodes what arrives. While
 * watchForESC is registered as a scanner, readers wait in kSharedSliceMs slices so that its Scan
 * calls can reach the console and remove an Escape. Prompt::ReadLine reads keys, applies them to
 * the line editor and redraws the entry.
 */
#include "tui/console_input.h"

#include <chrono>
#include <thread>

#include "core/strings.h"
#include "diag/trace.h"
#include "tui/term_writer.h"
#include "tui/vt.h"

namespace tavrune::tui {

namespace {

using Clock = std::chrono::steady_clock;

// How long a reader waits at a time while the Escape watcher may take its input.
constexpr int kSharedSliceMs = 50;

// A negative timeout means no limit and gives -1. Otherwise the result is the milliseconds until
// the deadline, floored at 0 once it has passed.
int Remaining(int timeout_ms, Clock::time_point deadline) {
  if (timeout_ms < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

struct Modes {
  std::mutex mu;
  platform::InputMode startup, editor, request;
};
Modes& M() {
  // Allocated and never freed, so the modes stay usable by threads still running during exit.
  static auto* m = new Modes();
  return *m;
}

// The first code point of UTF-8 text (for the trace).
unsigned FirstCodePoint(const std::string& s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // The length comes from the lead byte alone; a string shorter than that length gives the lead
  // byte's own value.
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || s.size() < n) return c;
  unsigned cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

}  // namespace

KeyReader& KeyReader::Std() {
  static auto* r = [] {
    auto* k = new KeyReader();  // used by threads that may outlive statics
    // A line feed counts as Enter only when stdin is not a console.
    k->bytes_.SetLineFeedIsEnter(!platform::IsConsole(platform::StdStream::kIn));
    return k;
  }();
  return *r;
}

bool KeyReader::Ended() {
  std::lock_guard lock(mu_);
  // End is reported only once the queue is drained, so keys decoded before the end are still read.
  return ended_ && keys_.empty();
}

void KeyReader::Decode(const platform::ConsoleInputChunk& chunk) {
  // Callers hold mu_. Raw bytes are decoded before console records, and a resize adds one event.
  // At the end, a pending partial sequence is flushed into keys before ended_ is set.
  if (!chunk.bytes.empty()) bytes_.Feed(chunk.bytes, &keys_);
  for (const auto& rec : chunk.records) records_.Feed(rec, &keys_);
  if (chunk.resized) keys_.push_back(KeyEvent{Key::kResize, {}});
  if (chunk.end) {
    bytes_.Flush(&keys_);
    ended_ = true;
  }
}

void KeyReader::Pump(int timeout_ms) {
  // For a negative timeout the deadline is unused, since Remaining returns -1 for it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      pending = bytes_.Pending();
    }
    int wait = Remaining(timeout_ms, deadline);
    // An unfinished sequence waits only briefly for its rest: a lone Escape.
    if (pending && (wait < 0 || wait > kEscapeWaitMs)) wait = kEscapeWaitMs;
    // The wait happens without mu_, so Scan and other readers can use the queue meanwhile.
    auto got = platform::WaitConsoleInput(wait);
    std::lock_guard lock(mu_);
    if (got == platform::InputWait::kResized) {
      keys_.push_back(KeyEvent{Key::kResize, {}});
      return;
    }
    if (got == platform::InputWait::kTimeout) {
      // On timeout a pending sequence is flushed. If that produced a key the pump is done;
      // otherwise it keeps waiting until the deadline.
      if (pending) {
        bytes_.Flush(&keys_);
        if (!keys_.empty()) return;
      }
      if (Remaining(timeout_ms, deadline) == 0) return;
      continue;
    }
    const std::size_t before = keys_.size();
    Decode(platform::ReadConsoleInputChunk());
    // A chunk may add no keys, for example when it holds only part of a sequence; the loop then
    // waits again until the deadline.
    if (keys_.size() > before || ended_) return;
    if (Remaining(timeout_ms, deadline) == 0) return;
  }
}

std::optional<KeyEvent> KeyReader::Read(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!keys_.empty()) {
        KeyEvent k = std::move(keys_.front());
        keys_.pop_front();
        return k;
      }
      // Once input has ended, every call returns kEndOfInput.
      if (ended_) return KeyEvent{Key::kEndOfInput, {}};
    }
    int left = Remaining(timeout_ms, deadline);
    // A zero timeout with nothing queued returns nothing at once.
    if (left == 0) return std::nullopt;
    // While an Escape watcher is active, each pump lasts at most kSharedSliceMs. This reader then
    // re-checks the queue the watcher may have changed and leaves the console to the watcher
    // between slices.
    if (scanners_.load() > 0 && (left < 0 || left > kSharedSliceMs)) left = kSharedSliceMs;
    Pump(left);
    // Past the deadline with nothing queued, the read ends; keys that did arrive are taken on the
    // next pass.
    if (timeout_ms >= 0 && Remaining(timeout_ms, deadline) == 0) {
      std::lock_guard lock(mu_);
      if (keys_.empty() && !ended_) return std::nullopt;
    }
  }
}

// Follows Read's waiting rules but returns a copy of the front key, leaving it queued.
std::optional<KeyEvent> KeyReader::Peek(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!keys_.empty()) return keys_.front();
      if (ended_) return KeyEvent{Key::kEndOfInput, {}};
    }
    int left = Remaining(timeout_ms, deadline);
    if (left == 0) return std::nullopt;
    if (scanners_.load() > 0 && (left < 0 || left > kSharedSliceMs)) left = kSharedSliceMs;
    Pump(left);
    if (timeout_ms >= 0 && Remaining(timeout_ms, deadline) == 0) {
      std::lock_guard lock(mu_);
      if (keys_.empty() && !ended_) return std::nullopt;
    }
  }
}

bool KeyReader::HasKey() {
  {
    std::lock_guard lock(mu_);
    // Reads one console chunk under the lock unless input has ended. Resize events do not count as
    // typed keys, but a partially received sequence does.
    if (!ended_) Decode(platform::ReadConsoleInputChunk());
    for (const auto& k : keys_) {
      if (k.key != Key::kResize) return true;
    }
    return bytes_.Pending();
  }
}

// Checks only what is already queued, without touching the console.
bool KeyReader::Queued() {
  std::lock_guard lock(mu_);
  for (const auto& k : keys_) {
    if (k.key != Key::kResize) return true;
  }
  return false;
}

// fn sees the queue under mu_ twice per call: once as it stands, then again after waiting up to
// timeout_ms for console input and decoding it.
void KeyReader::Scan(int timeout_ms, const std::function<void(std::deque<KeyEvent>&)>& fn) {
  bool ended;
  {
    std::lock_guard lock(mu_);
    fn(keys_);
    ended = ended_;
  }
  if (ended) {
    // Nothing more will come: this is the watcher's polling interval, not a wait for input.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  auto got = platform::WaitConsoleInput(timeout_ms);
  std::lock_guard lock(mu_);
  if (got == platform::InputWait::kReady && !ended_) {
    Decode(platform::ReadConsoleInputChunk());
    // A lone Escape during a request has nothing after it: it counts at once.
    if (bytes_.Pending()) bytes_.Flush(&keys_);
  }
  fn(keys_);
}

// --- Console functions ---------------------------------------------------------------------

void clearVTInput() { platform::ClearVTInput(); }
void syncConsoleWidth() { platform::SyncConsoleWidth(); }
bool hasConsoleInput() { return KeyReader::Std().HasKey(); }

bool interceptFirstKey() {
  KeyReader& r = KeyReader::Std();
  for (;;) {
    // Blocks until a key is queued. Only a "/" is consumed and reported; any other character stays
    // queued for the editor, and resizes are discarded.
    auto k = r.Peek(-1);
    if (!k) continue;
    switch (k->key) {
      case Key::kChar:
        if (k->text == "/") {
          r.Read(0);
          diag::trace::Log("interceptFirstKey: uChar=0x%04X isSlash=true", 0x2F);
          return true;
        }
        diag::trace::Log("interceptFirstKey: uChar=0x%04X isSlash=false", FirstCodePoint(k->text));
        return false;
      case Key::kResize:
        r.Read(0);
        continue;
      default:
        // Every other key (cursor keys, history, Enter, Ctrl+C, the end of input) is the
        // editor's.
        return false;
    }
  }
}

void watchForESC(const std::atomic<bool>& stop, const std::function<void()>& on_escape) {
  KeyReader& r = KeyReader::Std();
  // Marking the reader as scanned makes Read and Peek wait in short slices; Done clears the mark
  // on every return.
  r.ScannerActive(true);
  struct Done {
    KeyReader& r;
    ~Done() { r.ScannerActive(false); }
  } done{r};
  while (!stop.load()) {
    bool found = false;
    r.Scan(100, [&](std::deque<KeyEvent>& keys) {
      if (found) return;
      // Only the first eight queued keys are searched. On an Escape, it and every key before it
      // are removed, and found stops the second look at the queue in the same Scan.
      std::size_t n = keys.size() < 8 ? keys.size() : 8;
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i].key == Key::kEscape) {
          keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          found = true;
          return;
        }
      }
    });
    // on_escape runs once, outside the reader's lock, and the watcher then ends. stop is checked
    // only between scans of up to 100 ms.
    if (found) {
      on_escape();
      return;
    }
  }
}

core::Result<std::string> cookedReadLine() {
  // Switches to the startup mode for a line read with 4096 as the limit. It then returns to the
  // editor mode and clears pending VT input before checking for an error, so the console is
  // restored on failure too.
  RestoreStartupMode();
  bool eof = false;
  auto line = platform::ReadStdinLine(4096, &eof);
  RestoreEditorMode();
  clearVTInput();
  if (!line.ok()) return line.error();
  return std::string(core::TrimSpace(*line));
}

void SaveStartupMode() {
  std::lock_guard lock(M().mu);
  M().startup = platform::GetInputMode();
  // The request mode is derived from the startup mode, and SaveEditorMode derives the editor mode
  // from it as well, so SaveStartupMode must run first.
  M().request = platform::RequestInputMode(M().startup);
}
void SaveEditorMode() {
  std::lock_guard lock(M().mu);
  M().editor = platform::EditorInputMode(M().startup);
}
bool RestoreStartupMode() {
  std::lock_guard lock(M().mu);
  return platform::SetInputMode(M().startup);
}
bool RestoreEditorMode() {
  std::lock_guard lock(M().mu);
  return platform::SetInputMode(M().editor);
}
bool EnterRequestMode() {
  std::lock_guard lock(M().mu);
  return platform::SetInputMode(M().request);
}
// Sets the same mode as RestoreStartupMode, but ignores the result.
void RestoreFoundMode() {
  std::lock_guard lock(M().mu);
  platform::SetInputMode(M().startup);
}

// --- The prompt ------------------------------------------------------------------------------

core::Error PromptAborted() { return core::Error("prompt aborted", core::ErrorKind::kCancelled); }
bool IsPromptAborted(const core::Error& e) {
  // Both kind and message must match, so other cancellations are not taken for an aborted prompt.
  return e.kind() == core::ErrorKind::kCancelled && e.message() == "prompt aborted";
}

core::Result<std::string> Prompt::ReadLine(const std::string& prompt, const std::string& preset) {
  // The width is asked of the terminal once per entry and again after each resize, not on
  // every key.
  int cols = width_ ? width_() : termWidth();
  auto width = [&] { return cols; };
  // Continuation lines are indented by the prompt's display width in spaces.
  const std::string cont(static_cast<std::size_t>(core::DisplayWidth(prompt)), ' ');
  editor_.Reset(preset);
  last_paste_ = false;
  screen_.Forget();
  // The first draw turns bracketed paste on, returns to the line start and lays out the whole
  // entry, since Forget has dropped the old screen state.
  std::string out = vt::kPasteOn;
  out += "\r";
  out += screen_.Update(LayoutEntry(prompt, cont, editor_.text(), editor_.cursor(), width()));
  getTermOut()->Write(out);
  for (;;) {
    auto k = keys_.Read(-1);
    if (!k) continue;
    out.clear();
    // A resize re-queries the width and lets the screen adapt. A clear-screen key is sent to the
    // terminal, and Forget makes the next update draw everything. Both keys still go to the editor
    // below.
    if (k->key == Key::kResize) {
      cols = width_ ? width_() : termWidth();
      out += screen_.Resized(cols);
    } else if (k->key == Key::kClearScreen) {
      out += vt::kClearScreen;
      screen_.Forget();
    }
    auto res = editor_.Apply(*k);
    // kEndOfInput counts as the end only when the reader has really ended; a non-empty entry is
    // then submitted rather than discarded.
    if (k->key == Key::kEndOfInput && keys_.Ended()) {
      // The input itself ended: what was typed is the last entry.
      res = editor_.text().empty() ? LineEditor::Result::kEndOfInput : LineEditor::Result::kSubmit;
    }
    // Keys that came in one read (a paste the terminal does not bracket, typing ahead) are
    // applied together and drawn once: laying the entry out after each would make a long
    // paste cost the square of its length.
    if (res == LineEditor::Result::kContinue && out.empty() && keys_.Queued()) continue;
    out += screen_.Update(LayoutEntry(prompt, cont, editor_.text(), editor_.cursor(), width(), editor_.listed()));
    if (res != LineEditor::Result::kContinue) {
      // The entry stays on the screen as typed, with no candidate list below it.
      out += screen_.Update(LayoutEntry(prompt, cont, editor_.text(), editor_.text().size(), width()));
      out += screen_.Finish();
      out += vt::kPasteOff;
      getTermOut()->Write(out);
      switch (res) {
        case LineEditor::Result::kSubmit:
          // Records whether the submitted entry came from a paste.
          last_paste_ = editor_.submitted_by_paste();
          return editor_.text();
        case LineEditor::Result::kAbort: return PromptAborted();
        default: return core::Error("end of input", core::ErrorKind::kEndOfInput);
      }
    }
    if (!out.empty()) getTermOut()->Write(out);
  }
}

}  // namespace tavrune::tui

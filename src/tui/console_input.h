// Console input for the interactive loop: the one key reader (its own buffer of decoded
// keys, so a key looked at stays for the editor), the console functions the loop calls
// around the prompt and around requests, the saved input modes, and the prompt itself (the
// line editor on the terminal).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/console.h"
#include "tui/keys.h"
#include "tui/line_editor.h"
#include "tui/screen.h"

namespace tavrune::tui {

class KeyReader {
 public:
  // The process's reader of standard input.
  static KeyReader& Std();

  // The next key, taken (timeout_ms < 0: waits without limit); nothing on time-out. The end
  // of input is the key kEndOfInput, again on every later call.
  std::optional<KeyEvent> Read(int timeout_ms);
  // The next key, left in place.
  std::optional<KeyEvent> Peek(int timeout_ms);
  // True when a key is waiting (decoded, or bytes that decode to one).
  bool HasKey();
  // True when a decoded key other than a resize is queued already; no input is read.
  bool Queued();
  // True once the input itself has ended.
  bool Ended();
  // Waits up to timeout_ms for input and decodes it; calls fn on the waiting keys (under the
  // reader's lock) so it can take some. For the Escape watcher.
  void Scan(int timeout_ms, const std::function<void(std::deque<KeyEvent>&)>& fn);
  // While a scanner is active another thread may take the input a reader is waiting for
  // into the queue; readers then wait in short slices and look at the queue between them.
  void ScannerActive(bool on) { scanners_.fetch_add(on ? 1 : -1); }

 private:
  void Pump(int timeout_ms);  // with mu_ not held
  void Decode(const platform::ConsoleInputChunk& chunk);  // with mu_ held

  std::mutex mu_;
  std::deque<KeyEvent> keys_;
  ByteKeyDecoder bytes_;
  RecordKeyDecoder records_;
  bool ended_ = false;
  std::atomic<int> scanners_{0};
};

// How long a lone Escape waits for the rest of a sequence.
inline constexpr int kEscapeWaitMs = 25;

// --- Console functions ---------------------------------------------------------------------

void clearVTInput();
void syncConsoleWidth();
// True when a key is waiting to be read.
bool hasConsoleInput();
// Waits for the first key of a prompt: "/" is taken and reported; a character or a cursor
// key stays for the editor (false); anything else is dropped and the wait goes on.
bool interceptFirstKey();
// Runs until stop is set: when Escape is pressed, takes it (and the keys before it) and
// calls on_escape once, then ends. Other keys stay for the prompt.
void watchForESC(const std::atomic<bool>& stop, const std::function<void()>& on_escape);
// One line from standard input in the start-up mode, trimmed.
core::Result<std::string> cookedReadLine();

// The saved input modes: the start-up mode (taken before the editor is made) and the
// editor's. While a request runs, keys come one at a time without echo and Ctrl+C is the
// interrupt signal (the request mode).
void SaveStartupMode();
void SaveEditorMode();
bool RestoreStartupMode();
bool RestoreEditorMode();
bool EnterRequestMode();
// The mode found at start-up (also for the shutdown path).
void RestoreFoundMode();

// --- The prompt ------------------------------------------------------------------------------

core::Error PromptAborted();
bool IsPromptAborted(const core::Error& e);

// The line editor on the console.
class Prompt {
 public:
  explicit Prompt(KeyReader& keys) : keys_(keys) {}
  LineEditor& editor() { return editor_; }
  // Reads one entry. The error is PromptAborted() for Ctrl+C and kEndOfInput at the end.
  core::Result<std::string> ReadLine(const std::string& prompt, const std::string& preset = "");
  // True when the last entry was submitted by a paste that held line breaks.
  bool last_was_paste() const { return last_paste_; }
  // The width used for layout (the terminal's by default).
  void set_width_source(std::function<int()> fn) { width_ = std::move(fn); }

 private:
  KeyReader& keys_;
  LineEditor editor_;
  Screen screen_;
  std::function<int()> width_;
  bool last_paste_ = false;
};

}  // namespace tavrune::tui

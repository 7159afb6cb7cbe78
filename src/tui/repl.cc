#include "tui/repl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "config/trust.h"
#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/console.h"
#include "platform/home.h"
#include "render/controls.h"
#include "tools/context_keys.h"
#include "tui/commands.h"
#include "tui/completer.h"
#include "tui/console_input.h"
#include "tui/pickers.h"
#include "tui/history.h"
#include "tui/raw_capture.h"
#include "tui/term_writer.h"
#include "tui/vt.h"

namespace tavrune::tui {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPrompt[] = "\xE2\x80\xBA ";  // "› "
constexpr auto kDoublePress = std::chrono::seconds(2);

void ErrLine(const std::string& s) {
  std::fflush(stdout);
  (void)platform::WriteStd(platform::StdStream::kErr, s);
}

// A queue of fixed capacity between the loop and the reader task.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t cap) : cap_(cap) {}
  void Push(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  bool Empty() {
    std::lock_guard lock(mu_);
    return q_.empty();
  }
  // Waits without limit (timeout < 0) or up to timeout.
  std::optional<T> Pop(milliseconds timeout = milliseconds(-1)) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !q_.empty(); };
    if (timeout.count() < 0) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, timeout, ready)) {
      return std::nullopt;
    }
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  std::size_t cap_;
};

struct LineInput {
  std::string text;
  std::optional<core::Error> err;
  bool pasted = false;
};

// Appends a pasted or collected line: blank lines are dropped, trailing CR/LF removed.
void AppendLine(std::string* text, const std::string& line) {
  if (core::TrimSpace(line).empty()) return;
  *text += "\n";
  *text += core::TrimRight(line, "\r\n");
}

// Drops the blank lines of a pasted block.
std::string DropBlankLines(const std::string& text) {
  std::string out;
  for (const auto& line : core::Split(text, "\n")) {
    if (core::TrimSpace(line).empty()) continue;
    if (!out.empty()) out += "\n";
    out += core::TrimRight(line, "\r");
  }
  return out;
}

class Repl {
 public:
  explicit Repl(ReplDeps deps) : deps_(std::move(deps)), prompt_(KeyReader::Std()) {
    prompt_.editor().SetCompleter(completer_.AsCompleter());
  }
  core::Status Run(const std::string& initial_prompt, const std::string& connect_uri);

 private:
  void ReaderTask();
  void OnInterrupt();
  void Cleanup();
  void Leave(bool bye);
  void Dispatch(const std::string& text, bool* was_command, bool* leave);
  void RunRequest(const std::string& text);
  void RunTask(const std::string& text, const core::Ctx& ctx);
  void RunAndStream(const core::Ctx& ctx, const std::string& prompt, agent::Session& session);
  void SaveSession();
  core::Status RestoreSession(const std::string& id);
  void LoadHistory();
  void SaveHistory();
  void Accept(const std::string& text);
  std::optional<LineInput> NextLine(milliseconds timeout = milliseconds(-1)) {
    auto in = input_.Pop(timeout);
    if (in && outstanding_ > 0) --outstanding_;
    return in;
  }
  // A token for the reader: it reads one line per token. A line still being read (a paste's
  // last line waiting for its Enter) already has its token.
  void Ready() {
    if (outstanding_ > 0) return;
    ++outstanding_;
    ready_.Push(1);
  }

  ReplDeps deps_;
  ReplState state_;
  SmartCompleter completer_;
  Prompt prompt_;
  std::deque<std::string> file_history_;  // encoded, as in the file

  Queue<LineInput> input_{32};
  Queue<int> ready_{1};
  std::atomic<bool> paused_{false};
  int outstanding_ = 0;  // tokens given whose line has not come yet (main loop only)

  std::mutex mu_;  // the running task's cancel and the last Ctrl+C
  std::function<void()> running_cancel_;
  std::optional<Clock::time_point> last_ctrl_c_;

  std::once_flag cleanup_once_;
};

}  // namespace

namespace {

// A cloned repository's own hooks, MCP servers and allow rules take effect only once the user
// has said yes for this folder; asked once per folder, the answer kept in the state.
void AskProjectTrust() {
  const config::ProjectTrust t = config::QueryProjectTrust(".");
  if (!t.HasGated() || t.decided) return;
  RestoreStartupMode();
  std::string text = "\n이 폴더의 프로젝트 설정(.tavrune/settings.json)이 다음을 실행하거나 허용하려 합니다:\n";
  for (const auto& h : t.hooks) text += "  - 훅 " + render::ShowControls(h) + "\n";
  for (const auto& m : t.mcp_servers) text += "  - MCP 서버 " + render::ShowControls(m) + "\n";
  for (const auto& r : t.allow_rules) text += "  - 허용 규칙 " + render::ShowControls(r) + "\n";
  text += "  거부(deny)·확인(ask) 규칙은 어느 쪽이든 적용됩니다.\n이 폴더를 신뢰할까요? [y/N] ";
  tprint(text);
  bool eof = false;
  auto line = platform::ReadStdinLine(1024, &eof);
  if (line.ok() && !(eof && line->empty())) {
    const std::string answer = core::ToLower(std::string(core::TrimSpace(*line)));
    const bool yes = answer == "y" || answer == "yes" || answer == "예" || answer == "네" || answer == "ㅛ";
    if (auto st = config::RecordProjectTrust(".", yes); !st.ok()) {
      tprint("신뢰 여부를 저장하지 못했습니다: " + st.error().message() + "\n");
    } else if (yes) {
      tprint("✓ 신뢰하는 폴더: " + render::ShowControls(t.folder) + "\n");
    } else {
      tprint("이 폴더의 훅, MCP 서버와 허용 규칙은 적용하지 않습니다 (나중에: tvr trust).\n");
    }
  }
  RestoreEditorMode();
  clearVTInput();
}

}  // namespace

core::Result<tools::AskResult> cliInputFunc(const core::Ctx&, const tools::AskRequest& req) {
  tools::AskResult res;
  res.Index = -1;
  if (!req.Options.empty()) {
    auto picked = runOptionPicker(req.Question, req.Options);
    EnterRequestMode();
    if (!picked.ok()) return picked.error();
    res.Value = picked->answer;
    res.Index = picked->index;
    return res;
  }
  // The question is the model's or a tool's text: shown, never sent as controls.
  const std::string question = render::ShowControls(req.Question);
  if (platform::IsConsole(platform::StdStream::kIn)) {
    // On the console the answer is read through the key reader, like every other key of a
    // request: the Escape watcher takes what is typed from the terminal into that reader, so
    // a line read from the terminal itself never got the answer. Ctrl+C and the end of input
    // leave the question unanswered (an empty answer), as an empty line does.
    tprintf("\n%s? %s%s\n", "\x1b[36m", question.c_str(), "\x1b[0m");
    RestoreEditorMode();
    Prompt answer(KeyReader::Std());
    auto line = answer.ReadLine("> ");
    EnterRequestMode();
    if (line.ok()) {
      res.Value = std::string(core::TrimSpace(*line));
    } else if (IsPromptAborted(line.error())) {
      tprint("\r\x1b[K> \x1b[38;2;156;163;175m취소됨\x1b[0m\n");
    } else if (line.error().kind() != core::ErrorKind::kEndOfInput) {
      return line.error();
    }
    return res;
  }
  RestoreStartupMode();
  tprintf("\n%s? %s%s\n> ", "\x1b[36m", question.c_str(), "\x1b[0m");
  bool eof = false;
  auto line = platform::ReadStdinLine(64 * 1024, &eof);
  EnterRequestMode();
  if (!line.ok()) return line.error();
  res.Value = std::string(core::TrimSpace(*line));
  return res;
}

tools::InputFunc OneQuestionAtATime(tools::InputFunc inner) {
  auto mu = std::make_shared<std::mutex>();
  return [inner = std::move(inner), mu](const core::Ctx& ctx, const tools::AskRequest& req) {
    std::lock_guard lock(*mu);
    return inner(ctx, req);
  };
}

namespace {

void Repl::LoadHistory() {
  if (deps_.history_path.empty()) return;
  file_history_ = ReadHistoryFile(deps_.history_path, LineEditor::kHistoryMax);
  for (const auto& e : file_history_) prompt_.editor().AddHistory(decodeHistoryEntry(e));
}

void Repl::SaveHistory() {
  if (deps_.history_path.empty()) return;
  (void)WriteHistoryFile(deps_.history_path, file_history_);  // a failure to write is ignored
}

void Repl::Accept(const std::string& text) {
  if (HoldsCredentials(text)) return;  // never written down, never offered again
  std::string enc = encodeHistoryEntry(text);
  prompt_.editor().AddHistory(text);
  completer_.AddHistory(enc);
  if (file_history_.empty() || file_history_.back() != enc) {
    file_history_.push_back(std::move(enc));
    while (file_history_.size() > LineEditor::kHistoryMax) file_history_.pop_front();
  }
  SaveHistory();
}

void Repl::SaveSession() {
  if (!deps_.save_session || !state_.Session || state_.Session->Messages.empty()) return;
  auto id = deps_.save_session(state_.SessionID, *state_.Session);
  if (id.ok()) state_.SessionID = *id;  // a failure is ignored: the id stays
}

core::Status Repl::RestoreSession(const std::string& id) {
  if (!deps_.load_session) return core::Error("saved conversations are not available in this build");
  std::string title;
  auto s = deps_.load_session(id, &title);
  if (!s.ok()) return s.error();
  state_.Session = *s;
  state_.SessionID = id;
  tprintf("  \x1b[38;2;110;110;110m세션 복원: %s\x1b[0m\n\n", render::ShowControls(title).c_str());
  return core::Ok();
}

void Repl::Cleanup() {
  std::call_once(cleanup_once_, [this] {
    if (state_.Session && state_.Session->MCPManager) state_.Session->MCPManager->StopAll();
    SaveSession();
    SaveHistory();
    getTermOut()->Write(vt::kPasteOff);
    RestoreFoundMode();
  });
}

void Repl::Leave(bool bye) {
  Cleanup();
  if (bye) tprintln("\nbye.");
  CloseRawCapture();
}

void Repl::OnInterrupt() {
  std::function<void()> cancel;
  bool twice = false;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    twice = last_ctrl_c_ && now - *last_ctrl_c_ < kDoublePress;
    last_ctrl_c_ = now;
    cancel = std::exchange(running_cancel_, nullptr);
  }
  if (cancel) {
    cancel();
    tprint("\r\x1b[K\x1b[38;2;220;80;80m⛔ Task cancelled\x1b[0m\n");
    tprint("\x1b[38;2;156;163;175m   (press Ctrl+C again to exit)\x1b[0m\n");
  } else if (twice) {
    tprintln("\nbye.");
    if (deps_.graceful_shutdown) deps_.graceful_shutdown(0);
  } else {
    tprint("\n\x1b[38;2;156;163;175m(press Ctrl+C again to exit)\x1b[0m\n");
  }
}

void Repl::ReaderTask() {
  for (;;) {
    ready_.Pop();
    const bool paused = paused_.load();
    syncConsoleWidth();
    clearVTInput();
    std::string preset;
    if (!paused) {
      // Bracketed paste is on from the prompt's first key: a block pasted into an empty prompt
      // is one paste, not a key per character (each laid out anew, and a leading "/" taken
      // for the command picker).
      tprint(vt::kPasteOn, "\r", kPrompt);
      if (interceptFirstKey()) {
        tprint(vt::kPasteOff);
        if (deps_.slash_picker) {
          tprint("\r\x1b[K");
          auto picked = deps_.slash_picker("");
          if (picked) {
            tprint("\r\x1b[K", kPrompt, *picked, "\n");
            input_.Push(LineInput{*picked, std::nullopt});
          } else {
            tprint("\r\x1b[K");
            input_.Push(LineInput{"", std::nullopt});
          }
          continue;
        }
        preset = "/";  // no picker in this build: the command is typed after the slash
      }
      tprint("\r\x1b[K");
    }
    auto line = prompt_.ReadLine(paused ? "" : kPrompt, preset);
    if (line.ok()) {
      input_.Push(LineInput{decodeHistoryEntry(*line), std::nullopt, prompt_.last_was_paste()});
      continue;
    }
    const bool aborted = IsPromptAborted(line.error());
    input_.Push(LineInput{"", line.error()});
    if (!aborted) return;
  }
}

void Repl::RunAndStream(const core::Ctx& ctx, const std::string& prompt, agent::Session& session) {
  tprint(vt::kWindowTitle);
  auto task_ctx = core::WithValue(ctx, tools::inputKeyType, OneQuestionAtATime(cliInputFunc));
  std::atomic<bool> stop{false};
  std::thread watcher([&] { watchForESC(stop, [&] { session.InterruptStream(); }); });
  if (deps_.run_graph) deps_.run_graph(task_ctx, prompt, session);
  stop.store(true);
  watcher.join();
}

void Repl::RunTask(const std::string& text, const core::Ctx& ctx) {
  if (!state_.Session) state_.Session = std::make_shared<agent::Session>();
  tprint("\n");
  RunAndStream(ctx, text, *state_.Session);
}

void Repl::RunRequest(const std::string& first) {
  std::string text = first;
  for (;;) {
    EnterRequestMode();
    auto base = deps_.agent_context ? deps_.agent_context() : core::Background();
    auto [ctx, cancel] = core::WithCancel(base);
    {
      std::lock_guard lock(mu_);
      running_cancel_ = cancel;
    }
    if (deps_.set_shutdown_task_cancel) deps_.set_shutdown_task_cancel(cancel);
    RunTask(text, ctx);
    bool cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = !running_cancel_;
      running_cancel_ = nullptr;
      // A Ctrl+C that cancelled the request does not count toward leaving at the prompt.
      if (cancelled) last_ctrl_c_.reset();
    }
    if (deps_.set_shutdown_task_cancel) deps_.set_shutdown_task_cancel(nullptr);
    cancel();
    RestoreEditorMode();
    clearVTInput();
    if (cancelled || !state_.Session) return;
    std::string next = state_.Session->PopPendingSuggestion();
    if (next.empty()) return;
    tprint("  \x1b[38;2;156;163;175m→ 미완료 섹션이 있습니다. 계속 진행합니다... (Ctrl+C로 중단)\x1b[0m\n");
    text = next;
  }
}

void Repl::Dispatch(const std::string& text, bool* was_command, bool* leave) {
  *was_command = false;
  *leave = false;
  if (core::StartsWith(text, "/") && text.find('\n') == std::string::npos) {
    *was_command = true;
    RestoreStartupMode();
    auto res = Handle(text, state_);
    RestoreEditorMode();
    clearVTInput();
    if (!res.ok()) {
      ErrLine("명령 오류: " + res.error().message() + "\n");
      return;
    }
    if (res->Exit) {
      *leave = true;
      return;
    }
    if (res->ClearSession) {
      SaveSession();
      state_.Session.reset();
      state_.SessionID.clear();
    }
    if (!res->Restore.empty()) {
      SaveSession();  // the conversation being left stays in the store
      auto st = RestoreSession(res->Restore);
      if (!st.ok()) ErrLine("세션 로드 실패: " + st.error().message() + "\n");
    }
    return;
  }
  std::string trimmed(core::TrimSpace(text));
  if (trimmed.size() > 8 && core::StartsWith(trimmed, "pontiq://")) {
    std::size_t cut = trimmed.find_first_of(" \t");
    std::string uri = trimmed.substr(0, cut);
    std::string rest = cut == std::string::npos ? "" : std::string(core::TrimSpace(trimmed.substr(cut)));
    RestoreStartupMode();
    auto res = Handle("/connect " + uri, state_);
    RestoreEditorMode();
    clearVTInput();
    if (!res.ok()) ErrLine("명령 오류: " + res.error().message() + "\n");
    const bool connected =
        state_.Session && state_.Session->MCPManager && state_.Session->MCPManager->ServerCount() > 0;
    if (!rest.empty()) {
      if (connected) {
        RunRequest(rest);
      } else {
        tprint("\n  연결 실패로 작업이 실행되지 않았습니다. 다시 시도해주세요.\n\n");
      }
    }
    return;
  }
  if (deps_.try_ingest_envelope && deps_.try_ingest_envelope(text, state_)) return;
  RunRequest(text);
}

core::Status Repl::Run(const std::string& initial_prompt, const std::string& connect_uri) {
  InitRawCapture("repl");
  platform::EnableConsoleEscapes();
  SaveStartupMode();
  SaveEditorMode();
  RestoreEditorMode();
  clearVTInput();
  LoadHistory();
  if (deps_.register_cleanup) {
    deps_.register_cleanup([this] {
      Cleanup();
      CloseRawCapture();  // what is still gathering for the capture file goes to the disk
    });
  }
  platform::WatchConsoleSignals([this] { OnInterrupt(); },
                                [this] {
                                  // The terminal is gone: save everything as at the end of input.
                                  if (deps_.graceful_shutdown) deps_.graceful_shutdown(129);
                                });
  struct StopSignals {
    ~StopSignals() { platform::StopWatchingConsoleSignals(); }
  } stop_signals;

  AskProjectTrust();
  std::thread(&Repl::ReaderTask, this).detach();

  if (!connect_uri.empty()) {
    // A session started by the companion application works in its own folder.
    const std::string dir = platform::UserHomeDir() + "/tavrune";
    if (core::MakeDirs(dir, 0755).ok()) {
      std::error_code ec;
      std::filesystem::current_path(core::U8Path(dir), ec);
    }
    RestoreStartupMode();
    auto res = Handle("/connect " + connect_uri, state_);
    if (!res.ok()) ErrLine("명령 오류: " + res.error().message() + "\n");
    RestoreEditorMode();
    clearVTInput();
  }
  if (!initial_prompt.empty()) RunRequest(initial_prompt);

  bool need_token = true;
  for (;;) {
    if (need_token) Ready();
    need_token = true;
    auto in = NextLine();
    if (!in) continue;
    if (in->err) {
      if (IsPromptAborted(*in->err)) {
        bool twice;
        {
          std::lock_guard lock(mu_);
          auto now = Clock::now();
          twice = last_ctrl_c_ && now - *last_ctrl_c_ < kDoublePress;
          last_ctrl_c_ = now;
        }
        if (twice) {
          Leave(true);
          return core::Ok();
        }
        tprintln("\n(press Ctrl+C again to exit)");
        continue;
      }
      Leave(false);
      return core::Ok();
    }
    {
      std::lock_guard lock(mu_);
      last_ctrl_c_.reset();
    }
    std::string text(core::TrimSpace(in->text));
    if (text.empty()) continue;
    if (in->pasted) text = DropBlankLines(text);

    // A pasted block arrives line by line while more keys wait: collect it.
    if (!in->pasted && hasConsoleInput()) {
      paused_.store(true);
      Ready();
      auto wait = milliseconds(400);
      bool timed_out = false;
      for (;;) {
        auto more = NextLine(wait);
        if (!more) {
          timed_out = true;
          break;
        }
        if (more->err) break;
        AppendLine(&text, more->text);
        if (!hasConsoleInput()) break;
        Ready();
        wait = milliseconds(250);
      }
      paused_.store(false);
      if (timed_out && hasConsoleInput()) {
        if (auto last = NextLine(milliseconds(50)); last && !last->err) AppendLine(&text, last->text);
      }
    }

    // Multi-line text is sent only after one more Enter; a line typed there is added.
    if (text.find('\n') != std::string::npos) {
      Ready();
      auto more = NextLine();
      if (more && !more->err) AppendLine(&text, more->text);
    }

    Accept(text);
    bool was_command = false, leave = false;
    Dispatch(text, &was_command, &leave);
    if (leave) {
      Leave(true);
      return core::Ok();
    }
    if (!was_command) {
      Ready();
      need_token = false;
    }
  }
}

}  // namespace

core::Status RunREPL(const std::string& initial_prompt, const std::string& connect_uri, ReplDeps deps) {
  // The loop's threads (the reader, the signal watcher) may still be waiting when it
  // returns; the session lives as long as the process.
  auto* repl = new Repl(std::move(deps));
  return repl->Run(initial_prompt, connect_uri);
}

}  // namespace tavrune::tui

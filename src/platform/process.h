// Child processes: an argument vector (no shell unless the caller runs one), a working
// folder, the current environment merged with overrides, and piped standard streams.
//
// Every child runs in its own process group, so a time-out, a cancelled context or Kill
// ends the whole tree (polite signal, a short grace, then a forced kill). Output of any
// size is drained continuously, so a child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::platform {

enum class Stream { kStdout, kStderr };

// Where the child's standard error goes.
enum class StderrMode {
  kPipe,     // its own pipe (Run: collected separately; Process: ReadStderr)
  kMerge,    // into the standard output pipe (one merged stream)
  kDiscard,  // the null device
  kInherit,  // this process's standard error
};

// Windows: the program is looked up in PATH (with the PATHEXT extensions) when it names no
// folder, and a path without an extension is tried with them too. Arguments are quoted for
// the C runtime's parser; a batch file (.bat, .cmd) runs through cmd.exe with its arguments
// quoted so that cmd expands nothing in them (one holding a line break is refused). For
// cmd.exe itself the arguments after "/c" (or "/k") are one command line, passed exactly
// as written. Kill ends the job object that holds the whole tree; with a console shared
// with the child, Ctrl+Break is the polite signal, otherwise the kill is immediate.
struct ProcessSpec {
  // The program; looked up in PATH when it contains no '/'.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Working folder; empty means this process's.
  std::string dir;
  // Environment overrides, applied in order over the current environment (a name given
  // twice takes the later value).
  std::vector<std::pair<std::string, std::string>> env;
  // Run: bytes written to the child's standard input, which is then closed; none gives
  // the child the null device. Process::Start always pipes standard input and ignores it.
  std::optional<std::string> stdin_data;
  StderrMode stderr_mode = StderrMode::kPipe;

  // --- Run only ---
  // Zero means no time-out (the context's deadline still applies).
  std::chrono::milliseconds timeout{0};
  // Bytes of each stream kept in the result; the pipe is drained beyond it and the
  // callbacks still see everything.
  std::size_t stdout_cap = 64u << 20;
  std::size_t stderr_cap = 64u << 20;
  // Every chunk as it is read.
  std::function<void(Stream, std::string_view)> on_chunk;
  // Every complete line (without "\n"; a trailing "\r" is kept) as it ends, and the
  // unterminated rest at the end. A line longer than line_limit is delivered in pieces
  // of line_limit bytes.
  std::function<void(Stream, std::string_view)> on_line;
  std::size_t line_limit = 16u << 20;
  // After a time-out or cancellation: how long the group gets after the polite signal
  // before it is killed.
  std::chrono::milliseconds kill_grace{500};
  // After the child exited on its own: how long output still held open by a background
  // grandchild is awaited before Run stops reading.
  std::chrono::milliseconds exit_drain{1000};
};

// The variables this program reads its gateway keys from. No child (tool, hook, MCP
// server, opener) inherits them, so a command the model runs cannot print the key into the
// conversation; an explicit entry in ProcessSpec::env still applies.
inline constexpr std::string_view kWithheldEnvVars[] = {"MARLOX_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"};

// Whether a variable of this process's environment is left out of a child's. Names
// compare without ASCII case on Windows, exactly elsewhere.
inline bool WithheldFromChildren(std::string_view name, bool ignore_case) {
  for (std::string_view w : kWithheldEnvVars) {
    if (w.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < w.size() && same; ++i) {
      char a = w[i], b = name[i];
      if (ignore_case && b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

struct ExitStatus {
  int code = -1;    // the exit code; -1 when ended by a signal
  int signal = 0;   // the ending signal, or 0
  bool ok() const { return code == 0; }
};

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output (and standard error with kMerge), up to stdout_cap
  std::string err;  // standard error with kPipe, up to stderr_cap
  std::size_t out_total = 0;  // bytes read, kept or not
  std::size_t err_total = 0;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;  // spec.timeout passed and the group was killed
  bool cancelled = false;  // the context ended and the group was killed
};

// Runs the child to its end and collects its output. The error is for a child that could
// not be started (a missing program is kNotFound) or a context that had already ended; a
// time-out or a context ending while the child runs is reported in the result, with
// whatever output came before.
core::Result<RunResult> Run(const core::Ctx& ctx, const ProcessSpec& spec);

// A long-lived child with piped standard input and output. Reads, writes and Wait may be
// used from different threads; Close wakes every blocked call. The destructor kills the
// tree when the child is still running.
class Process {
 public:
  static core::Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }

  // Writes all of data to the child's standard input; blocks while the pipe is full.
  core::Status Write(const core::Ctx& ctx, std::string_view data);
  // Closes standard input (the child sees end of input). Safe to call twice.
  void CloseStdin();
  // Reads what is available of standard output, up to n bytes, blocking until there is
  // something: 0 at end of output.
  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n);
  // The same for standard error (only with StderrMode::kPipe).
  core::Result<std::size_t> ReadStderr(const core::Ctx& ctx, char* buf, std::size_t n);

  // Raw descriptors (non-blocking) for callers that poll themselves; -1 once closed.
  int StdinFd() const;
  int StdoutFd() const { return out_fd_; }
  int StderrFd() const { return err_fd_; }

  // Waits for the child to exit (it is reaped once; later calls return the same status).
  core::Result<ExitStatus> Wait(const core::Ctx& ctx);
  // The status when the child has exited, without blocking.
  std::optional<ExitStatus> TryWait();
  // Ends the whole process group: the polite signal, up to grace for the child to go,
  // then a forced kill of the group; reaps the child.
  void Kill(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  // Kill, then wake and fail every blocked or later Read, ReadStderr and Write.
  void Close();

 private:
  Process() = default;
  core::Result<std::size_t> ReadFd(const core::Ctx& ctx, int fd, char* buf, std::size_t n);
  bool Closed() const;

  int pid_ = -1;
  int pidfd_ = -1;
  mutable std::mutex in_mu_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int closed_r_ = -1;  // readable once Close was called
  int closed_w_ = -1;
  std::mutex wait_mu_;
  std::optional<ExitStatus> status_;
  mutable std::mutex closed_mu_;
  bool closed_ = false;
#ifdef _WIN32
  // Handles (the raw descriptors above stay -1): the process, the job object that holds
  // its tree, our overlapped ends of its pipes, and an event set once Close was called.
  core::Result<std::size_t> ReadHandle(const core::Ctx& ctx, void* handle, char* buf, std::size_t n);
  void* process_ = nullptr;
  void* job_ = nullptr;
  void* in_ = nullptr;
  void* out_ = nullptr;
  void* err_ = nullptr;
  void* closed_event_ = nullptr;
  bool shared_console_ = false;
#endif
};

}  // namespace tavrune::platform

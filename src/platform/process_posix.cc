/*
 * Starts child processes on POSIX with posix_spawnp, each as leader of a new process group, with
 * pipes for its standard streams. Spawn prepares pipes, file actions, signal attributes and the
 * merged environment, and records the group in a process-wide set that EndAllChildGroups signals.
 * Run loops on poll over the output pipes, the stdin pipe, a Waker tied to the context and, where
 * the kernel offers one, a pidfd. It moves from running to terminating to killed until the child
 * has exited and its output is drained. Process keeps the same descriptors for callers that read
 * and write over time. Exit is seen through waitid with WNOWAIT, which leaves the child unreaped,
 * so its pid keeps naming its group until the final Reap.
 */
#include "platform/process.h"
#include "platform/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/strings.h"

// The current environment, read by MergedEnv at every spawn.
extern char** environ;

namespace tavrune::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest single read, and the largest single stdin write in Run.
constexpr std::size_t kReadChunk = 64 * 1024;
// After the group was killed, how long output still held open by a process outside the
// group (one that left it) is awaited.
constexpr milliseconds kKilledDrain{250};
// Exit polling interval when the kernel offers no process descriptor.
constexpr milliseconds kMaxTick{50};

// Always leaves fd at -1, so later calls on the same variable do nothing. Every exit path can
// therefore close freely.
void CloseFd(int& fd) {
  if (fd >= 0) {
    while (::close(fd) != 0 && errno == EINTR) {
    }
    fd = -1;
  }
}

core::Status MakePipe(int fds[2]) {
  // O_CLOEXEC keeps both ends out of other children spawned concurrently. The child gets its
  // copies through dup2, which clears that flag on the new descriptor.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Error(core::Sprintf("pipe: %s", std::strerror(errno)));
  }
  return core::Ok();
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // With non-blocking ends, readers and writers stop at EAGAIN and poll instead of blocking in
  // read or write.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A pipe that wakes a poll: Wake writes one byte, which stays unread.
class Waker {
 public:
  Waker() {
    // If the pipe cannot be made, fd() returns -1 and Wake does nothing.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Waker() {
    CloseFd(fds_[0]);
    CloseFd(fds_[1]);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fds_[0]; }
  // The byte is never read, so once woken the read end stays readable and every later poll on it
  // returns at once.
  void Wake() {
    if (fds_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// write(2) that reports a closed reader as EPIPE without a SIGPIPE reaching the process.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE already pending before this write is left for its own handling, since it cannot be
  // told apart from one this write would raise.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  // The EPIPE write raised a SIGPIPE that is now pending under the block. A zero-timeout
  // sigtimedwait consumes it before the old mask is restored, so it is never delivered.
  if (r < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return r;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Returns -1 when the syscall is missing or fails, and callers then fall back to timed polling.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

// True once the child has exited; it is left unreaped (its id keeps naming the group).
bool PeekExited(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT leaves the child waitable. si_pid stays 0, as set by the memset, while the child still
  // runs.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // already reaped elsewhere
  }
  return info.si_pid != 0;
}

ExitStatus Decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Reaps the child; nullopt while it runs (with block=false).
std::optional<ExitStatus> Reap(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    // A pid that is not reaped by now never repeats in this loop. It returns, or it retries only
    // on EINTR.
    if (r == pid) return Decode(st);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD and other failures give code -1 and signal 0, so ok() is false.
    return ExitStatus{};  // reaped by someone else: the status is lost
  }
}

void SignalGroup(pid_t pgid, int sig) {
  // A negative pid signals the whole group. The check keeps a pgid of 0 or -1 from turning into
  // kill(0) or kill(1), which target other processes.
  if (pgid > 0) ::kill(-pgid, sig);
}

int PollMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  // The +1 rounds up, so poll does not wake just short of the deadline and spin. For example, 0.4
  // ms left casts to 0 and becomes 1, a passed deadline gives 0, and no deadline gives -1, which
  // waits forever.
  auto left = std::chrono::duration_cast<milliseconds>(*until - Clock::now()).count() + 1;
  if (left < 0) return 0;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Keeps environ's order. An override replaces the entry of the same name in place, or it is
// appended. For example, PATH=/a followed by the override {PATH, /b} leaves "PATH=/b" in PATH's
// old slot. Withheld names are dropped only from the inherited part.
std::vector<std::string> MergedEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  auto put = [&](std::string name, std::string entry) {
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' is keyed by its whole text.
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (WithheldFromChildren(name, false)) continue;
    put(std::move(name), std::move(entry));
  }
  for (const auto& [name, value] : overrides) put(name, name + "=" + value);
  return out;
}

// The process groups of the children started so far, kept while any member lives. A group
// id is not handed out again while a process of the group exists, so signalling a group
// that is still present reaches our child's processes and nobody else's.
struct ChildGroups {
  std::mutex mu;
  std::set<pid_t> groups;
};

ChildGroups& Groups() {
  static auto* g = new ChildGroups();  // never destroyed: the shutdown may run while statics go
  return *g;
}

// Signal 0 only checks that the group exists. EPERM means it exists with a member we may not
// signal, and zombies also keep a group present.
bool GroupPresent(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Records a new child's group and forgets the groups that have emptied since.
void TrackGroup(pid_t pgid) {
  ChildGroups& g = Groups();
  std::lock_guard lock(g.mu);
  for (auto it = g.groups.begin(); it != g.groups.end();) {
    // Pruning on each spawn keeps the set from growing with finished children.
    it = GroupPresent(*it) ? std::next(it) : g.groups.erase(it);
  }
  g.groups.insert(pgid);
}

struct ChildPipes {
  int in = -1;   // our write end of the child's standard input, or -1
  int out = -1;  // our read end of its standard output
  int err = -1;  // our read end of its standard error, or -1
};

// Starts the child in a process group of its own, with default signal dispositions and
// an empty signal mask (the terminating signal may be blocked in this process).
core::Result<pid_t> Spawn(const ProcessSpec& spec, bool pipe_stdin, ChildPipes& pipes) {
  if (spec.program.empty()) {
    return core::Error("start: empty command", core::ErrorKind::kInvalidArgument);
  }
  // Used only in error messages.
  std::string quoted = core::Quote(spec.program);
  if (!spec.dir.empty()) {
    struct stat st;
    // The folder is checked before spawning, so a bad folder gets its own message and error kind.
    if (::stat(spec.dir.c_str(), &st) != 0) {
      int e = errno;
      return core::Error(core::Sprintf("start %s: working folder %s: %s", quoted.c_str(),
                                       core::Quote(spec.dir).c_str(), std::strerror(e)),
                         e == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kUnknown);
    }
    if (!S_ISDIR(st.st_mode)) {
      return core::Error(core::Sprintf("start %s: working folder %s: not a folder", quoted.c_str(),
                                       core::Quote(spec.dir).c_str()),
                         core::ErrorKind::kInvalidArgument);
    }
  }

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  // Process::Start always asks for stdin. Run pipes it only when stdin_data is set, even if empty.
  bool want_in = pipe_stdin || spec.stdin_data.has_value();
  if (want_in) {
    if (auto s = MakePipe(in); !s) return core::Wrap("start " + quoted, s.error());
  }
  if (auto s = MakePipe(out); !s) {
    close_all();
    return core::Wrap("start " + quoted, s.error());
  }
  if (spec.stderr_mode == StderrMode::kPipe) {
    if (auto s = MakePipe(err); !s) {
      close_all();
      return core::Wrap("start " + quoted, s.error());
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (want_in) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    // Without stdin data, the child reads the null device and sees end of input at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  switch (spec.stderr_mode) {
    case StderrMode::kPipe: posix_spawn_file_actions_adddup2(&fa, err[1], 2); break;
    // With kMerge, fds 1 and 2 are copies of one write end, so both streams arrive in order
    // through one pipe.
    case StderrMode::kMerge: posix_spawn_file_actions_adddup2(&fa, out[1], 2); break;
    case StderrMode::kDiscard: posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); break;
    case StderrMode::kInherit: break;
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETPGROUP with pgroup 0 makes the child leader of a new group whose id equals its pid, which
  // is why the pid serves as the group id throughout. SETSIGDEF resets every catchable signal to
  // its default disposition, including any this process ignores.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot have their disposition set, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);

  // envp and argv point into these strings, which must outlive the posix_spawnp call.
  std::vector<std::string> env = MergedEnv(spec.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH only when the program contains no '/'.
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    // ENOTDIR means a component of the path is not a folder.
    core::ErrorKind kind = (rc == ENOENT || rc == ENOTDIR) ? core::ErrorKind::kNotFound : core::ErrorKind::kUnknown;
    const char* why = rc == ENOENT ? (spec.program.find('/') == std::string::npos
                                          ? "executable file not found in PATH"
                                          : "no such file")
                                   : std::strerror(rc);
    return core::Error(core::Sprintf("start %s: %s", quoted.c_str(), why), kind);
  }
  TrackGroup(pid);
  // The parent drops the child's ends. Otherwise the output pipes would never reach end of file,
  // because this process would still hold a write end.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  pipes.in = in[1];
  pipes.out = out[0];
  pipes.err = err[0];
  for (int fd : {pipes.in, pipes.out, pipes.err}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  return pid;
}

// One output stream of Run: what is kept, what the callbacks are owed.
struct Sink {
  Stream stream;
  int fd = -1;
  std::size_t cap = 0;
  std::string* kept = nullptr;
  std::size_t* total = nullptr;
  bool* truncated = nullptr;
  std::string line;  // the unterminated line so far (only with on_line)
  // Offset in line up to which no newline exists, so each byte is searched only once across calls.
  std::size_t scanned = 0;
};

// Counts every byte but keeps at most cap. With cap 10, 8 kept and n=5, it appends 2 bytes and
// sets truncated.
void Deliver(const ProcessSpec& spec, Sink& s, const char* data, std::size_t n) {
  *s.total += n;
  if (s.kept->size() < s.cap) {
    std::size_t room = s.cap - s.kept->size();
    s.kept->append(data, std::min(room, n));
    if (n > room) *s.truncated = true;
  } else if (n > 0) {
    *s.truncated = true;
  }
  if (spec.on_chunk) spec.on_chunk(s.stream, std::string_view(data, n));
  if (!spec.on_line) return;
  s.line.append(data, n);
  // A line_limit of 0 acts as 1, so the splitting loop always advances.
  std::size_t limit = std::max<std::size_t>(spec.line_limit, 1);
  std::size_t start = 0;
  for (;;) {
    // Trace with limit 4 and line "abcdefg\nxy". The newline is at 7, which is more than 4 from 0,
    // so "abcd" goes out and start=4. Then "efg" goes out and start=8. No newline remains and "xy"
    // is shorter than 4, so scanned=10. The erase leaves "xy" with scanned=2.
    std::size_t nl = s.line.find('\n', std::max(start, s.scanned));
    if (nl == std::string::npos) {
      if (s.line.size() - start >= limit) {
        spec.on_line(s.stream, std::string_view(s.line).substr(start, limit));
        start += limit;
        s.scanned = start;
        continue;
      }
      s.scanned = s.line.size();
      break;
    }
    // The test is a strict >, so a line of exactly limit bytes ending in a newline is delivered
    // whole.
    if (nl - start > limit) {
      spec.on_line(s.stream, std::string_view(s.line).substr(start, limit));
      start += limit;
      s.scanned = start;
      continue;
    }
    spec.on_line(s.stream, std::string_view(s.line).substr(start, nl - start));
    start = nl + 1;
    s.scanned = start;
  }
  // The consumed prefix is dropped, and scanned shifts by the same amount.
  s.line.erase(0, start);
  s.scanned -= start;
}

void FinishLine(const ProcessSpec& spec, Sink& s) {
  if (spec.on_line && !s.line.empty()) spec.on_line(s.stream, s.line);
  s.line.clear();
  s.scanned = 0;
}

// Reads what the pipe has; closes it at end of output or on a read error.
void Drain(const ProcessSpec& spec, Sink& s, char* buf) {
  // At most 16 reads of 64 KiB per wakeup, so one busy stream cannot starve the other stream or
  // the deadline checks.
  for (int i = 0; i < 16 && s.fd >= 0; ++i) {
    ssize_t r = ::read(s.fd, buf, kReadChunk);
    if (r > 0) {
      Deliver(spec, s, buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The pipe is only empty for now, so it stays open.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file (r == 0) or a real read error: the pipe is closed and the unterminated rest is
    // handed out.
    CloseFd(s.fd);
    FinishLine(spec, s);
  }
}

}  // namespace

// SIGTERM goes to every recorded group that is still present. Then it waits up to grace, checking
// every 10 ms, and finally sends SIGKILL.
void EndAllChildGroups(std::chrono::milliseconds grace) {
  ChildGroups& g = Groups();
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(g.mu);
    for (pid_t pgid : g.groups) {
      if (GroupPresent(pgid)) {
        groups.push_back(pgid);
        SignalGroup(pgid, SIGTERM);
      }
    }
  }
  if (groups.empty()) return;
  // A leader its owner has not reaped yet keeps its group present as a zombie: such a
  // group costs the whole grace and then gets the forced kill, which does no harm.
  const auto until = Clock::now() + grace;
  while (Clock::now() < until) {
    bool all_gone = true;
    for (pid_t pgid : groups) all_gone = all_gone && !GroupPresent(pgid);
    if (all_gone) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::lock_guard lock(g.mu);
  // This pass walks the whole set again, so a group recorded after the SIGTERM pass also gets the
  // forced kill.
  for (pid_t pgid : g.groups) {
    if (GroupPresent(pgid)) SignalGroup(pgid, SIGKILL);
  }
}

core::Result<RunResult> Run(const core::Ctx& ctx, const ProcessSpec& spec) {
  // If the context has already ended, nothing is spawned.
  if (ctx->Done()) return ctx->Err();
  ChildPipes pipes;
  auto spawned = Spawn(spec, false, pipes);
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  int pidfd = OpenPidFd(pid);
  const auto started = Clock::now();

  RunResult result;
  Sink sinks[2] = {
      Sink{Stream::kStdout, pipes.out, spec.stdout_cap, &result.out, &result.out_total, &result.out_truncated, {}, 0},
      Sink{Stream::kStderr, pipes.err, spec.stderr_cap, &result.err, &result.err_total, &result.err_truncated, {}, 0},
  };
  int in_fd = pipes.in;
  std::string_view pending_in;
  if (spec.stdin_data) pending_in = *spec.stdin_data;
  // Empty stdin data: the pipe is closed at once, so the child sees end of input.
  if (in_fd >= 0 && pending_in.empty()) CloseFd(in_fd);

  // Shared with the hook: a cancellation may still be running it while Run returns.
  auto waker = std::make_shared<Waker>();
  core::DoneHook hook = ctx->OnDone([waker] { waker->Wake(); });

  // kRunning becomes kTerminating on a cancellation or time-out, once SIGTERM is sent.
  // kTerminating becomes kKilled once SIGKILL is sent.
  enum class Phase { kRunning, kTerminating, kKilled };
  Phase phase = Phase::kRunning;
  std::optional<Clock::time_point> timeout_at;
  if (spec.timeout.count() > 0) timeout_at = started + spec.timeout;
  Clock::time_point term_deadline{};
  std::optional<Clock::time_point> drain_deadline;
  bool exited = false;
  // Fallback exit-polling interval without a pidfd: 1, 2, 4 and so on, capped at 50 ms.
  milliseconds tick{1};
  std::vector<char> buf(kReadChunk);

  auto outputs_open = [&] { return sinks[0].fd >= 0 || sinks[1].fd >= 0; };
  auto start_terminating = [&] {
    SignalGroup(pid, SIGTERM);
    phase = Phase::kTerminating;
    term_deadline = Clock::now() + spec.kill_grace;
    CloseFd(in_fd);
  };

  for (;;) {
    if (!exited && PeekExited(pid)) {
      exited = true;
      CloseFd(pidfd);
      // After exit, leftover output is awaited for exit_drain, or for kKilledDrain once killed.
      // While terminating, it is awaited only for what is left of the grace.
      drain_deadline = Clock::now() + (phase == Phase::kKilled ? kKilledDrain : spec.exit_drain);
      if (phase == Phase::kTerminating) drain_deadline = term_deadline;
    }
    auto now = Clock::now();
    if (phase == Phase::kRunning) {
      bool cancelled = ctx->Done();
      bool timed_out = !cancelled && timeout_at && now >= *timeout_at;
      // The flags stay false here, because the child had already ended on its own.
      if ((cancelled || timed_out) && exited) {
        // The child ended on its own; only leftover output of a background process is
        // still awaited, and that wait is over.
        for (auto& s : sinks) {
          CloseFd(s.fd);
          FinishLine(spec, s);
        }
        break;
      }
      if (cancelled || timed_out) {
        result.cancelled = cancelled;
        result.timed_out = timed_out;
        start_terminating();
      }
    }
    // SIGKILL comes early when the child has exited and its pipes are closed, or else when the
    // grace is over.
    if (phase == Phase::kTerminating && ((exited && !outputs_open()) || now >= term_deadline)) {
      // The child is at most a zombie here, so its id still names the group.
      SignalGroup(pid, SIGKILL);
      phase = Phase::kKilled;
      drain_deadline = Clock::now() + kKilledDrain;
    }
    if (exited && !outputs_open()) break;
    if (drain_deadline && outputs_open() && now >= *drain_deadline && (exited || phase == Phase::kKilled)) {
      // Output held open by a background process: stop waiting for it.
      for (auto& s : sinks) {
        CloseFd(s.fd);
        FinishLine(spec, s);
      }
      // If the child has not exited, the loop continues with the pipes closed, waiting only for
      // the exit.
      if (exited) break;
    }

    std::vector<pollfd> pfds;
    pfds.reserve(5);
    for (auto& s : sinks) {
      if (s.fd >= 0) pfds.push_back(pollfd{s.fd, POLLIN, 0});
    }
    if (in_fd >= 0) pfds.push_back(pollfd{in_fd, POLLOUT, 0});
    // The waker is polled only while running. In that phase a readable waker means ctx->Done(),
    // which starts termination. Afterwards its unread byte would keep poll returning at once.
    if (phase == Phase::kRunning && waker->fd() >= 0) pfds.push_back(pollfd{waker->fd(), POLLIN, 0});
    std::optional<Clock::time_point> until;
    if (!exited) {
      if (pidfd >= 0) {
        pfds.push_back(pollfd{pidfd, POLLIN, 0});
      } else {
        // Without a pidfd, exit is seen only by re-checking. With pipes still open, output wakes
        // poll anyway, so the full 50 ms serves.
        until = Clock::now() + (outputs_open() ? kMaxTick : tick);
        tick = std::min(tick * 2, kMaxTick);
      }
    }
    if (phase == Phase::kRunning) until = Earlier(until, timeout_at);
    if (phase == Phase::kTerminating) until = Earlier(until, term_deadline);
    if (drain_deadline && (exited || phase == Phase::kKilled)) until = Earlier(until, drain_deadline);

    int n = ::poll(pfds.data(), pfds.size(), PollMs(until));
    // On a real poll failure the loop ends. The code after it kills the group if the child is
    // still running.
    if (n < 0 && errno != EINTR) break;
    // On a timeout or EINTR, the loop goes back to re-check the exit and the deadlines.
    if (n <= 0) continue;
    for (const auto& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
          CloseFd(in_fd);
          continue;
        }
        // Writes at most 64 KiB per wakeup. EAGAIN leaves the pipe open for the next POLLOUT.
        ssize_t w = WriteNoSigpipe(in_fd, pending_in.data(), std::min<std::size_t>(pending_in.size(), kReadChunk));
        if (w > 0) {
          pending_in.remove_prefix(static_cast<std::size_t>(w));
          if (pending_in.empty()) CloseFd(in_fd);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          CloseFd(in_fd);  // the child stopped reading
        }
        continue;
      }
      for (auto& s : sinks) {
        if (s.fd >= 0 && p.fd == s.fd) Drain(spec, s, buf.data());
      }
    }
  }

  for (auto& s : sinks) {
    CloseFd(s.fd);
    FinishLine(spec, s);
  }
  CloseFd(in_fd);
  CloseFd(pidfd);
  if (!exited) SignalGroup(pid, SIGKILL);  // only after a failed poll
  // By now the child has exited or been sent SIGKILL, so the blocking reap returns its status.
  result.status = Reap(pid, true).value_or(ExitStatus{});
  return result;
}

// ---------------------------------------------------------------------------------------
// Process

core::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  // The copy drops stdin_data, since Process always pipes stdin and leaves its use to Write.
  ProcessSpec s = spec;
  s.stdin_data.reset();
  ChildPipes pipes;
  auto spawned = Spawn(s, true, pipes);
  if (!spawned) return spawned.error();
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *spawned;
  p->pidfd_ = OpenPidFd(p->pid_);
  p->in_fd_ = pipes.in;
  p->out_fd_ = pipes.out;
  p->err_fd_ = pipes.err;
  // If this pipe fails, closed_r_ stays -1, and poll ignores negative descriptors.
  int closed[2];
  if (::pipe2(closed, O_CLOEXEC | O_NONBLOCK) == 0) {
    p->closed_r_ = closed[0];
    p->closed_w_ = closed[1];
  }
  return p;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(wait_mu_);
    running = !status_.has_value();
  }
  // An unreaped child is ended with a 200 ms grace before the descriptors go.
  if (running) Kill(std::chrono::milliseconds(200));
  {
    // in_mu_ is taken because a Write in progress holds it on in_fd_.
    std::lock_guard lock(in_mu_);
    CloseFd(in_fd_);
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(pidfd_);
  CloseFd(closed_r_);
  CloseFd(closed_w_);
}

bool Process::Closed() const {
  std::lock_guard lock(closed_mu_);
  return closed_;
}

int Process::StdinFd() const {
  std::lock_guard lock(in_mu_);
  return in_fd_;
}

core::Status Process::Write(const core::Ctx& ctx, std::string_view data) {
  // in_mu_ is held for the whole write. Concurrent writes never interleave, and CloseStdin waits
  // until this write finishes or fails.
  std::lock_guard lock(in_mu_);
  if (in_fd_ < 0) return core::Error("write stdin: closed", core::ErrorKind::kEndOfInput);
  std::shared_ptr<Waker> waker;
  core::DoneHook hook;
  while (!data.empty()) {
    // Checked on every pass, because Close wakes the poll below through closed_r_.
    if (Closed()) return core::Error("write stdin: process closed", core::ErrorKind::kEndOfInput);
    if (ctx->Done()) return ctx->Err();
    ssize_t w = WriteNoSigpipe(in_fd_, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::Error(core::Sprintf("write stdin: %s", std::strerror(errno)),
                         errno == EPIPE ? core::ErrorKind::kEndOfInput : core::ErrorKind::kUnknown);
    }
    // The waker and context hook are made only once the pipe is full, so unblocked writes register
    // nothing.
    if (!waker) {
      waker = std::make_shared<Waker>();
      hook = ctx->OnDone([waker] { waker->Wake(); });
    }
    // Waits without a timeout until there is room in the pipe, the context ends or Close is
    // called. Then the loop re-checks each of these.
    pollfd pfds[3] = {{in_fd_, POLLOUT, 0}, {waker->fd(), POLLIN, 0}, {closed_r_, POLLIN, 0}};
    ::poll(pfds, 3, -1);
  }
  return core::Ok();
}

void Process::CloseStdin() {
  std::lock_guard lock(in_mu_);
  CloseFd(in_fd_);
}

core::Result<std::size_t> Process::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  return ReadFd(ctx, out_fd_, buf, n);
}

core::Result<std::size_t> Process::ReadStderr(const core::Ctx& ctx, char* buf, std::size_t n) {
  if (err_fd_ < 0) return core::Error("read stderr: not piped", core::ErrorKind::kInvalidArgument);
  return ReadFd(ctx, err_fd_, buf, n);
}

core::Result<std::size_t> Process::ReadFd(const core::Ctx& ctx, int fd, char* buf, std::size_t n) {
  std::shared_ptr<Waker> waker;
  core::DoneHook hook;
  for (;;) {
    if (Closed()) return core::Error("read: process closed", core::ErrorKind::kEndOfInput);
    if (ctx->Done()) return ctx->Err();
    ssize_t r = ::read(fd, buf, n);
    // 0 means end of output, and it is also the result when n is 0.
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::Error(core::Sprintf("read: %s", std::strerror(errno)));
    }
    if (!waker) {
      waker = std::make_shared<Waker>();
      hook = ctx->OnDone([waker] { waker->Wake(); });
    }
    pollfd pfds[3] = {{fd, POLLIN, 0}, {waker->fd(), POLLIN, 0}, {closed_r_, POLLIN, 0}};
    ::poll(pfds, 3, -1);
  }
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(wait_mu_);
  // Reaped at most once under wait_mu_. A later call returns the cached status.
  if (!status_) status_ = Reap(pid_, false);
  return status_;
}

core::Result<ExitStatus> Process::Wait(const core::Ctx& ctx) {
  std::shared_ptr<Waker> waker;
  core::DoneHook hook;
  milliseconds tick{1};
  for (;;) {
    if (auto st = TryWait()) return *st;
    if (ctx->Done()) return ctx->Err();
    if (pidfd_ >= 0) {
      if (!waker) {
        waker = std::make_shared<Waker>();
        hook = ctx->OnDone([waker] { waker->Wake(); });
      }
      pollfd pfds[2] = {{pidfd_, POLLIN, 0}, {waker->fd(), POLLIN, 0}};
      ::poll(pfds, 2, -1);
    } else {
      // Without a pidfd, it waits through the context in steps doubling from 1 ms to 50 ms.
      ctx->Wait(tick);
      tick = std::min(tick * 2, kMaxTick);
    }
  }
}

void Process::Kill(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(wait_mu_);
    if (status_) return;
    // Signals are sent only while the child is unreaped, so its id cannot name a stranger.
    SignalGroup(pid_, SIGTERM);
  }
  // The wait runs without the lock, so Wait or TryWait may reap the child meanwhile, and the
  // status is checked again below.
  auto until = Clock::now() + grace;
  milliseconds tick{1};
  while (!PeekExited(pid_) && Clock::now() < until) {
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, PollMs(until));
    } else {
      std::this_thread::sleep_for(tick);
      tick = std::min(tick * 2, kMaxTick);
    }
  }
  std::lock_guard lock(wait_mu_);
  if (status_) return;
  // This is sent even when the leader has exited. Its unreaped zombie keeps the group id, so any
  // remaining members of the group are killed too.
  SignalGroup(pid_, SIGKILL);
  status_ = Reap(pid_, true);
}

void Process::Close() {
  {
    std::lock_guard lock(closed_mu_);
    // A second Close returns at once.
    if (closed_) return;
    closed_ = true;
  }
  // The byte is never read, so closed_r_ stays readable. Every blocked or later poll in Read,
  // ReadStderr and Write returns, and Closed() then fails the call.
  if (closed_w_ >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(closed_w_, &b, 1);
  }
  Kill();
}

}  // namespace tavrune::platform

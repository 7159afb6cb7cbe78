/*
 * Exercises the POSIX process layer through two entry points: the one-shot Run, which starts a
 * program from a ProcessSpec, feeds its input, collects capped output and returns a RunResult with
 * status, timeout and cancellation flags, and the long-lived Process, driven by Start, Write,
 * Read, ReadStderr, CloseStdin, Wait, TryWait, Kill and Close. Helpers build sh -c specs, make
 * scratch folders, and poll for pid files and for process disappearance, so the kill tests can
 * check grandchildren directly. The tests run real programs such as sh, cat, tee and printf, and
 * read /proc to spot zombies.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "platform/home.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Scratch folder made with mkdtemp under the system temp path and removed recursively on
// destruction, with removal errors ignored through the error_code overload.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tvr-proc-XXXXXX").string();
    // mkdtemp replaces the trailing X characters inside tmpl's own buffer, which is why a mutable
    // buffer is passed and why path_ receives the created name.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Wraps a script as sh -c script, so tests can use redirection, traps and $$, which is the pid of
// the shell that Run starts directly.
ProcessSpec Sh(const std::string& script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", script};
  return spec;
}

// On failure this records a non-fatal error with the message and returns a default RunResult, so
// the test continues and its field checks fail instead of dereferencing a missing value.
RunResult MustRun(const ProcessSpec& spec, const core::Ctx& ctx = core::Background()) {
  auto r = platform::Run(ctx, spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : RunResult{};
}

// Reads a pid that a child wrote to a file, waiting for the file to appear.
pid_t ReadPidFile(const std::string& path) {
  // Polls up to 500 times at 10 ms, about five seconds, because the child writes the file on its
  // own schedule; an empty or half-written file fails extraction and is retried, and 0 means no
  // pid appeared.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return 0;
}

// True once the process no longer exists (a zombie awaiting its reaper counts as gone).
bool GoneWithin(pid_t pid, milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    // Signal 0 only probes for existence; ESRCH means the pid is gone, while other errors fall
    // through to the /proc check.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // A stat line looks like "123 (sleep) Z 1 ..."; the command name may hold spaces or
      // parentheses, so the state letter is taken two characters after the last ')'.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    }
    // The deadline is checked after the probes, so even a zero limit gets one look.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

TEST(RunTest, ExitStatusAndStreams) {
  struct Case {
    std::string script;
    StderrMode mode;
    int code;
    int signal;
    std::string out;
    std::string err;
  };
  // Fields are script, stderr mode, exit code, signal, stdout and stderr; kMerge interleaves
  // stderr into out in order and leaves err empty, kDiscard drops it, and a signalled child
  // reports code -1 with the signal number.
  const Case cases[] = {
      {"echo out; echo err >&2", StderrMode::kPipe, 0, 0, "out\n", "err\n"},
      {"echo out; exit 3", StderrMode::kPipe, 3, 0, "out\n", ""},
      {"exit 255", StderrMode::kPipe, 255, 0, "", ""},
      {"echo a; echo b >&2; echo c", StderrMode::kMerge, 0, 0, "a\nb\nc\n", ""},
      {"echo gone >&2; exit 1", StderrMode::kDiscard, 1, 0, "", ""},
      {"kill -9 $$", StderrMode::kPipe, -1, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessSpec spec = Sh(c.script);
    spec.stderr_mode = c.mode;
    RunResult r = MustRun(spec);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
  }
}

TEST(RunTest, ArgumentsReachTheProgramUnchanged) {
  ProcessSpec spec;
  spec.program = "printf";
  // A space, a $ reference, quotes and an empty string all come back literally, so no shell stands
  // between args and the program and the empty argument is passed rather than dropped.
  spec.args = {"[%s]", "a b", "$HOME", "'q'", ""};
  RunResult r = MustRun(spec);
  EXPECT_EQ(r.out, "[a b][$HOME]['q'][]");
}

TEST(RunTest, EnvironmentIsMergedWithOverrides) {
  ASSERT_TRUE(SetEnv("TVR_PROC_INHERITED", "kept").ok());
  ASSERT_TRUE(SetEnv("TVR_PROC_REPLACED", "old").ok());
  ProcessSpec spec = Sh("echo \"$TVR_PROC_INHERITED,$TVR_PROC_REPLACED,$TVR_PROC_NEW\"; env | grep -c '^TVR_PROC_REPLACED='");
  // The repeated key shows the later override wins ("new", not "first"), and the grep count of 1
  // shows each name appears once in the child's environment.
  spec.env = {{"TVR_PROC_REPLACED", "first"}, {"TVR_PROC_NEW", "n"}, {"TVR_PROC_REPLACED", "new"}};
  RunResult r = MustRun(spec);
  EXPECT_EQ(r.out, "kept,new,n\n1\n");
  ASSERT_TRUE(UnsetEnv("TVR_PROC_INHERITED").ok());
  ASSERT_TRUE(UnsetEnv("TVR_PROC_REPLACED").ok());
}

TEST(RunTest, GatewayKeysAreWithheldFromChildren) {
  // The gateway key variables set in the parent must be absent from a plain child's environment
  // dump, while an ordinary variable still appears.
  ASSERT_TRUE(SetEnv("MARLOX_API_KEY", "mx-secret").ok());
  ASSERT_TRUE(SetEnv("ANTHROPIC_API_KEY", "an-secret").ok());
  ASSERT_TRUE(SetEnv("TVR_PROC_NOT_A_KEY", "visible").ok());
  RunResult r = MustRun(Sh("env"));
  EXPECT_THAT(r.out, HasSubstr("TVR_PROC_NOT_A_KEY=visible"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("mx-secret")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("an-secret")));
  // A child that is given a key on purpose (an MCP server's configured environment) gets it.
  ProcessSpec given = Sh("printf '%s' \"$MARLOX_API_KEY\"");
  // A key placed in spec.env on purpose is passed even though the inherited one is withheld.
  given.env = {{"MARLOX_API_KEY", "for-this-child"}};
  EXPECT_EQ(MustRun(given).out, "for-this-child");
  ASSERT_TRUE(UnsetEnv("MARLOX_API_KEY").ok());
  ASSERT_TRUE(UnsetEnv("ANTHROPIC_API_KEY").ok());
  ASSERT_TRUE(UnsetEnv("TVR_PROC_NOT_A_KEY").ok());
}

TEST(RunTest, PathOverrideAppliesToTheChild) {
  ProcessSpec spec = Sh("echo \"$PATH\"");
  // sh is still found although /tvr/only holds nothing, so the program is located without the
  // override while the child sees it.
  spec.env = {{"PATH", "/tvr/only"}};
  EXPECT_EQ(MustRun(spec).out, "/tvr/only\n");
}

TEST(RunTest, WorkingFolder) {
  TempDir dir;
  ProcessSpec spec = Sh("pwd -P");
  spec.dir = dir.path();
  // pwd -P prints the physical path, so the expectation is canonicalised to resolve any symlinks
  // in the temp path.
  EXPECT_EQ(MustRun(spec).out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunTest, StdinDataOrNullDevice) {
  ProcessSpec spec;
  spec.program = "cat";
  spec.stdin_data = "line one\nline two";
  EXPECT_EQ(MustRun(spec).out, "line one\nline two");

  spec.stdin_data.reset();  // the null device: cat ends at once
  RunResult r = MustRun(spec);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status.code, 0);

  // An empty but present stdin_data is a separate case from none; cat still meets end of input at
  // once.
  spec.stdin_data = "";
  EXPECT_EQ(MustRun(spec).out, "");
}

TEST(RunTest, ChildThatIgnoresStdinDoesNotBreakTheRun) {
  ProcessSpec spec = Sh("exec 0<&-; echo done");
  // 4 << 20 is 4 MiB; the shell closes its stdin first, so the runner's writes hit a pipe with no
  // reader, and the run must still succeed with the child's own status rather than fail or be
  // killed by SIGPIPE.
  spec.stdin_data = std::string(4 << 20, 'x');  // far more than a pipe holds
  RunResult r = MustRun(spec);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.status.code, 0);
}

TEST(RunTest, MebibyteOnEveryStreamAtOnceDoesNotDeadlock) {
  // The child echoes its input to both outputs while the input is still being written.
  const std::size_t n = 1 << 20;
  std::string input;
  input.reserve(n);
  // A repeating a-to-z pattern makes any dropped or reordered chunk show up in the comparison.
  for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<char>('a' + i % 26));
  ProcessSpec spec;
  spec.program = "tee";
  // tee copies its input to stdout and to /dev/stderr, keeping all three pipes busy at once; a
  // runner that wrote all input before reading would stall when the output pipes fill.
  spec.args = {"/dev/stderr"};
  spec.stdin_data = input;
  spec.timeout = seconds(60);
  RunResult r = MustRun(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.size(), n);
  EXPECT_EQ(r.err.size(), n);
  // EXPECT_TRUE on == avoids printing a mebibyte of text when the check fails.
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(r.err == input);
}

TEST(RunTest, CapKeepsAPrefixAndDrainsTheRest) {
  // 10485760 bytes is 10 MiB of zero bytes, far above the 4096-byte cap.
  ProcessSpec spec = Sh("head -c 10485760 /dev/zero; echo tail >&2");
  spec.stdout_cap = 4096;
  spec.stderr_cap = 2;
  std::size_t seen = 0;
  // on_chunk sees every byte, including those past the cap, so seen reaches 10485760 while out
  // keeps only 4096.
  spec.on_chunk = [&](Stream s, std::string_view chunk) {
    if (s == Stream::kStdout) seen += chunk.size();
  };
  RunResult r = MustRun(spec);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, std::string(4096, '\0'));
  EXPECT_EQ(r.out_total, 10485760u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(seen, 10485760u);
  // "tail\n" is 5 bytes; stderr_cap 2 keeps "ta" while err_total still counts all 5.
  EXPECT_EQ(r.err, "ta");
  EXPECT_EQ(r.err_total, 5u);
  EXPECT_TRUE(r.err_truncated);
}

TEST(RunTest, LongLinesAreKeptWhole) {
  const std::size_t n = 100 * 1024;
  // Prints a 100 KiB line of x, a newline, "b\r\n" and an unterminated "no newline"; lines split
  // on \n only, keep the \r, and the trailing partial line is delivered at the end, all with no
  // line_limit set.
  ProcessSpec spec = Sh("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; echo; printf 'b\\r\\nno newline'");
  std::vector<std::string> lines;
  spec.on_line = [&](Stream s, std::string_view line) {
    EXPECT_EQ(s, Stream::kStdout);
    lines.emplace_back(line);
  };
  RunResult r = MustRun(spec);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(n, 'x'));
  EXPECT_EQ(lines[1], "b\r");
  EXPECT_EQ(lines[2], "no newline");
  EXPECT_EQ(r.out, std::string(n, 'x') + "\nb\r\nno newline");
}

TEST(RunTest, LineLimitSplitsOverlongLines) {
  ProcessSpec spec = Sh("printf 'abcdefg\\nhi\\n'");
  // With a limit of 3, "abcdefg" is cut into abc, def and g, while "hi" fits and stays whole.
  spec.line_limit = 3;
  std::vector<std::string> lines;
  spec.on_line = [&](Stream, std::string_view line) { lines.emplace_back(line); };
  MustRun(spec);
  EXPECT_THAT(lines, ::testing::ElementsAre("abc", "def", "g", "hi"));
}

TEST(RunTest, TimeoutKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipe) {
  TempDir dir;
  std::string pidfile = dir.File("grandchild.pid");
  // The grandchild ignores the polite signal and keeps standard output open.
  ProcessSpec spec = Sh("trap '' TERM; sleep 60 & echo $! > '" + pidfile + "'; echo started; wait");
  spec.timeout = milliseconds(500);
  spec.kill_grace = milliseconds(300);
  auto t0 = Clock::now();
  RunResult r = MustRun(spec);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.out, "started\n");
  // Ten seconds is well above the 500 ms timeout plus 300 ms grace yet far below the sleep.
  EXPECT_LT(took, seconds(10));
  pid_t grandchild = ReadPidFile(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(grandchild, seconds(10)));
}

TEST(RunTest, ReturnsAfterTheChildExitsThoughABackgroundProcessHoldsThePipe) {
  TempDir dir;
  std::string pidfile = dir.File("bg.pid");
  ProcessSpec spec = Sh("sleep 60 & echo $! > '" + pidfile + "'; echo hi");
  // After the shell exits, the run reads for at most 300 ms more instead of waiting for end of
  // file, since the background sleep still holds the write end.
  spec.exit_drain = milliseconds(300);
  auto t0 = Clock::now();
  RunResult r = MustRun(spec);
  EXPECT_LT(Clock::now() - t0, seconds(10));
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.status.code, 0);
  EXPECT_FALSE(r.timed_out);
  pid_t bg = ReadPidFile(pidfile);
  ASSERT_GT(bg, 0);
  ::kill(bg, SIGKILL);
}

TEST(RunTest, CancelledContextKillsTheChild) {
  auto cc = core::WithCancel(core::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cc.cancel();
  });
  auto t0 = Clock::now();
  // Cancellation after 200 ms ends the shell with SIGTERM, seen in status.signal, and output
  // written before it is kept.
  RunResult r = MustRun(Sh("echo before; sleep 60"), cc.ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - t0, seconds(10));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.status.signal, SIGTERM);
}

TEST(RunTest, ContextDeadlineAppliesToo) {
  auto cc = core::WithTimeout(core::Background(), milliseconds(200));
  RunResult r = MustRun(Sh("sleep 60"), cc.ctx);
  EXPECT_TRUE(r.cancelled);
  // Run reports a context deadline through the cancelled flag; the deadline kind is read from the
  // context's own error.
  EXPECT_TRUE(cc.ctx->Err().Is(core::ErrorKind::kDeadline));

  // A context that has already ended starts nothing.
  TempDir dir;
  // Run checks the context before starting, and the missing file proves nothing was spawned.
  auto ended = platform::Run(cc.ctx, Sh("touch '" + dir.File("ran") + "'"));
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(core::ErrorKind::kDeadline));
  EXPECT_FALSE(fs::exists(dir.File("ran")));
}

TEST(RunTest, ChildGetsDefaultSignalStateThoughTheCallerBlocksTerm) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal mask carries over into children, so the SIGTERM expectation holds only if Run
  // resets it, letting kill -TERM $$ end the shell before echo runs.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  RunResult r = MustRun(Sh("kill -TERM $$; echo survived"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_EQ(r.out, "");
}

TEST(RunTest, StartFailuresAreClearErrors) {
  ProcessSpec missing;
  missing.program = "tvr-no-such-program-xyz";
  auto r = platform::Run(core::Background(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));
  EXPECT_THAT(r.error().message(), HasSubstr("\"tvr-no-such-program-xyz\""));

  // A path with a slash is not looked up on PATH, yet a missing file still maps to kNotFound.
  missing.program = "/no/such/dir/prog";
  r = platform::Run(core::Background(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));

  ProcessSpec bad_dir = Sh("true");
  bad_dir.dir = "/no/such/folder/tvr";
  r = platform::Run(core::Background(), bad_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("working folder"));

  ProcessSpec empty;
  // An empty program name must fail rather than start anything.
  EXPECT_FALSE(platform::Run(core::Background(), empty).ok());
}

// --- Process ---------------------------------------------------------------------------

std::string ReadAll(Process& p, bool err = false) {
  // Reads until a zero-byte read, meaning end of stream, or an error, which ends the loop
  // silently.
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = err ? p.ReadStderr(core::Background(), buf, sizeof buf) : p.Read(core::Background(), buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ProcessTest, ConversationOverStdinAndStdout) {
  ProcessSpec spec;
  spec.program = "cat";
  auto started = Process::Start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Process& p = **started;
  ASSERT_TRUE(p.Write(core::Background(), "ping\n").ok());
  char buf[64];
  std::string got;
  // Read may return partial data, so it loops until the 5 bytes of "ping\n" arrive.
  while (got.size() < 5) {
    auto n = p.Read(core::Background(), buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping\n");
  p.CloseStdin();
  // A second CloseStdin must be harmless; afterwards Write fails and cat, seeing end of input,
  // exits so Read returns 0.
  p.CloseStdin();
  EXPECT_FALSE(p.Write(core::Background(), "late").ok());
  auto n = p.Read(core::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  auto st = p.Wait(core::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
  // TryWait after a finished Wait returns the same status.
  EXPECT_EQ(p.TryWait()->code, 0);
}

TEST(ProcessTest, BothStreamsOfAMebibyteWhileWriting) {
  ProcessSpec spec;
  spec.program = "tee";
  spec.args = {"/dev/stderr"};
  auto started = Process::Start(spec);
  ASSERT_TRUE(started.ok());
  Process& p = **started;
  const std::string input(1 << 20, 'z');
  std::string out;
  std::string err;
  // Two threads drain stdout and stderr concurrently while the main thread writes, so Read,
  // ReadStderr and Write are used on one Process from three threads.
  std::thread out_reader([&] { out = ReadAll(p); });
  std::thread err_reader([&] { err = ReadAll(p, true); });
  EXPECT_TRUE(p.Write(core::Background(), input).ok());
  p.CloseStdin();
  out_reader.join();
  err_reader.join();
  EXPECT_EQ(out.size(), input.size());
  EXPECT_EQ(err.size(), input.size());
  EXPECT_EQ(p.Wait(core::Background())->code, 0);
}

TEST(ProcessTest, ReadIsWokenByCancelAndByClose) {
  ProcessSpec spec = Sh("sleep 60");
  auto started = Process::Start(spec);
  ASSERT_TRUE(started.ok());
  Process& p = **started;
  char buf[16];

  auto cc = core::WithCancel(core::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cc.cancel();
  });
  // Read blocks since sleep writes nothing; cancellation wakes it with kCancelled, and the child
  // keeps running, which the later Wait deadline confirms.
  auto r = p.Read(cc.ctx, buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kCancelled));

  auto wait_ctx = core::WithTimeout(core::Background(), milliseconds(100));
  auto w = p.Wait(wait_ctx.ctx);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(core::ErrorKind::kDeadline));

  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    // Close from another thread wakes the blocked Read with an error and ends the child with
    // SIGTERM, which TryWait then reports.
    p.Close();
  });
  auto t0 = Clock::now();
  r = p.Read(core::Background(), buf, sizeof buf);
  closer.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - t0, seconds(10));
  auto st = p.TryWait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(ProcessTest, KillEndsTheTree) {
  // The shell prints its background pid; it is read one byte at a time up to the newline so
  // nothing beyond that line is consumed.
  ProcessSpec spec = Sh("trap '' TERM; sleep 60 & echo $!; wait");
  spec.stderr_mode = StderrMode::kDiscard;
  auto started = Process::Start(spec);
  ASSERT_TRUE(started.ok());
  Process& p = **started;
  std::string line;
  char c;
  while (true) {
    auto n = p.Read(core::Background(), &c, 1);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 1u);
    if (c == '\n') break;
    line.push_back(c);
  }
  pid_t grandchild = std::stoi(line);
  // The shell ignores TERM, so the status shows SIGKILL after the 200 ms grace; TryWait holding a
  // value right away shows Kill waits for the child, and the grandchild's end shows the group was
  // killed.
  p.Kill(milliseconds(200));
  auto st = p.TryWait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);  // the shell ignored the polite signal
  EXPECT_TRUE(GoneWithin(grandchild, seconds(10)));
}

TEST(ProcessTest, DestructorKillsARunningChild) {
  TempDir dir;
  std::string pidfile = dir.File("child.pid");
  {
    // exec replaces the shell with sleep, so the pid written is sleep's own, and leaving the scope
    // destroys the Process while sleep still runs.
    auto started = Process::Start(Sh("echo $$ > '" + pidfile + "'; exec sleep 60"));
    ASSERT_TRUE(started.ok());
    ASSERT_GT(ReadPidFile(pidfile), 0);
  }
  EXPECT_TRUE(GoneWithin(ReadPidFile(pidfile), seconds(10)));
}

TEST(ProcessTest, StartOfAMissingProgramFails) {
  ProcessSpec spec;
  spec.program = "tvr-no-such-program-xyz";
  auto started = Process::Start(spec);
  ASSERT_FALSE(started.ok());
  // Start maps a missing program to kNotFound, the same kind Run reports.
  EXPECT_TRUE(started.error().Is(core::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tavrune::platform

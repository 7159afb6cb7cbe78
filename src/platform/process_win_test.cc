// Child processes on Windows: real children (cmd.exe and this test binary in a helper
// role), quoting that survives the child's parser, batch files that expand nothing,
// cmd's raw command line, the merged environment, stdin, time-outs that end the whole
// tree, cancellation and Close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/strings.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/win32.h"
#include "platform/wine_check_win.h"

#include <shellapi.h>

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// --- helper roles of this binary, chosen by TVR_PROC_HELPER before GoogleTest starts -----

void WriteOut(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string SelfPath() { return ExecutablePath().value(); }

[[noreturn]] void RunHelper(const std::string& role) {
  if (role == "args") {
    // Each argument after the program on a line of its own, in brackets.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) WriteOut("[" + win::Narrow(argv[i]) + "]\n");
    std::exit(0);
  }
  if (role == "cat") {
    // Standard input to standard output, then the byte count to standard error.
    char buf[65536];
    DWORD n = 0;
    std::size_t total = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      total += n;
      DWORD w = 0;
      ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &w, nullptr);
    }
    std::string count = std::to_string(total);
    DWORD w = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), count.data(), static_cast<DWORD>(count.size()), &w, nullptr);
    std::exit(0);
  }
  if (role == "sleep") {
    // Writes its process id to TVR_PID_FILE, then sleeps for a minute.
    if (auto file = GetEnv("TVR_PID_FILE")) std::ofstream(*file) << ::GetCurrentProcessId();
    ::Sleep(60000);
    std::exit(0);
  }
  if (role == "tree") {
    // Starts a sleeping grandchild (which reports its id), then sleeps itself.
    ProcessSpec spec;
    spec.program = SelfPath();
    spec.env = {{"TVR_PROC_HELPER", "sleep"}};
    auto p = Process::Start(spec);
    if (!p.ok()) std::exit(3);
    WriteOut("started\n");
    ::Sleep(60000);
    std::exit(0);
  }
  if (role == "cli-args") {
    // This program's arguments as the platform layer reads them, a line each.
    for (const auto& a : CommandLineArgs(__argc, __argv)) WriteOut("[" + a + "]\n");
    std::exit(0);
  }
  if (role == "env") {
    // The environment block's variables whose names begin with "TVR_T_" in any case, a
    // line each in UTF-8.
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
      for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
        std::string entry = win::Narrow(p);
        std::string head = entry.substr(0, 6);
        for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (head == "TVR_T_") WriteOut(entry + "\n");
      }
      ::FreeEnvironmentStringsW(env);
    }
    std::exit(0);
  }
  if (role == "big") {
    // 3 MiB on standard output, in lines of 1 KiB.
    std::string line(1023, 'x');
    line += '\n';
    for (int i = 0; i < 3 * 1024; ++i) WriteOut(line);
    std::exit(0);
  }
  std::exit(99);
}

const bool kHelper = [] {
  if (auto role = GetEnv("TVR_PROC_HELPER"); role && !role->empty()) RunHelper(*role);
  return false;
}();

// --- the tests ------------------------------------------------------------------------------

RunResult MustRun(const ProcessSpec& spec, const core::Ctx& ctx = core::Background()) {
  auto r = platform::Run(ctx, spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : RunResult{};
}

ProcessSpec Helper(const std::string& role, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = SelfPath();
  spec.args = std::move(args);
  spec.env = {{"TVR_PROC_HELPER", role}};
  return spec;
}

ProcessSpec Cmd(const std::string& line) {
  ProcessSpec spec;
  spec.program = "cmd";
  spec.args = {"/c", line};
  return spec;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("tvr-proc-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

bool GoneWithin(DWORD pid, milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  ::CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

DWORD ReadPidFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    DWORD pid = 0;
    if (in >> pid && pid > 0) return pid;
    ::Sleep(10);
  }
  return 0;
}

TEST(ProcessWinTest, CmdOutputStreamsAndExitCodes) {
  auto r = MustRun(Cmd("echo out& echo err 1>&2& exit 3"));
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "out\r\n");
  EXPECT_EQ(r.err, "err \r\n");

  ProcessSpec merged = Cmd("echo one& echo two 1>&2");
  merged.stderr_mode = StderrMode::kMerge;
  r = MustRun(merged);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "one\r\ntwo \r\n");
  EXPECT_EQ(r.err, "");

  ProcessSpec discarded = Cmd("echo gone 1>&2");
  discarded.stderr_mode = StderrMode::kDiscard;
  r = MustRun(discarded);
  EXPECT_EQ(r.err, "");
}

TEST(ProcessWinTest, CmdGetsItsCommandLineAsWritten) {
  // Quotes, doubled blanks and operators reach cmd untouched (no C runtime escaping).
  auto r = MustRun(Cmd("echo \"a  b\" && echo c\\\"d"));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"a  b\" \r\nc\\\"d\r\n");
}

TEST(ProcessWinTest, ArgumentsSurviveTheChildsParser) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "\"quoted\"", "trailing\\", "back\\\\slash \\\" mix", "tab\there", "한글 인자", "%PATH%",
  };
  auto r = MustRun(Helper("args", args));
  ASSERT_EQ(r.status.code, 0) << r.err;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
}

TEST(ProcessWinTest, OwnArgumentsArriveInUtf8) {
  auto r = MustRun(Helper("cli-args", {"-p", "한글 작업을 해 줘", "a\"b"}));
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "[-p]\n[한글 작업을 해 줘]\n[a\"b]\n");
}

TEST(ProcessWinTest, CommandLinesAsCreateProcessGetsThem) {
  struct Case {
    std::wstring program;
    std::vector<std::string> args;
    std::wstring application;  // empty: the program itself
    std::wstring line;
  };
  const std::wstring cmd = L"cmd.exe /e:ON /v:OFF /d /s /c ";
  const Case cases[] = {
      // Batch files: through cmd.exe, every argument quoted, "%" kept from naming a variable.
      {L"C:\\t\\show.cmd", {"%PATH%", "a&b|c"}, L"<cmd>",
       cmd + L"\"\"C:\\t\\show.cmd\" \"%%cd:~,%PATH%%cd:~,%\" \"a&b|c\"\""},
      {L"C:\\my dir\\run.BAT", {"say \"hi\"", "end\\"}, L"<cmd>",
       cmd + L"\"\"C:\\my dir\\run.BAT\" \"say \"\"hi\"\"\" \"end\\\\\"\""},
      // cmd.exe: everything after /c as written.
      {L"C:\\Windows\\system32\\cmd.exe", {"/c", "echo \"a  b\" && dir"}, L"",
       L"C:\\Windows\\system32\\cmd.exe /s /c \"echo \"a  b\" && dir\""},
      // Anything else: quoted for the C runtime only where needed.
      {L"C:\\bin\\tool.exe", {"plain", "two words", "", "tail\\"}, L"",
       L"C:\\bin\\tool.exe plain \"two words\" \"\" tail\\"},
  };
  for (const auto& c : cases) {
    auto cl = win::BuildCommandLine(c.program, c.args);
    ASSERT_TRUE(cl.ok()) << cl.error().message();
    if (c.application == L"<cmd>") {
      std::string app = win::Narrow(cl->application);
      for (char& ch : app) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_THAT(app, ::testing::EndsWith("\\cmd.exe"));
    } else {
      EXPECT_EQ(cl->application, c.program);
    }
    EXPECT_EQ(win::Narrow(cl->line), win::Narrow(c.line));
  }
  auto refused = win::BuildCommandLine(L"C:\\t\\show.cmd", {"line\nbreak"});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("line breaks"));
}

TEST(ProcessWinTest, BatchFileArgumentsExpandNothing) {
  // Wine's cmd reads quoted operators and "%var:~%" expansions differently from Windows'
  // own: the exact command line is checked above, the run itself only on Windows.
  if (testsupport::UnderWine()) GTEST_SKIP() << "wine's cmd.exe is not Windows' cmd.exe";
  TempDir dir;
  {
    std::ofstream bat(dir.File("show.cmd"));
    bat << "@echo off\r\necho [%~1]\r\necho [%~2]\r\n";
  }
  ProcessSpec spec;
  spec.program = dir.File("show");  // found with the .cmd extension
  spec.args = {"%PATH%", "a&b|c"};
  auto r = MustRun(spec);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "[%PATH%]\r\n[a&b|c]\r\n");

  spec.args = {"line\nbreak"};
  auto refused = platform::Run(core::Background(), spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("line breaks"));
}

TEST(ProcessWinTest, EnvironmentIsMergedWithoutRegardToCase) {
  ASSERT_TRUE(SetEnv("TVR_T_MERGE", "parent").ok());
  // cmd sees one variable, whatever the case of its name.
  ProcessSpec spec = Cmd("echo [%TVR_T_MERGE%]");
  spec.env = {{"tvr_t_merge", "child"}};
  EXPECT_EQ(MustRun(spec).out, "[child]\r\n");
  // The block itself holds it once, and values beyond ASCII arrive whole (cmd would print
  // them in the console's code page, so the helper reads the block).
  spec = Helper("env");
  spec.env.emplace_back("tvr_t_merge", "child");
  spec.env.emplace_back("TVR_T_NEW", "값");
  auto r = MustRun(spec);
  auto lines = core::Split(r.out, "\n");
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("", "TVR_T_NEW=값", ::testing::EndsWith("=child")));
  (void)UnsetEnv("TVR_T_MERGE");
}

TEST(ProcessWinTest, StdinIsWrittenWhileOutputIsDrained) {
  // More than any pipe buffer in both directions at once: neither side may stall.
  std::string data;
  for (int i = 0; i < 200000; ++i) data += "line " + std::to_string(i) + "\n";
  ProcessSpec spec = Helper("cat");
  spec.stdin_data = data;
  auto r = MustRun(spec);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
  EXPECT_EQ(r.err, std::to_string(data.size()));

  // Without stdin_data the child reads the null device: end of input at once.
  r = MustRun(Helper("cat"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "0");
}

TEST(ProcessWinTest, CapsKeepAPrefixAndLinesArriveWhole) {
  ProcessSpec spec = Helper("big");
  spec.stdout_cap = 1000;
  std::size_t lines = 0;
  bool all_whole = true;
  spec.on_line = [&](Stream, std::string_view line) {
    ++lines;
    all_whole = all_whole && line.size() == 1023;
  };
  auto r = MustRun(spec);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.out_total, 3u * 1024 * 1024);
  EXPECT_EQ(lines, 3u * 1024);
  EXPECT_TRUE(all_whole);
}

TEST(ProcessWinTest, TimeoutEndsTheWholeTree) {
  TempDir dir;
  ProcessSpec spec = Helper("tree");
  spec.env.push_back({"TVR_PID_FILE", dir.File("grandchild.pid")});
  spec.timeout = seconds(3);
  auto started = std::chrono::steady_clock::now();
  auto r = MustRun(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_NE(r.status.code, 0);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(40));
  DWORD grandchild = ReadPidFile(dir.File("grandchild.pid"));
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(GoneWithin(grandchild, seconds(20)));
}

TEST(ProcessWinTest, CancellingTheContextEndsTheRun) {
  auto cc = core::WithCancel(core::Background());
  std::thread canceller([&] {
    ::Sleep(1500);
    cc.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = MustRun(Helper("sleep"), cc.ctx);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(40));

  // A context that has already ended starts nothing.
  auto again = platform::Run(cc.ctx, Helper("sleep"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(core::ErrorKind::kCancelled));
}

TEST(ProcessWinTest, LongLivedProcessTalksAndCloseWakesAReader) {
  auto p = Process::Start(Helper("cat"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->Write(core::Background(), "ping").ok());
  char buf[16];
  auto n = (*p)->Read(core::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*p)->CloseStdin();
  n = (*p)->Read(core::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);  // end of output once the child ended
  auto st = (*p)->Wait(core::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);

  auto sleeper = Process::Start(Helper("sleep"));
  ASSERT_TRUE(sleeper.ok());
  std::thread closer([&] {
    ::Sleep(500);
    (*sleeper)->Close();
  });
  auto blocked = (*sleeper)->Read(core::Background(), buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(core::ErrorKind::kEndOfInput));
  EXPECT_TRUE((*sleeper)->TryWait().has_value());
}

TEST(ProcessWinTest, StartFailuresNameTheCause) {
  ProcessSpec absent;
  absent.program = "tvr-no-such-program-xyz";
  auto missing = platform::Run(core::Background(), absent);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
  EXPECT_THAT(missing.error().message(), HasSubstr("executable file not found"));

  ProcessSpec bad_dir = Cmd("echo x");
  bad_dir.dir = "C:\\tvr-no-such-folder-xyz";
  auto r = platform::Run(core::Background(), bad_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));
  EXPECT_THAT(r.error().message(), HasSubstr("working folder"));

  auto empty = platform::Run(core::Background(), ProcessSpec{});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(core::ErrorKind::kInvalidArgument));
}

TEST(ProcessWinTest, WorkingFolderIsTheChilds) {
  TempDir dir;
  ProcessSpec spec = Cmd("cd");
  spec.dir = dir.path();
  auto r = MustRun(spec);
  EXPECT_EQ(fs::path(std::string(r.out.substr(0, r.out.find('\r')))), fs::path(dir.path()));
}

}  // namespace
}  // namespace tavrune::platform

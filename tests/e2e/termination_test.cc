// Termination end to end: the built tvr in each run mode, told to stop (SIGTERM or SIGHUP)
// while a Bash command of the model runs, must end with the signal's status and leave no
// process of its own process group or of its tools' groups behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::Reply;

const std::string kTermKey = "e2e-termination-key-0123";

std::string TermBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = 0;
};

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    ProcInfo p;
    long ppid = 0, pgrp = 0;
    if (!(rest >> p.state >> ppid >> pgrp)) continue;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.ppid = static_cast<pid_t>(ppid);
    p.pgrp = static_cast<pid_t>(pgrp);
    out.push_back(p);
  }
  return out;
}

// The process groups of root and of every process descended from it.
std::set<pid_t> DescendantGroups(pid_t root) {
  const auto all = AllProcesses();
  std::set<pid_t> tree = {root};
  std::set<pid_t> groups = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tree.count(p.ppid) && tree.insert(p.pid).second) {
        groups.insert(p.pgrp);
        grew = true;
      }
    }
  }
  return groups;
}

// The processes (zombies aside) whose process group is pgid.
std::vector<pid_t> LiveInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : AllProcesses()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

struct ModeCase {
  const char* name;
  std::vector<std::string> args;  // the task is appended; empty args with serve
  bool eval = false;
  bool serve = false;
};

class TerminationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvr-term-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(root_ / "project");
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kTermKey}}}};
    std::ofstream(root_ / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    std::filesystem::permissions(root_ / "home" / ".tavrune" / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(root_ / "home" / ".tavrune" / "settings.json")
        << core::Json{{"permissions", {{"allow", {"Bash"}}}}}.dump(2);
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  platform::ProcessSpec Spec(const ModeCase& mode) const {
    platform::ProcessSpec spec;
    spec.program = TermBuildDir() + "/tvr";
    spec.args = mode.args;
    if (mode.serve) {
      spec.args = {"serve", "--port", "0"};
    } else {
      spec.args.push_back("오래 걸리는 명령을 실행해");
    }
    spec.dir = (root_ / "project").string();
    spec.env = {{"HOME", (root_ / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", mode.eval ? "1" : ""},
                {"TAVRUNE_DEBUG", ""}, {"LOCALAPPDATA", ""}, {"QUILLPAD_AGENT_CONNECTION", ""}};
    spec.stderr_mode = platform::StderrMode::kDiscard;
    return spec;
  }

  // Reads the serve mode's start-up line and asks it for a run.
  void StartServeRun(platform::Process& server, std::unique_ptr<platform::Process>& client) {
    std::string line;
    auto deadline = core::WithTimeout(core::Background(), 60s);
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = server.Read(deadline.ctx, &c, 1);
      ASSERT_TRUE(n.ok() && *n == 1) << "no start-up line; got " << core::Quote(line);
      line += c;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << line;
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-sS", "-N", "-o", "/dev/null", "-X", "POST", "--data-binary",
                 R"({"prompt":"오래 걸리는 명령을 실행해"})", "http://127.0.0.1:" + std::string(m[1]) + "/run"};
    auto started = platform::Process::Start(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    client = std::move(*started);
  }

  // The process id the tool wrote, once its process runs.
  pid_t WaitForTool(const fs::path& pid_file) {
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(pid_file);
      pid_t pid = 0;
      if ((in >> pid) && pid > 0 && ::kill(pid, 0) == 0) return pid;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // No process of the groups is left (a kill in flight may take a moment to show).
  void ExpectGroupsGone(const std::set<pid_t>& groups) {
    std::vector<pid_t> left;
    for (int i = 0; i < 100; ++i) {
      left.clear();
      for (pid_t g : groups) {
        for (pid_t p : LiveInGroup(g)) left.push_back(p);
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(left.empty()) << "left running: " << left.size() << " process(es), first " << left.front();
    for (pid_t p : left) ::kill(p, SIGKILL);
  }

  fs::path root_;
  FakeGateway gateway_{kTermKey};
};

TEST_F(TerminationE2E, SignalsEndEveryModeWithItsStatusAndLeaveNoProcessBehind) {
  const ModeCase modes[] = {
      {"plain", {"-p"}},
      {"json", {"-p", "--json"}},
      {"one-shot", {}},
      {"eval", {}, true},
      {"serve", {}, false, true},
  };
  const std::pair<int, int> signals[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& mode : modes) {
    for (const auto& [sig, status] : signals) {
      SCOPED_TRACE(std::string(mode.name) + " " + (sig == SIGTERM ? "SIGTERM" : "SIGHUP"));
      const fs::path pid_file = root_ / (std::string(mode.name) + std::to_string(sig) + ".pid");
      // The tool: a shell that records its id (its process group's) and waits on sleep.
      Reply call;
      call.chunks = {"```json\n" +
                     core::Json{{"tool", "Bash"},
                                {"args", {{"command", "echo $$ > " + pid_file.string() + "; sleep 300; echo done"},
                                          {"timeout", 600}}}}
                         .dump() +
                     "\n```"};
      gateway_.SetScript({call});

      auto started = platform::Process::Start(Spec(mode));
      ASSERT_TRUE(started.ok()) << started.error().message();
      std::unique_ptr<platform::Process> tvr = std::move(*started);
      std::unique_ptr<platform::Process> client;
      if (mode.serve) {
        StartServeRun(*tvr, client);
        if (HasFatalFailure()) return;
      }
      const pid_t tool_group = WaitForTool(pid_file);
      ASSERT_GT(tool_group, 0) << "the tool never started";
      ASSERT_FALSE(LiveInGroup(tool_group).empty());
      std::set<pid_t> groups = DescendantGroups(tvr->pid());
      groups.insert(tool_group);

      ASSERT_EQ(::kill(tvr->pid(), sig), 0);
      auto wait_limit = core::WithTimeout(core::Background(), 60s);
      auto waited = tvr->Wait(wait_limit.ctx);
      ASSERT_TRUE(waited.ok()) << "tvr did not end after the signal";
      EXPECT_EQ(waited->code, status);

      // Nothing of tvr's group or the tool's group is left (a kill in flight may take a
      // moment to show in /proc).
      ExpectGroupsGone(groups);
      if (client) client->Kill(0ms);
    }
  }
}

// A background sub-agent's tool goes with the main run's: the immediate exit must not skip
// what the exit handler does on a normal end.
TEST_F(TerminationE2E, BackgroundAgentsAndTheirToolsEndWithTheProcess) {
  const fs::path main_pid = root_ / "main.pid";
  const fs::path sub_pid = root_ / "sub.pid";
  auto bash = [](const fs::path& pid_file) {
    return "```json\n" +
           core::Json{{"tool", "Bash"},
                      {"args", {{"command", "echo $$ > " + pid_file.string() + "; sleep 300"}, {"timeout", 600}}}}
               .dump() +
           "\n```";
  };
  Reply start;
  start.chunks = {"```json\n" +
                  core::Json{{"tool", "Agent"},
                             {"args",
                              {{"prompt", "백그라운드 조사 작업"}, {"description", "조사"}, {"run_in_background", true}}}}
                      .dump() +
                  "\n```"};
  Reply sub;
  sub.match = "백그라운드 조사 작업";
  sub.chunks = {bash(sub_pid)};
  Reply next;
  next.match = "[Tool: Agent]";
  next.chunks = {bash(main_pid)};
  gateway_.SetScript({start, sub, next});

  auto started = platform::Process::Start(Spec(ModeCase{"plain", {"-p"}}));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<platform::Process> tvr = std::move(*started);
  const pid_t sub_group = WaitForTool(sub_pid);
  const pid_t main_group = WaitForTool(main_pid);
  ASSERT_GT(sub_group, 0) << "the background agent's tool never started";
  ASSERT_GT(main_group, 0) << "the main run's tool never started";
  std::set<pid_t> groups = DescendantGroups(tvr->pid());
  groups.insert({sub_group, main_group});

  ASSERT_EQ(::kill(tvr->pid(), SIGTERM), 0);
  auto wait_limit = core::WithTimeout(core::Background(), 60s);
  auto waited = tvr->Wait(wait_limit.ctx);
  ASSERT_TRUE(waited.ok()) << "tvr did not end after the signal";
  EXPECT_EQ(waited->code, 143);
  ExpectGroupsGone(groups);
}

}  // namespace
}  // namespace tavrune

// The command line end to end: task words that name a subcommand stay task words (they
// reach the fake gateway as the task), and `tvr help X` prints help and runs nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;

// Both tests below loop over these names; "demo" is left out of the extra-words case because, as
// DemoCommands shows, words after demo are taken as its own subcommand and an unknown one exits 1.
const char* const kSubcommandNames[] = {"auth", "version", "install", "demo", "serve",
                                        "check", "completion", "help", "trust"};

// Unlike CmdBuildDir in the console tests, the path stays relative when TVR_BUILD_DIR is unset.
std::string CliBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

class CommandLineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name in the folder name keep concurrent runs and successive tests from
    // sharing a HOME, and remove_all clears anything an earlier run left behind.
    root_ = fs::temp_directory_path() / ("tvr-e2e-cli-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(root_ / "project");
    // Port 0 lets the gateway pick a free port; its url() is then written into auth.json, so tvr
    // sends its chat requests there.
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", "cli-key"}}}};
    std::ofstream(root_ / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    fs::permissions(root_ / "home" / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  platform::RunResult Run(const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.program = CliBuildDir() + "/tvr";
    spec.args = args;
    spec.dir = (root_ / "project").string();
    // Empty values blank the API key, eval and debug variables for the child, and PATH is reduced
    // to the two system folders.
    spec.env = {{"HOME", (root_ / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""},
                {"TAVRUNE_DEBUG", ""}, {"LOCALAPPDATA", ""}, {"PATH", "/usr/bin:/bin"}};
    spec.timeout = std::chrono::seconds(30);
    auto res = platform::Run(core::Background(), spec);
    // A failed launch is a non-fatal failure and yields a default RunResult, so the caller's own
    // checks on status and output fail as well.
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  // The user message of the one chat request the run made, or "" when it made none.
  std::string TaskSeen() {
    auto chats = gateway_.ChatRequests();
    // Exactly one request is expected; more than one yields a marker such as "<2 requests>", so
    // the count shows in the failed comparison.
    if (chats.size() != 1) return chats.empty() ? "" : "<" + std::to_string(chats.size()) + " requests>";
    auto body = core::Json::parse(chats[0].body);
    // The task is read from the last message of that request.
    return body["messages"].back()["content"].get<std::string>();
  }

  fs::path root_;
  FakeGateway gateway_{"cli-key"};
};

TEST_F(CommandLineE2E, TaskWordsNamingSubcommandsReachTheGateway) {
  // Six shapes of command line per name: after -p, inside a -p task, with --json, after "-p --",
  // as a later word without -p, and after a bare "--"; each must exit 0 and send the words joined
  // by spaces.
  for (const std::string name : kSubcommandNames) {
    struct Case {
      std::vector<std::string> args;
      std::string task;
    } cases[] = {
        {{"-p", name, "please"}, name + " please"},
        {{"-p", "fix", "the", name, "script"}, "fix the " + name + " script"},
        {{"--json", "-p", name}, name},
        {{"-p", "--", name}, name},
        {{"fix", "the", name, "bug"}, "fix the " + name + " bug"},
        {{"--", name}, name},
    };
    for (const auto& c : cases) {
      // Cleared before every run so TaskSeen counts only this run's request.
      gateway_.ClearRequests();
      auto res = Run(c.args);
      const std::string line = core::Join(c.args, " ");
      EXPECT_EQ(res.status.code, 0) << line << "\n" << res.err;
      EXPECT_EQ(TaskSeen(), c.task) << line;
    }
    // The first word with words the subcommand does not take is a task too.
    if (name != "demo") {
      gateway_.ClearRequests();
      auto res = Run({name, "this", "thing"});
      EXPECT_EQ(res.status.code, 0) << name << "\n" << res.err;
      EXPECT_EQ(TaskSeen(), name + " this thing");
    }
  }
  // Nothing was installed on the way.
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local" / "bin"));
  EXPECT_FALSE(fs::exists(root_ / "home" / "bin"));
}

// Each `help X` must exit 0 without timing out, name X and its -h,--help flag, and print neither
// version's "Tavrune 0" nor serve's address line, either of which would show the subcommand itself
// ran.
TEST_F(CommandLineE2E, HelpPrintsHelpAndRunsNothing) {
  for (const std::string name : kSubcommandNames) {
    auto res = Run({"help", name});
    EXPECT_EQ(res.status.code, 0) << name << "\n" << res.err;
    EXPECT_FALSE(res.timed_out) << name;
    EXPECT_NE(res.out.find(name), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("-h,--help"), std::string::npos) << name << ": " << res.out;
    EXPECT_EQ(res.out.find("Tavrune 0"), std::string::npos) << "version ran: " << res.out;
    EXPECT_EQ(res.out.find("tvr serve  http://"), std::string::npos) << "serve ran: " << res.out;
  }
  auto root_help = Run({"help"});
  EXPECT_EQ(root_help.status.code, 0);
  EXPECT_NE(root_help.out.find("--max-tool-result"), std::string::npos) << root_help.out;
  auto unknown = Run({"help", "nosuch"});
  // An unknown subcommand name exits 1.
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_TRUE(gateway_.ChatRequests().empty());
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local" / "bin"));

  // A subcommand as the first word still runs it.
  auto version = Run({"version"});
  EXPECT_EQ(version.status.code, 0);
  // rfind at position 0 is a starts-with test: the output must begin with "Tavrune ".
  EXPECT_EQ(version.out.rfind("Tavrune ", 0), 0u) << version.out;
}

TEST_F(CommandLineE2E, ServePortOutsideTheRangeIsRefused) {
  // "99999" and "65536" are above 65535 and "-1" below 1; each must fail at once with the range in
  // the message rather than start serving.
  for (const char* port : {"99999", "65536", "-1"}) {
    auto res = Run({"serve", "--port", port});
    EXPECT_EQ(res.status.code, 1) << port;
    EXPECT_FALSE(res.timed_out) << port;
    EXPECT_NE(res.err.find("1-65535"), std::string::npos) << res.err;
  }
}

TEST_F(CommandLineE2E, HugeMaxToolResultIsClamped) {
  // 9223372036854775807 is the largest 64-bit signed value; the run must still succeed and send
  // "hello".
  auto res = Run({"-p", "--max-tool-result", "9223372036854775807", "hello"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(TaskSeen(), "hello");
}


// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type;
// a failed stat gives 0, so a missing path fails every mode check.
unsigned ModeOfPath(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(CommandLineE2E, TheAgentsOwnFilesAreCreatedPrivateEvenUnderUmask000) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // The shell gets tvr as $0 and "fix it" as its arguments, sets umask 000 and execs tvr in its
  // place, so tvr starts with that umask.
  spec.args = {"-c", "umask 000; exec \"$0\" \"$@\"", CliBuildDir() + "/tvr", "fix", "it"};
  spec.dir = (root_ / "project").string();
  spec.env = {{"HOME", (root_ / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""},
              {"TAVRUNE_DEBUG", "1"}, {"LOCALAPPDATA", ""}};
  spec.timeout = std::chrono::seconds(60);
  auto res = platform::Run(core::Background(), spec);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status.code, 0) << res->err;
  EXPECT_EQ(TaskSeen(), "fix it");

  const fs::path logs = root_ / "home" / ".tavrune" / "logs";
  EXPECT_EQ(ModeOfPath(logs), 0700u);
  EXPECT_EQ(ModeOfPath(logs / "debug.log"), 0600u);
  EXPECT_EQ(ModeOfPath(root_ / "project" / ".tavrune"), 0700u);
  EXPECT_EQ(ModeOfPath(root_ / "project" / ".tavrune" / "logs"), 0700u);
  int files = 0;
  std::error_code ec;
  // The error_code overloads keep a missing folder from throwing; the walk then yields nothing and
  // EXPECT_GT reports it.
  for (fs::recursive_directory_iterator it(root_ / "project" / ".tavrune", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++files;
    // Any group or other bit on a regular file fails.
    EXPECT_EQ(ModeOfPath(it->path()) & 077, 0u) << it->path();
  }
  EXPECT_GT(files, 0);
}

TEST_F(CommandLineE2E, ASharedCredentialsFileIsReportedAndTightened) {
  const fs::path auth = root_ / "home" / ".tavrune" / "secrets" / "auth.json";
  // replace sets exactly 0644, the mode the warning has to name.
  fs::permissions(auth, fs::perms(0644), fs::perm_options::replace);
  auto res = Run({"--json", "-p", "hello"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  // The warning goes to standard error, leaving standard output to the JSON document.
  EXPECT_NE(res.err.find("readable by other users (mode 0644)"), std::string::npos) << res.err;
  EXPECT_EQ(ModeOfPath(auth), 0600u);
  // Standard output stays one JSON document.
  EXPECT_TRUE(core::ParseJson(res.out).has_value()) << res.out;
}

}  // namespace
}  // namespace tavrune

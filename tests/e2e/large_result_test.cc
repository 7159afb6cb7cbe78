// A search result far above the tool's offload limit, end to end: the real tvr binary in
// plain mode against the fake gateway, with a temporary HOME and project. The model is
// sent the pointer; the file it points to holds the whole result.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::Reply;

// Returns the folder from TVR_BUILD_DIR, or "build/dev" relative to the working directory when it
// is unset.
std::string LargeResultBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

// Reads the whole file in binary mode, so bytes such as tabs and trailing spaces come back
// unchanged for an exact comparison.
std::string LargeResultSlurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LargeResultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel runs apart, and the remove_all clears anything a
    // previous run left behind.
    root_ = fs::temp_directory_path() / ("tvr-e2e-large-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(project());
    ASSERT_TRUE(gateway_.Start(0).ok());
    // The trailing slash in api_url matches how the other end-to-end tests point tvr at the fake
    // gateway.
    core::Json auth = {{"marlox", {{"api_url", gateway_.url() + "/"}, {"api_key", "test-key"}}}};
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // The credentials file is limited to owner read and write.
    fs::permissions(home() / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "project"; }

  // Runs `tvr -p` once in the project folder with the temporary HOME. On a launch failure it
  // records a test failure and returns an empty RunResult, so the caller's later checks fail
  // rather than crash.
  platform::RunResult RunTvr() {
    platform::ProcessSpec spec;
    spec.program = LargeResultBuildDir() + "/tvr";
    spec.args = {"-p", "찾아봐"};
    spec.dir = project().string();
    spec.env = {{"HOME", home().string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""}, {"TAVRUNE_DEBUG", ""},
                {"LOCALAPPDATA", ""}};
    spec.timeout = std::chrono::seconds(90);
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  fs::path root_;
  FakeGateway gateway_{"test-key"};
};

TEST_F(LargeResultE2E, AGrepResultAboveTheLimitReachesTheModelAsAPointerToItsFile) {
  // 600 files of two matching lines: about 44,000 bytes of records, above Grep's 32768.
  std::string want;
  // Each file's record in want is 73 bytes: a 37-byte header line, an 18-byte and a 17-byte match
  // line, and a blank line. 600 records make 43,800 bytes.
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string rel = "src/d" + std::to_string(d) + "/a-longer-file-name-" + std::to_string(100 + f) + ".txt";
      fs::create_directories((project() / rel).parent_path());
      std::ofstream(project() / rel) << "needle one  \nplain\nneedle two\t\n";
      want += "## " + rel + "\n> 1: needle one  \n> 3: needle two\t\n\n";
    }
  }
  // The 3 bytes removed are the last record's tab, newline and blank line, leaving 43,797 bytes.
  want.resize(want.size() - 3);  // the trailing white space is trimmed
  ASSERT_GT(want.size(), 32768u);

  Reply call;
  // The first reply is a fenced JSON tool call. The second, queued after it, answers the request
  // that carries the tool result, so the run ends after one tool round.
  call.chunks = {"```json\n" +
                 core::Json{{"tool", "Grep"}, {"args", {{"pattern", "needle"}, {"path", "src"}, {"head_limit", 0}}}}.dump() +
                 "\n```"};
  gateway_.AddReply(call);
  Reply done;
  done.chunks = {"끝."};
  gateway_.AddReply(done);
  auto res = RunTvr();
  EXPECT_EQ(res.status.code, 0) << res.err;

  auto chats = gateway_.ChatRequests();
  // chats[1] is the second chat request, the first one sent after the Grep call ran.
  ASSERT_GE(chats.size(), 2u);
  std::string result;
  const core::Json messages = core::Json::parse(chats[1].body)["messages"];
  // Walks the messages from newest to oldest and stops at the latest one that starts with the Grep
  // tool header; the header line itself is dropped.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string content = (*it)["content"].get<std::string>();
    if (content.rfind("[Tool: Grep]\n", 0) == 0) {
      result = content.substr(content.find('\n') + 1);
      break;
    }
  }
  // The pointer message reports the full length of the result, here 43,797 characters.
  const std::string lead = "[Tool result offloaded — " + std::to_string(want.size()) + " chars saved to ";
  ASSERT_EQ(result.rfind(lead, 0), 0u) << result.substr(0, 300);
  // The file path is the text between the lead and the "]" that precedes the preview.
  const std::string path = result.substr(lead.size(), result.find("]\n\nFirst ") - lead.size());
  // The canonical project path resolves symlinks in the temporary folder, so it can be compared
  // with the resolved path that tvr reports.
  EXPECT_EQ(fs::path(path).parent_path(), fs::canonical(project()) / ".tavrune" / "task-output");
  // The whole message is pinned: lead, path, a 200-character preview of the result, and a hint to
  // read the file by offset and limit.
  EXPECT_EQ(result, lead + path + "]\n\nFirst 200 chars:\n" + want.substr(0, 200) + "\n\n[Use Read with path=\"" + path +
                        "\" and offset/limit to inspect specific regions.]");
  EXPECT_EQ(LargeResultSlurp(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the saved result file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavrune

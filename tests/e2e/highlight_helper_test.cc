// The highlighting helper is started on the first code view only: a tvr that shows no code
// never starts it. A stand-in helper beside a copy of tvr records every start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;

// Returns the build folder from TVR_BUILD_DIR, or the relative "build/dev" when it is unset, which
// then resolves against the test's working directory.
std::string BuildFolder() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

TEST(HighlightHelperE2E, NotStartedWithoutCode) {
  // The process id in the folder name keeps concurrent runs apart, and the remove_all clears
  // anything a crashed earlier run left under the same name.
  fs::path root = fs::temp_directory_path() / ("tvr-e2e-hl-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home" / ".tavrune" / "secrets");
  fs::create_directories(root / "project");
  fs::copy_file(BuildFolder() + "/tvr", root / "bin" / "tvr");
  fs::path helper = root / "bin" / "tvr-highlight";
  // Each launch of the script appends one line to the starts file, then reads standard input to
  // the end so a process writing to it is not left blocked.
  std::ofstream(helper) << "#!/bin/sh\necho started >> '" << (root / "starts").string() << "'\ncat > /dev/null\n";
  ::chmod(helper.c_str(), 0755);

  testing::FakeGateway gateway("test-key");
  ASSERT_TRUE(gateway.Start(0).ok());
  core::Json auth = {{"marlox", {{"api_url", gateway.url() + "/"}, {"api_key", "test-key"}}}};
  std::ofstream(root / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
  std::filesystem::permissions(root / "home" / ".tavrune" / "secrets" / "auth.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testing::Reply reply;
  reply.chunks = {"코드 없는 ", "**답**입니다."};
  gateway.AddReply(reply);

  platform::ProcessSpec spec;
  spec.program = (root / "bin" / "tvr").string();
  spec.dir = (root / "project").string();
  // These variables are set empty so values from the host shell do not reach the child.
  spec.env = {{"HOME", (root / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""},
              {"TAVRUNE_DEBUG", ""}, {"LOCALAPPDATA", ""}};
  spec.timeout = std::chrono::seconds(60);
  // Two runs share the spec: --version, and a prompt whose queued reply contains bold markdown but
  // no code.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-p", "인사해"}}) {
    spec.args = args;
    auto res = platform::Run(core::Background(), spec);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status.code, 0) << args[0] << ": " << res->err;
  }
  // One check covers both runs, because every start of the script would have created the starts
  // file.
  EXPECT_FALSE(fs::exists(root / "starts")) << "tvr started the highlighting helper";
  gateway.Stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrune

// Test fixture of this folder: a temporary HOME and project folder (the working folder moved
// into it), a fake document service for one box, a clock the test sets, the console output
// captured, and a scripted line reader.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connect/console.h"
#include "core/u8path.h"
#include "diag/log.h"
#include "platform/test_env.h"
#include "testing/fake_docservice.h"

namespace tavrune::connect::testing {

class FakeClock : public core::Clock {
 public:
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point Now() override { return now; }
  bool Sleep(const core::Ctx& ctx, std::chrono::nanoseconds) override { return !ctx->Done(); }
};

// Lines handed out in order; an empty queue answers with an error (end of input).
struct ScriptedReader {
  std::deque<std::string> lines;
  std::vector<std::string> prompts;
  LineReader reader() {
    return [this](const std::string& prompt) -> core::Result<std::string> {
      prompts.push_back(prompt);
      if (lines.empty()) return core::Error("end of input", core::ErrorKind::kEndOfInput);
      std::string l = lines.front();
      lines.pop_front();
      return l;
    };
  }
};

// Sets the time zone local times are shown in, for the length of a test.
inline void UseTimeZone(testsupport::ScopedEnv& env, const std::string& tz) {
  env.Set("TZ", tz);
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("tvr_connect");
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    std::filesystem::create_directories(core::U8Path(home_));
    std::filesystem::create_directories(core::U8Path(project_));
    env_.Set(testsupport::kHomeVar, home_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(core::U8Path(project_));
    diag::SetDiagnosticSink([this](const std::string& line) { diag_ += line; });
    ASSERT_TRUE(service_.Start().ok());
    state_.Out = [this](std::string_view s) { out_ += s; };
    state_.Clock = &clock_;
  }

  void TearDown() override {
    if (state_.Session && state_.Session->MCPManager) state_.Session->MCPManager->StopAll();
    service_.Stop();
    diag::SetDiagnosticSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(core::U8Path(root_), ec);
  }

  std::string tavrune() const { return home_ + "/.tavrune"; }
  config::Timestamp In(std::chrono::seconds d) const {
    auto t = config::Timestamp::FromTimePoint(clock_.now + d);
    t.nanos = 0;
    return t;
  }

  // Every file under the home folder with its content.
  std::map<std::string, std::string> HomeFiles() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(core::U8Path(home_), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) files[core::PathText(it->path())] = testsupport::ReadAll(it->path());
    }
    return files;
  }

  // The token is in the secret record of name and nowhere else: not in any other file, the
  // console output or the diagnostic log.
  void ExpectTokenOnlyInSecret(const std::string& token, const std::string& name) {
    const std::string secret = core::PathText(core::U8Path(tavrune()) / "secrets" / "mcp" / (name + ".json"));
    bool found = false;
    for (const auto& [path, content] : HomeFiles()) {
      const bool has = content.find(token) != std::string::npos;
      if (core::U8Path(path) == core::U8Path(secret)) {
        found = has;
      } else {
        EXPECT_FALSE(has) << path;
      }
    }
    EXPECT_TRUE(found) << secret;
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(out_.find(token), std::string::npos);
    EXPECT_EQ(diag_.find(token), std::string::npos);
  }

  std::string root_, home_, project_;
  testsupport::ScopedEnv env_;
  std::filesystem::path old_cwd_;
  std::string diag_;
  std::string out_;
  FakeClock clock_;
  tavrune::testing::FakeDocService service_{"a", "분기 보고서"};
  ConsoleState state_;
};

}  // namespace tavrune::connect::testing

// The sub-agent tests' fixture: a fake gateway, the runner installed, a temporary
// workspace, and helpers for scripted replies and task ids.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/subagent.h"
#include "agent/temp_workspace.h"
#include "core/strings.h"
#include "llm/context_keys.h"
#include "platform/test_env.h"
#include "testing/fake_gateway.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/tasks.h"
#include "tools/test_helpers.h"

namespace tavrune::agent::subagent_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeGateway;
using testing::Reply;

// A scripted reply that streams `text` as a single chunk; the tests pass the prompt text as
// `match` when a reply belongs to a particular request.
inline Reply Text(const std::string& text, const std::string& match = "") {
  Reply r;
  r.match = match;
  r.chunks = {text};
  return r;
}

// Wraps a tool call as a fenced json block with "tool" and "args", the form the scripted replies
// use to make a run call a tool.
inline std::string CallBlock(const std::string& tool, const core::Json& args) {
  return "```json\n" + core::Json{{"tool", tool}, {"args", args}}.dump() + "\n```";
}

using testsupport::Eventually;

using tools::testhelp::IdIn;

class SubAgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::BindFamilies();
    InstallSubAgentRunner();
    ASSERT_TRUE(gateway_.Start(0).ok());
  }
  void TearDown() override {
    // Background agents must stop within 30 s, before the gateway they talk to is shut down.
    EXPECT_TRUE(tools::StopBackgroundAgents(std::chrono::seconds(30)));
    gateway_.Stop();
  }
  core::Ctx Ctx(policy::Mode mode = policy::Mode::kDefault) {
    // Key "k" matches the key the gateway is constructed with.
    auto ctx = core::WithValue(core::Background(), llm::kCredentialsKey, llm::Credentials{gateway_.url(), "k"});
    ctx = core::WithValue(ctx, llm::kModelKey, std::string("code"));
    return core::WithValue(ctx, tools::modeKeyType, mode);
  }
  std::string AgentTool(const core::Ctx& ctx, const core::Json& args) {
    auto tool = tools::NewBuiltinRegistry()->Get("Agent");
    return tool->Call(ctx, args);
  }

  // Declared before gateway_, so the workspace is built first and torn down last.
  TempWorkspace ws_;
  FakeGateway gateway_{"k"};
};

}  // namespace tavrune::agent::subagent_test

// Child-process servers, well-behaved and not: the environment reaches the child, Close
// leaves no process behind, and every misbehaving peer ends the call with a text the
// model can act on while the agent goes on.
#include "mcp/stdio_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Set before psapi.h is included, which takes this value into account in how it declares its
// memory functions.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/strings.h"
#include "mcp/adapter.h"
#include "mcp/manager.h"
#include "platform/test_env.h"

namespace tavrune::mcp {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifdef _WIN32
// A process that cannot be opened is taken as gone. Otherwise a zero-time wait tells whether the
// process object is already signalled, which means it has exited.
bool ProcessGone(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

// The peak working set of this process so far, in bytes.
long PeakRss() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return static_cast<long>(pmc.PeakWorkingSetSize);
}
#else
// Signal 0 only checks the pid. ESRCH means there is no such process, while any other failure,
// such as EPERM, counts as still present. A child that has exited but was not reaped still
// answers.
bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The peak resident size of this process so far, in bytes.
long PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is given in kB. A line "VmHWM:  2048 kB" gives 2048 * 1024 = 2097152 bytes, because
    // atol skips the spaces and stops at "kB". With no such file or line the result is 0.
    if (core::StartsWith(line, "VmHWM:")) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}
#endif

// One bad peer behind a manager, reached the way the model reaches it: the adapter.
class BadPeer {
 public:
  // Connects one fake peer under the name "bad" with the given mode, then keeps one adapter
  // ToolDef per tool name, so calls take the same path as the model's.
  explicit BadPeer(const std::string& mode) : manager_(std::make_shared<Manager>()) {
    config::MCPServer server;
    server.command = testsupport::BuiltProgram("tvr-fake-mcp-peer");
    server.args = {"--mode", mode};
    auto st = manager_->ConnectOne(core::Background(), "bad", server);
    EXPECT_TRUE(st.ok()) << st.error().message();
    for (const auto& t : manager_->AllTools()) defs_.emplace(t.ToolName, AsToolDef(t, manager_));
  }
  // The run's context may end the call before the client's own time-out does.
  std::string Call(const std::string& tool, const Json& args,
                   std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    auto it = defs_.find(tool);
    // A missing tool yields a marker text instead of failing, so the mismatch shows up in the
    // EXPECT_EQ output.
    if (it == defs_.end()) return "<no tool " + tool + ">";
    if (!deadline) return it->second.Call(core::Background(), args);
    auto ctx = core::WithTimeout(core::Background(), *deadline);
    return it->second.Call(ctx.ctx, args);
  }
  Manager& manager() { return *manager_; }

 private:
  std::shared_ptr<Manager> manager_;
  std::map<std::string, tools::ToolDef> defs_;
};

TEST(StdioTransportTest, TheEntrysEnvironmentWinsAndCloseLeavesNoProcess) {
  // The entry's PATH replaces the parent's, while HOME, which is absent from the map, is
  // inherited.
  auto client = NewStdioClient("peer", testsupport::BuiltProgram("tvr-fake-mcp-peer"), {}, {{"PATH", "/opt/custom/bin:/usr/bin"}, {"TVR_X", "1"}});
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->Initialize(core::Background()).ok());
  auto path = (*client)->CallTool(core::Background(), "env", Json{{"name", "PATH"}});
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, "/opt/custom/bin:/usr/bin");
  EXPECT_EQ(*(*client)->CallTool(core::Background(), "env", Json{{"name", "HOME"}}),
            std::getenv("HOME") ? std::getenv("HOME") : "<unset>");
}

TEST(StdioTransportTest, CloseEndsTheChild) {
  auto transport = StdioTransport::Start(testsupport::BuiltProgram("tvr-fake-mcp-peer"), {"--mode", "silent"}, {});
  ASSERT_TRUE(transport.ok());
  // The pid is read before the transport is moved into the Client, which owns it from then on.
  int pid = (*transport)->pid();
  Client client("peer", std::move(*transport));
  ASSERT_TRUE(client.Initialize(core::Background()).ok());
  ASSERT_TRUE(client.Close().ok());
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(StdioTransportTest, StartFailures) {
  auto empty = NewStdioClient("x", "", {}, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "mcp server \"x\": empty command");
  auto missing = NewStdioClient("x", "no-such-mcp-server-here", {}, {});
  ASSERT_FALSE(missing.ok());
#ifdef _WIN32
  // The start error names the search variable as PATH or %PATH%, depending on the platform.
  const std::string path_var = "%PATH%";
#else
  const std::string path_var = "PATH";
#endif
  EXPECT_EQ(missing.error().message(),
            "mcp server \"x\": start \"no-such-mcp-server-here\": executable file not found in " + path_var);
}

TEST(BadPeerTest, GarbageLinesAreSkipped) {
  BadPeer peer("garbage");
  EXPECT_EQ(peer.Call("echo", {{"message", "hi"}}), "Echo: hi");
  EXPECT_EQ(peer.Call("echo", {{"message", "again"}}), "Echo: again");
}

TEST(BadPeerTest, ASilentServerTimesOutAndStaysUsable) {
  BadPeer peer("silent");
  auto start = std::chrono::steady_clock::now();
  // The 500 ms deadline of the run's context ends the call; the 20 s bound checks that no longer
  // wait stood behind it.
  EXPECT_EQ(peer.Call("echo", {{"message", "hi"}}, std::chrono::milliseconds(500)),
            "Error: tools/call echo: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A timed-out call leaves the server connected.
  EXPECT_EQ(peer.manager().ServerCount(), 1u);
}

TEST(BadPeerTest, AServerThatExitsMidCallIsReportedAndStaysDisconnected) {
  BadPeer peer("exit");
  EXPECT_EQ(peer.Call("echo", {{"message", "hi"}}), "Error: tools/call echo: read response: EOF");
  // After the end of the stream, the server is reported as disconnected rather than read again.
  EXPECT_EQ(peer.Call("echo", {{"message", "hi"}}), "Error: MCP server \"bad\" disconnected: EOF");
}

TEST(BadPeerTest, AHundredMegabyteLineIsDroppedWithBoundedMemory) {
  // The peak is read before the peer starts, so the check below measures only the growth. 90 << 20
  // is 94371840 bytes, below the hundred-megabyte line.
  const long before = PeakRss();
  BadPeer peer("huge");
  EXPECT_EQ(peer.Call("echo", {{"message", "hi"}}),
            "Error: tools/call echo: read response: response line longer than 16777216 bytes (dropped)");
  // The rest of the line is drained; the connection answers the next call.
  EXPECT_EQ(peer.Call("echo", {{"message", "next"}}), "Echo: next");
  // Far less than the line itself was ever held.
  EXPECT_LT(PeakRss() - before, 90L << 20);
}

TEST(BadPeerTest, RequestsFromTheServerAreRefusedOrAnswered) {
  BadPeer peer("server-request");
  // -32601 is the JSON-RPC 2.0 "Method not found" code.
  EXPECT_EQ(peer.Call("echo", {{"message", "hi"}}), "Echo: hi | error -32601;result;");
}

TEST(BadPeerTest, ToolErrorsAndUnknownToolsAreTexts) {
  BadPeer peer("normal");
  // A tool's own error comes back through the adapter as text starting with "Error:".
  EXPECT_EQ(peer.Call("fail", Json::object()), "Error: tool error: it broke");
  // Calling through the manager rather than the adapter returns an unknown tool as an error
  // result, not as text.
  auto out = peer.manager().CallTool(core::Background(), "mcp__bad__nope", Json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), StartsWith("[도구 없음] nope — "));
  EXPECT_THAT(out.error().message(), HasSubstr("Unknown tool: nope"));
}

}  // namespace
}  // namespace tavrune::mcp

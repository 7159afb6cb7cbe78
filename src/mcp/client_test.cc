// The JSON-RPC client against an in-process scripted server: ids and skipped lines, the
// handshake, result texts, error texts, the session-expired retry, disconnects, time-outs,
// requests from the server, oversized lines and Close.
#include "mcp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>

#include "core/strings.h"
#include "diag/log.h"
#include "mcp/byte_pipe.h"

namespace tavrune::mcp {
namespace {

using core::Json;
using ::testing::HasSubstr;

// A server in the test's hands: every line the client writes is recorded and handed to
// `respond`, whose lines go back to the client.
class ScriptedTransport : public Transport {
 public:
  using Respond = std::function<std::vector<std::string>(const Json& msg)>;
  // Responses are produced synchronously inside Write, so a reply is already queued in out_ by the
  // time the client starts reading.
  explicit ScriptedTransport(Respond respond) : respond_(std::move(respond)) {}

  // The client's reads are served from out_, the pipe that Send and the scripted replies fill.
  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n) override {
    return out_.Read(ctx, buf, n);
  }
  // Splits the written bytes into lines, records each, and asks respond_ for replies; the replies
  // are sent only after mu_ is released. A line that fails to parse is recorded but not answered.
  core::Status Write(const core::Ctx&, std::string_view data) override {
    std::vector<std::string> replies;
    {
      std::lock_guard lock(mu_);
      // After Close a write fails with end of input, as it would on a closed connection.
      if (closed_) return core::Error("write: closed", core::ErrorKind::kEndOfInput);
      pending_.append(data);
      std::size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        written_.push_back(line);
        auto msg = core::ParseJson(line);
        if (msg && respond_) {
          for (auto& r : respond_(*msg)) replies.push_back(std::move(r));
        }
      }
    }
    for (auto& r : replies) Send(r);
    return core::Ok();
  }
  // Also closes the write side of out_, the pipe the client reads from.
  core::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    out_.CloseWrite();
    return core::Ok();
  }
  // Counts resets so a test can check the session-expired path reset exactly once.
  bool ResetSession() override {
    ++resets_;
    return true;
  }

  // A line from the server (a "\n" is added).
  void Send(const std::string& line) { (void)out_.Write(core::Background(), line + "\n"); }
  // Stands for a server whose output ends while the client itself has closed nothing.
  void EndOutput() { out_.CloseWrite(); }

  // Lines that are not JSON come back as JSON strings, so tests can still compare them.
  std::vector<Json> Written() const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : written_) out.push_back(core::ParseJson(l).value_or(Json(l)));
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int resets() const { return resets_; }

 private:
  Respond respond_;
  BytePipe out_{64u << 20};
  mutable std::mutex mu_;
  std::string pending_;
  std::vector<std::string> written_;
  bool closed_ = false;
  int resets_ = 0;
};

// A success response that echoes the request's id, whether number or string.
std::string Result(const Json& id, Json result) {
  return core::Dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}
std::string RpcError(const Json& id, int code, const std::string& message) {
  return core::Dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}
// A tools/call result holding one text block.
Json TextContent(const std::string& text) {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

// Answers the handshake and the tool list; tools/call goes to `call`.
ScriptedTransport::Respond Server(std::function<std::vector<std::string>(const Json& msg)> call) {
  // Notifications (no id) get no reply. Unknown methods, and tools/call when `call` is null, get
  // none either, which leaves the client waiting until its time-out or cancellation.
  return [call](const Json& msg) -> std::vector<std::string> {
    const std::string method = core::GetString(msg, "method");
    if (!msg.contains("id")) return {};
    if (method == "initialize") return {Result(msg["id"], {{"protocolVersion", "2024-11-05"}})};
    if (method == "tools/list") {
      return {Result(msg["id"], {{"tools", Json::array({{{"name", "echo"}, {"description", "Echo"}}})}})};
    }
    if (method == "tools/call" && call) return call(msg);
    return {};
  };
}

// Routes diagnostic lines into a list for the object's lifetime and restores printing to stderr
// afterwards, so tests can assert log texts.
class DiagCapture {
 public:
  DiagCapture() {
    diag::SetDiagnosticSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~DiagCapture() {
    diag::SetDiagnosticSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    return core::Join(lines_, "");
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps a raw pointer to the transport the client owns; it stays valid as long as client lives.
struct Fixture {
  explicit Fixture(ScriptedTransport::Respond respond, ClientOptions options = {}) {
    auto t = std::make_unique<ScriptedTransport>(std::move(respond));
    transport = t.get();
    client = std::make_unique<Client>("srv", std::move(t), std::move(options));
  }
  ScriptedTransport* transport;
  std::unique_ptr<Client> client;
};

// The second call's reply is preceded by a late answer to id 1, a plain-text log line and a
// notification, all of which must be skipped for it to return "second". Ids go 1 then 2, each skip
// is logged, and none of it disconnects the client.
TEST(ClientTest, IdsCountUpAndStaleOrForeignLinesAreSkipped) {
  DiagCapture diag;
  int calls = 0;
  Fixture f(Server([&](const Json& msg) -> std::vector<std::string> {
    ++calls;
    if (calls == 1) return {Result(msg["id"], TextContent("first"))};
    // A late answer to id 1, a log line and a notification come before the real answer.
    return {Result(1, TextContent("late")), "server log: warming up",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
            Result(msg["id"], TextContent("second"))};
  }));
  auto a = f.client->CallTool(core::Background(), "echo", Json::object());
  auto b = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*a, "first");
  EXPECT_EQ(*b, "second");
  // Only the client's two requests are recorded; the scripted replies are not.
  auto written = f.transport->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["id"], 1);
  EXPECT_EQ(written[1]["id"], 2);
  EXPECT_EQ(written[1]["method"], "tools/call");
  EXPECT_EQ(written[1]["params"], (Json{{"name", "echo"}, {"arguments", Json::object()}}));
  EXPECT_THAT(diag.All(), HasSubstr("[tavrune/mcp/srv] skip id=1 (want 2): "));
  EXPECT_THAT(diag.All(), HasSubstr("[tavrune/mcp/srv] skip non-JSON: server log: warming up"));
  EXPECT_TRUE(f.client->IsConnected());
}

// Runs once with an empty token and once with a non-empty one: "_meta" appears only in the second
// run, and in both runs the initialized notification follows with no id and no params.
TEST(ClientTest, HandshakeCarriesTheTokenOnlyWhenThereIsOne) {
  for (std::string token : {"", "pipe-secret"}) {
    ClientOptions options;
    options.token = token;
    Fixture f(Server(nullptr), options);
    ASSERT_TRUE(f.client->Initialize(core::Background()).ok());
    auto written = f.transport->Written();
    ASSERT_EQ(written.size(), 2u);
    const Json& params = written[0]["params"];
    EXPECT_EQ(written[0]["method"], "initialize");
    EXPECT_EQ(params["protocolVersion"], "2024-11-05");
    EXPECT_EQ(params["capabilities"], Json::object());
    EXPECT_EQ(params["clientInfo"], (Json{{"name", "tavrune"}, {"version", "0.1.0"}}));
    if (token.empty()) {
      EXPECT_FALSE(params.contains("_meta"));
    } else {
      EXPECT_EQ(params["_meta"], (Json{{"authToken", token}}));
    }
    EXPECT_EQ(written[1], (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  }
}

// destructiveHint sent as a string is dropped while readOnlyHint is kept; the bare tool has a null
// inputSchema and no annotations. ListTools sends {} as params and keeps the list for Tools().
TEST(ClientTest, ListToolsDecodesAndKeepsTheList) {
  Fixture f([](const Json& msg) -> std::vector<std::string> {
    Json tools = Json::array({
        {{"name", "read"}, {"description", "Reads"}, {"inputSchema", {{"type", "object"}}},
         {"annotations", {{"readOnlyHint", true}, {"destructiveHint", "yes"}}}},
        {{"name", "bare"}},
    });
    return {Result(msg["id"], {{"tools", tools}})};
  });
  auto tools = f.client->ListTools(core::Background());
  ASSERT_TRUE(tools.ok());
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ(f.transport->Written()[0]["params"], Json::object());
  const auto& read = (*tools)[0];
  EXPECT_EQ(read.name, "read");
  EXPECT_EQ(read.description, "Reads");
  EXPECT_EQ(read.inputSchema, (Json{{"type", "object"}}));
  ASSERT_TRUE(read.annotations.has_value());
  EXPECT_EQ(read.annotations->readOnlyHint, true);
  EXPECT_FALSE(read.annotations->destructiveHint.has_value());
  EXPECT_TRUE((*tools)[1].inputSchema.is_null());
  EXPECT_FALSE((*tools)[1].annotations.has_value());
  EXPECT_EQ(f.client->Tools().size(), 2u);
}

// A table of tools/call results fed straight to ToolResultText: joining, skipped blocks, empty and
// missing content, isError and content of the wrong type.
TEST(ClientTest, ResultTexts) {
  struct Case {
    const char* name;
    const char* result;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text blocks joined, other types dropped",
       R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"..."},{"type":"text","text":"b"}]})", true,
       "a\nb"},
      {"empty texts left out", R"({"content":[{"type":"text","text":""},{"type":"text","text":"x"}]})", true, "x"},
      {"no text blocks", R"({"content":[{"type":"image"}]})", true, ""},
      {"no content", R"({})", true, ""},
      {"isError joins every text",
       R"({"isError":true,"content":[{"type":"text","text":"x"},{"type":"resource","text":"y"}]})", false,
       "tool error: x; y"},
      {"content of the wrong type", R"({"content":"x"})", false, "decode result: \"content\" is not a list"},
  };
  for (const auto& c : cases) {
    auto out = ToolResultText(Json::parse(c.result));
    ASSERT_EQ(out.ok(), c.ok) << c.name;
    EXPECT_EQ(out.ok() ? *out : out.error().message(), c.text) << c.name;
  }
}

// For each code in turn, -32602 and -32601 get their instructive texts and any other code keeps
// the plain prefixed message. Every case keeps the RPCError code findable and the client
// connected.
TEST(ClientTest, ErrorAnswersBecomeTextsTheModelCanActOn) {
  struct Case {
    int code;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-32602, "bad",
       "[파라미터 오류] find (도구 자체는 사용 가능 — 파라미터를 수정해서 재시도하세요): bad"},
      {-32601, "no such tool", "[도구 없음] find — 도구 이름을 확인하거나 사용 가능한 다른 도구를 선택하세요: no such tool"},
      {-32603, "boom", "tools/call find: boom"},
  };
  for (const auto& c : cases) {
    Fixture f(Server([&](const Json& msg) -> std::vector<std::string> { return {RpcError(msg["id"], c.code, c.message)}; }));
    auto out = f.client->CallTool(core::Background(), "find", Json::object());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
    const auto* rpc = out.error().Find<RPCError>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, c.code);
    EXPECT_TRUE(f.client->IsConnected());
  }
}

// The first tools/call fails with code -32000, but its message contains "-32001", which is enough
// to trigger the retry; the call after the fresh handshake succeeds. The retried call gets id 3
// because the handshake took id 2.
TEST(ClientTest, ExpiredSessionIsReinitialisedOnceAndTheCallRetried) {
  DiagCapture diag;
  int calls = 0;
  Fixture f(Server([&](const Json& msg) -> std::vector<std::string> {
    if (++calls == 1) return {RpcError(msg["id"], -32000, "HTTP 404: {\"error\":{\"code\":-32001}}")};
    return {Result(msg["id"], TextContent("after retry"))};
  }));
  auto out = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "after retry");
  EXPECT_EQ(f.transport->resets(), 1);
  std::vector<std::string> methods;
  for (const auto& m : f.transport->Written()) methods.push_back(core::GetString(m, "method"));
  EXPECT_EQ(methods, (std::vector<std::string>{"tools/call", "initialize", "notifications/initialized", "tools/call"}));
  // Ids never restart, not even for the new session.
  EXPECT_EQ(f.transport->Written()[3]["id"], 3);
  EXPECT_THAT(diag.All(), HasSubstr("[tavrune/mcp/srv] session expired — reinitialising and retrying echo"));
}

// The handshake after an expiry fails, so the first failure is returned and no second tools/call
// is written.
TEST(ClientTest, FailedReinitialisationReturnsTheFirstFailure) {
  Fixture f([](const Json& msg) -> std::vector<std::string> {
    const std::string method = core::GetString(msg, "method");
    if (method == "tools/call") return {RpcError(msg["id"], -32001, "Session expired")};
    if (method == "initialize") return {RpcError(msg["id"], -32000, "no more sessions")};
    return {};
  });
  auto out = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "tools/call echo: Session expired");
  EXPECT_EQ(f.transport->Written().size(), 2u);  // no second tools/call
}

// Output ends before any reply: the read sees EOF, the client is marked disconnected with EOF as
// its last error, and a second call is refused without writing anything.
TEST(ClientTest, AServerThatGoesAwayLeavesTheClientDisconnected) {
  DiagCapture diag;
  Fixture f(Server([&](const Json&) -> std::vector<std::string> { return {}; }));
  f.transport->EndOutput();
  auto first = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "tools/call echo: read response: EOF");
  EXPECT_FALSE(f.client->IsConnected());
  ASSERT_TRUE(f.client->LastError().has_value());
  EXPECT_EQ(f.client->LastError()->message(), "EOF");
  EXPECT_THAT(diag.All(), HasSubstr("[tavrune/mcp/srv] disconnected: EOF"));

  auto second = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "MCP server \"srv\" disconnected: EOF");
  EXPECT_TRUE(second.error().Is(core::ErrorKind::kNotConnected));
  EXPECT_EQ(f.transport->Written().size(), 1u);  // nothing sent for the second call
}

// The first call gets no answer and ends after 200 ms with a deadline error while the client stays
// connected. The second call's replies begin with the late answer to id 1, which is skipped before
// "on time" is returned.
TEST(ClientTest, NoAnswerEndsTheCallAtItsTimeOutAndTheLateAnswerIsSkippedLater) {
  ClientOptions options;
  options.call_timeout = std::chrono::milliseconds(200);
  int calls = 0;
  Fixture f(Server([&](const Json& msg) -> std::vector<std::string> {
              if (++calls == 1) return {};
              return {Result(1, TextContent("too late")), Result(msg["id"], TextContent("on time"))};
            }),
            options);
  auto first = f.client->CallTool(core::Background(), "slow", Json::object());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "tools/call slow: context deadline exceeded");
  EXPECT_TRUE(first.error().Is(core::ErrorKind::kDeadline));
  EXPECT_TRUE(f.client->IsConnected());
  auto second = f.client->CallTool(core::Background(), "slow", Json::object());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, "on time");
}

// A thread cancels the caller's context after 50 ms while the call waits for an answer that never
// comes; the wait must end with a cancellation error within the 10 s bound, well short of the 30 s
// default call time-out.
TEST(ClientTest, CancellingTheCallerEndsTheWaitAtOnce) {
  Fixture f(Server([](const Json&) -> std::vector<std::string> { return {}; }));
  auto cancel = core::WithCancel(core::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = f.client->CallTool(cancel.ctx, "echo", Json::object());
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(core::ErrorKind::kCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Two server requests arrive before the answer: sampling/createMessage is refused with -32601, and
// the ping with a string id gets an empty result. Both replies are written before the call
// returns.
TEST(ClientTest, RequestsFromTheServerAreAnsweredNeverAwaited) {
  Fixture f(Server([&](const Json& msg) -> std::vector<std::string> {
    return {R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})",
            R"({"jsonrpc":"2.0","id":"p","method":"ping"})", Result(msg["id"], TextContent("done"))};
  }));
  auto out = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "done");
  auto written = f.transport->Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1]["id"], 7);
  EXPECT_EQ(written[1]["error"]["code"], -32601);
  EXPECT_EQ(written[2], (Json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", Json::object()}}));
}

// With a 4096-byte limit, the first reply of over 100000 bytes fails its call and is dropped; the
// second call reads its small reply on the same connection.
TEST(ClientTest, AnOversizedLineFailsOneCallAndIsDropped) {
  ClientOptions options;
  options.max_line_bytes = 4096;
  int calls = 0;
  Fixture f(Server([&](const Json& msg) -> std::vector<std::string> {
              if (++calls == 1) {
                return {Result(msg["id"], TextContent(std::string(100000, 'x')))};
              }
              return {Result(msg["id"], TextContent("small"))};
            }),
            options);
  auto first = f.client->CallTool(core::Background(), "big", Json::object());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "tools/call big: read response: response line longer than 4096 bytes (dropped)");
  EXPECT_TRUE(f.client->IsConnected());
  auto second = f.client->CallTool(core::Background(), "big", Json::object());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, "small");
}

// Close writes only the farewell notification, closes the transport and leaves the client
// disconnected, so a later call is refused as not connected.
TEST(ClientTest, CloseSaysGoodbyeAndClosesTheTransport) {
  Fixture f(Server(nullptr));
  ASSERT_TRUE(f.client->Close().ok());
  EXPECT_FALSE(f.client->IsConnected());
  EXPECT_TRUE(f.transport->closed());
  auto written = f.transport->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (Json{{"jsonrpc", "2.0"},
                              {"method", "notifications/cancelled"},
                              {"params", {{"reason", "session end"}}}}));
  auto after = f.client->CallTool(core::Background(), "echo", Json::object());
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(core::ErrorKind::kNotConnected));
}

}  // namespace
}  // namespace tavrune::mcp

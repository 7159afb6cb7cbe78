// `tvr serve` end to end: the built binary on loopback against the fake gateway, consumed by
// real clients (curl, the npm package eventsource-client, and HTTP clients in threads).
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_companion.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::Reply;

// The fake gateway is built with this same key, and WriteAuth writes it into auth.json, so the
// server sends the key the gateway was given only after WriteAuth has run.
const std::string kKey = "serve-account-key-0123456789";

std::string BuildDir() {
  // The environment variable wins; otherwise the fallback is a relative path, so it depends on the
  // directory the test binary runs from.
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}
std::string SourceDir() {
  // Falls back to TVR_E2E_SOURCE_DIR, a macro fixed when the test is compiled.
  const char* dir = std::getenv("TVR_SOURCE_DIR");
  return dir ? dir : TVR_E2E_SOURCE_DIR;
}

// The data lines of an event stream, in order ("[DONE]" included).
std::vector<std::string> DataLines(const std::string& stream) {
  std::vector<std::string> out;
  // Frames are separated by a blank line, so "data: a\n\ndata: [DONE]\n\n" splits into "data: a",
  // "data: [DONE]" and an empty tail; the tail and any frame not starting with "data: " are
  // dropped.
  for (const auto& frame : core::Split(stream, "\n\n")) {
    // substr(6) removes the six characters of "data: ". Only the frame's first line is checked, so
    // a multi-line frame is kept whole after the prefix.
    if (core::StartsWith(frame, "data: ")) out.push_back(frame.substr(6));
  }
  return out;
}

// The events' "type" (with "phase" or "status" after a colon) in order: "state:planning",
// "chunk", "tool:start", ..., and "[DONE]".
std::vector<std::string> Kinds(const std::vector<std::string>& data) {
  std::vector<std::string> out;
  for (const auto& d : data) {
    // The end marker is not JSON, so it is passed through before any parsing.
    if (d == "[DONE]") {
      out.push_back(d);
      continue;
    }
    auto j = core::Json::parse(d);
    // Reading "type" into a std::string assumes every event carries a string type.
    std::string kind = j["type"];
    // {"type":"tool","status":"start"} becomes "tool:start" and {"type":"state","phase":"done"}
    // becomes "state:done"; an event with both fields would get both suffixes, phase first.
    if (j.contains("phase")) kind += ":" + j["phase"].get<std::string>();
    if (j.contains("status")) kind += ":" + j["status"].get<std::string>();
    out.push_back(kind);
  }
  return out;
}

// Drops consecutive repeats ("chunk", "chunk" -> "chunk").
std::vector<std::string> Squeeze(std::vector<std::string> v) {
  // std::unique removes only adjacent equal items and keeps their order, so
  // "chunk","tool:start","chunk" keeps both chunks. How many chunks a round yields depends on the
  // gateway pieces, and squeezing makes the sequence comparable regardless.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Packs the pieces the fake gateway streams for one chat answer and the delay_ms it is given.
// Tests use 0 for quick answers and larger delays to keep a run open while something else happens.
Reply Slow(std::vector<std::string> chunks, int delay_ms) {
  Reply r;
  r.chunks = std::move(chunks);
  r.delay_ms = delay_ms;
  return r;
}

// Each test gets a private root holding HOME and a project directory, a fake gateway on an
// ephemeral port, and at most one running server process whose port comes from its start-up line.
class ServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the root by pid and test name keeps concurrent test processes and the tests of one
    // process apart.
    root_ = fs::temp_directory_path() / ("tvr-serve-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name before the directories are recreated.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(root_ / "project");
    // Port 0 lets the gateway take any free port; WriteAuth later reads it back through url().
    ASSERT_TRUE(gateway_.Start(0).ok());
  }
  void TearDown() override {
    // server_ is null when a test never started the server or has already reset it after it
    // exited.
    if (server_) server_->Kill();
    gateway_.Stop();
    fs::remove_all(root_);
  }

  void WriteAuth() {
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kKey}}}};
    // The ofstream is a temporary, so it is closed and flushed at the end of this statement,
    // before the permissions change.
    std::ofstream(root_ / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    fs::permissions(root_ / "home" / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void WriteSettings(const core::Json& settings) {
    std::ofstream(root_ / "home" / ".tavrune" / "settings.json") << settings.dump(2);
  }

  std::vector<std::pair<std::string, std::string>> Env() const {
    // These variables are given empty values so the runner's own environment cannot feed the
    // server a key or switch on eval or debug behaviour; HOME points at the test root so the
    // server reads the files written above.
    return {{"HOME", (root_ / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""}, {"TAVRUNE_DEBUG", ""}};
  }

  // Starts `tvr serve --port 0` and reads the port from its first line.
  void StartServer() {
    platform::ProcessSpec spec;
    // The binary lives in the build directory, but it runs with the project directory as its
    // working directory.
    spec.program = BuildDir() + "/tvr";
    spec.args = {"serve", "--port", "0"};
    spec.dir = (root_ / "project").string();
    spec.env = Env();
    auto proc = platform::Process::Start(spec);
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    server_ = std::move(*proc);
    std::string line;
    // One 30-second deadline covers the whole read loop, not each byte.
    auto deadline = core::WithTimeout(core::Background(), 30s);
    char c;
    // Reading one byte at a time stops exactly at the first newline, so nothing the server prints
    // later is consumed here.
    while (line.find('\n') == std::string::npos) {
      auto n = server_->Read(deadline.ctx, &c, 1);
      ASSERT_TRUE(n.ok() && *n == 1) << "no start-up line; got " << core::Quote(line);
      line += c;
    }
    std::smatch m;
    // The whole line must match, spacing and trailing newline included; the single capture group
    // is the port the server bound after being given port 0.
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(tvr serve  http://127\.0\.0\.1:(\d+)  \(version 1\)\n)"))) << line;
    port_ = std::stoi(m[1]);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  platform::RunResult Curl(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "curl";
    // -N turns off curl's output buffering so streamed events arrive as sent. --max-time 60 is
    // below the 90-second process timeout, so curl gives up before Run does.
    spec.args = {"-sS", "-N", "--max-time", "60"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.timeout = 90s;
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    // On a failed run an empty RunResult is returned, so the caller's comparisons fail instead of
    // dereferencing an error.
    return res.ok() ? *res : platform::RunResult{};
  }
  platform::RunResult PostRun(const core::Json& body, std::vector<std::string> extra = {}) {
    // --data-binary sends the dumped JSON byte for byte, with no newline stripping.
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Extra options go before the URL, which stays the last argument.
    args.push_back(URL("/run"));
    return Curl(args);
  }
  platform::ExitStatus WaitServer(std::chrono::seconds limit) {
    auto ctx = core::WithTimeout(core::Background(), limit);
    // Wait is bounded by a context, so a server that never exits fails the test instead of hanging
    // it.
    auto st = server_->Wait(ctx.ctx);
    EXPECT_TRUE(st.ok()) << "the server did not exit in time";
    return st.ok() ? *st : platform::ExitStatus{};
  }
  std::string ServerStderr() {
    std::string err;
    char buf[4096];
    // Stderr is read until end of file or two seconds have passed. It is meant for after the
    // server has exited, when the pipe ends.
    auto ctx = core::WithTimeout(core::Background(), 2s);
    while (true) {
      auto n = server_->ReadStderr(ctx.ctx, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      err.append(buf, *n);
    }
    return err;
  }

  fs::path root_;
  FakeGateway gateway_{kKey};
  // Owned here so TearDown can kill it; tests that wait for an exit reset or outlive it.
  std::unique_ptr<platform::Process> server_;
  int port_ = 0;
};

TEST_F(ServeE2E, PingAuthAndRequestErrors) {
  StartServer();
  // The auth file does not exist yet, so the server reports authed as false while still answering.
  EXPECT_EQ(Curl({URL("/ping")}).out, "{\"authed\":false,\"ok\":true,\"version\":\"1\"}\n");
  // Without credentials /run still answers as an event stream: one error event, then the end
  // frame.
  auto unauth = PostRun({{"prompt", "hi"}});
  EXPECT_EQ(unauth.out,
            "data: {\"type\":\"error\",\"message\":\"Tavrune 로그인이 필요합니다. 터미널에서 'tvr auth'를 실행해주세요.\","
            "\"code\":\"AUTH_REQUIRED\"}\n\ndata: [DONE]\n\n");

  WriteAuth();
  EXPECT_EQ(Curl({URL("/ping")}).out, "{\"authed\":true,\"ok\":true,\"version\":\"1\"}\n");
  // -w appends the status code right after the body, so out holds the JSON line and then "400".
  auto mismatch = PostRun({{"prompt", "hi"}}, {"-H", "X-TVR-Version: 2", "-w", "%{http_code}"});
  EXPECT_EQ(mismatch.out, "{\"type\":\"error\",\"code\":\"VERSION_MISMATCH\",\"message\":\"X-TVR-Version 불일치\"}\n400");
  // An empty prompt is refused with 400 before any run starts.
  auto empty = PostRun({{"prompt", ""}}, {"-w", "%{http_code}"});
  EXPECT_EQ(empty.out, "{\"type\":\"error\",\"code\":\"BAD_REQUEST\"}\n400");
  auto not_json = Curl({"-X", "POST", "--data", "{oops", "-w", "%{http_code}", URL("/run")});
  EXPECT_EQ(not_json.out, "{\"type\":\"error\",\"code\":\"BAD_REQUEST\"}\n400");
  auto bad_dir = PostRun({{"prompt", "hi"}, {"workdir", (root_ / "no-such-dir").string()}}, {"-w", "%{http_code}"});
  EXPECT_TRUE(core::EndsWith(bad_dir.out, "400")) << bad_dir.out;
  EXPECT_NE(bad_dir.out.find("BAD_REQUEST"), std::string::npos);
  // -o /dev/null drops the body, leaving only the status code in out.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", URL("/nothing")}).out, "404");
  // Every request above was refused before a chat request reached the gateway.
  EXPECT_TRUE(gateway_.ChatRequests().empty());

  // The header "1" is accepted like its absence.
  gateway_.AddReply(Slow({"네"}, 0));
  // The header value "1" matches the version the server printed at start-up.
  auto ok = PostRun({{"prompt", "hi"}}, {"-H", "X-TVR-Version: 1"});
  EXPECT_EQ(Kinds(DataLines(ok.out)).back(), "[DONE]");
}

TEST_F(ServeE2E, CurlStreamsARunWithChatModeText) {
  WriteAuth();
  StartServer();
  // Two pieces 20 ms apart; the expected data below has one chunk event per piece.
  gateway_.AddReply(Slow({"안녕", "하세요"}, 20));
  // -i puts the response headers in front of the body in out.
  auto res = PostRun({{"prompt", "인사"}, {"session_id", "s1"}, {"context_hint", "문서: 보고서.hwp"}}, {"-i"});
  ASSERT_EQ(res.status.code, 0) << res.err;
  // Headers end at the first CRLF CRLF; the event stream starts 4 bytes later.
  auto header_end = res.out.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  std::string headers = res.out.substr(0, header_end);
  EXPECT_TRUE(core::StartsWith(headers, "HTTP/1.1 200")) << headers;
  EXPECT_NE(headers.find("Content-Type: text/event-stream"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(headers.find("X-Session-Id: s1"), std::string::npos);
  auto data = DataLines(res.out.substr(header_end + 4));
  // The exact event sequence: planning state, one chunk per gateway piece, done state, the done
  // event carrying the joined text, and the end frame.
  EXPECT_EQ(data, (std::vector<std::string>{R"({"type":"state","phase":"planning"})", R"({"type":"chunk","message":"안녕"})",
                                            R"({"type":"chunk","message":"하세요"})", R"({"type":"state","phase":"done"})",
                                            R"({"type":"done","message":"안녕하세요"})", "[DONE]"}));

  auto chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  auto messages = core::Json::parse(chats[0].body)["messages"];
  // Three messages: messages[1] is the system message this test checks, and messages[2] is the
  // user prompt.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["role"], "system");
  const std::string extra = messages[1]["content"];
  EXPECT_TRUE(core::StartsWith(extra, "[Pontiq AI 채팅 모드]\n- 이 세션은 Pontiq 앱 내 채팅 패널에서 실행됩니다.")) << extra;
  // Only the start and the end of the chat-mode system text are pinned; the end checks that
  // context_hint is appended after a blank line.
  EXPECT_TRUE(core::EndsWith(extra, "## 소제목 → append_paragraph, ...\n\n문서: 보고서.hwp")) << extra;
  EXPECT_EQ(messages[2], (core::Json{{"role", "user"}, {"content", "인사"}}));
}

TEST_F(ServeE2E, OneSessionIdContinuesAConversationUntilDeleted) {
  WriteAuth();
  StartServer();
  // Replies are queued and consumed in order, one per chat request.
  gateway_.AddReply(Slow({"첫 답"}, 0));
  gateway_.AddReply(Slow({"둘째 답"}, 0));
  gateway_.AddReply(Slow({"새 대화"}, 0));
  PostRun({{"prompt", "첫 질문"}, {"session_id", "conv-1"}});
  PostRun({{"prompt", "둘째 질문"}, {"session_id", "conv-1"}});
  auto chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  std::vector<std::string> contents;
  const auto second = core::Json::parse(chats[1].body);
  // System messages are skipped so only the conversation turns are compared.
  for (const auto& m : second["messages"]) {
    if (m["role"] != "system") contents.push_back(m["content"]);
  }
  // The second request of conv-1 carries the first question, its answer and then the new question.
  EXPECT_EQ(contents, (std::vector<std::string>{"첫 질문", "첫 답", "둘째 질문"}));

  EXPECT_EQ(Curl({"-X", "DELETE", "-o", "/dev/null", "-w", "%{http_code}", URL("/session/conv-1")}).out, "204");
  // Deleting an unknown session id also answers 204.
  EXPECT_EQ(Curl({"-X", "DELETE", "-o", "/dev/null", "-w", "%{http_code}", URL("/session/unknown")}).out, "204");
  // After the delete the same id starts afresh, so none of the earlier turns is sent again.
  PostRun({{"prompt", "셋째 질문"}, {"session_id", "conv-1"}});
  chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 3u);
  auto messages = core::Json::parse(chats[2].body)["messages"];
  EXPECT_EQ(messages.back()["content"], "셋째 질문");
  for (const auto& m : messages) EXPECT_NE(m["content"], "첫 질문");
}

TEST_F(ServeE2E, EventSourceClientConsumesARunWithTools) {
  // The test is skipped when node and npm are absent.
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node and npm are not installed; the eventsource-client test needs them";
  }
  const std::string sse_dir = SourceDir() + "/tests/sse";
  // install.sh installs the npm client package; if it fails the test is skipped rather than
  // failed.
  if (std::system(("bash " + sse_dir + "/install.sh >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "could not install the npm package eventsource-client (tests/sse/install.sh)";
  }
  WriteAuth();
  StartServer();
  // First round: text, then a fenced JSON tool call. Second round: only a tool call. Third round:
  // plain text that ends the run.
  gateway_.AddReply(Slow({"목록을 봅니다.\n", "```json\n{\"tool\": \"TaskList\", \"args\": {}}\n```"}, 10));
  gateway_.AddReply(Slow({"```json\n{\"tool\": \"Glob\", \"args\": {\"pattern\": \"*.md\"}}\n```"}, 10));
  gateway_.AddReply(Slow({"다 ", "봤습니다."}, 10));

  platform::ProcessSpec spec;
  spec.program = "node";
  // consume.mjs takes the URL and the request body; its output is read as one data payload per
  // line.
  spec.args = {sse_dir + "/consume.mjs", URL("/run"), core::Json{{"prompt", "목록"}, {"session_id", "es-1"}}.dump()};
  spec.timeout = 90s;
  auto res = platform::Run(core::Background(), spec);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->status.code, 0) << res->err << res->out;
  // The trailing newline is trimmed first so splitting gives no empty last item.
  auto data = core::Split(core::TrimRight(res->out, "\n"), "\n");
  // Each round's text streams as chunks, tool-call blocks included.
  EXPECT_EQ(Squeeze(Kinds(data)),
            (std::vector<std::string>{"state:planning", "chunk", "state:executing", "tool:start", "tool:end", "chunk",
                                      "tool:start", "tool:end", "chunk", "state:done", "done", "[DONE]"}));
  // Planning once, executing once, and no planning after the tools started.
  auto kinds = Kinds(data);
  // Counted on the unsqueezed list, so a repeated state event would show up here even where
  // Squeeze hid it.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "state:planning"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "state:executing"), 1);
  std::vector<core::Json> starts;
  for (const auto& d : data) {
    // Each line other than the end frame is parsed; a line whose status is "start" is kept as a
    // parsed object.
    if (d != "[DONE]" && core::Json::parse(d).value("status", "") == "start") starts.push_back(core::Json::parse(d));
  }
  ASSERT_EQ(starts.size(), 2u);
  // A call with empty args yields a start event with no "args" key, while Glob's args appear in
  // full.
  EXPECT_EQ(starts[0], (core::Json{{"type", "tool"}, {"name", "TaskList"}, {"status", "start"}}));
  EXPECT_EQ(starts[1], (core::Json{{"type", "tool"}, {"name", "Glob"}, {"status", "start"}, {"args", {{"pattern", "*.md"}}}}));
  // The second-to-last payload is the done event, and it carries only the last round's text.
  EXPECT_EQ(core::Json::parse(data[data.size() - 2]), (core::Json{{"type", "done"}, {"message", "다 봤습니다."}}));
}

TEST_F(ServeE2E, ConnectFieldConnectsTheCompanionOncePerConversation) {
  WriteAuth();
  StartServer();
  // The pipe name includes the pid so concurrent test processes do not share a companion.
  const std::string pipe = "tvr-serve-e2e-" + std::to_string(::getpid());
  testing::FakeCompanion companion(pipe, "doc-token");
  ASSERT_TRUE(companion.Start().ok());

  // A wrong token: the companion refuses the handshake and the stream says so.
  auto refused = PostRun({{"prompt", "문서"}, {"session_id", "doc"},
                          {"connect", "pontiq://connect?pipe=" + pipe + "&token=wrong"}});
  auto data = DataLines(refused.out);
  // Exactly two payloads: the connect error and the end frame, with no run in between.
  ASSERT_EQ(data.size(), 2u) << refused.out;
  auto err = core::Json::parse(data[0]);
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["code"], "MCP_CONNECT_FAIL");
  EXPECT_TRUE(core::StartsWith(err["message"].get<std::string>(), "Pontiq MCP 연결 실패: ")) << err;
  EXPECT_EQ(data[1], "[DONE]");
  // A failed connect stops the request before any chat request is sent.
  EXPECT_TRUE(gateway_.ChatRequests().empty());

  // The right token: connected, and the companion's tools reach the run.
  gateway_.AddReply(Slow({"연결됐습니다"}, 0));
  gateway_.AddReply(Slow({"그대로입니다"}, 0));
  // Same session and pipe, now with the token the companion was started with.
  auto ok = PostRun({{"prompt", "문서"}, {"session_id", "doc"},
                     {"connect", "pontiq://connect?pipe=" + pipe + "&token=doc-token"}});
  EXPECT_EQ(Kinds(DataLines(ok.out)).back(), "[DONE]");
  // The done event's message is the first queued reply, so the successful connect was followed by
  // exactly one chat round.
  EXPECT_EQ(core::Json::parse(DataLines(ok.out)[DataLines(ok.out).size() - 2])["message"], "연결됐습니다");
  auto methods = companion.methods();
  // The server asked the companion for its tool list during the handshake.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/list"), methods.end());
  ASSERT_EQ(gateway_.ChatRequests().size(), 1u);
  // The companion's tools appear in the chat request under the prefix searched for here.
  EXPECT_NE(gateway_.ChatRequests()[0].body.find("mcp__pontiq__"), std::string::npos);

  // Later connect values of the same conversation are ignored while it is connected.
  auto again = PostRun({{"prompt", "다시"}, {"session_id", "doc"}, {"connect", "pontiq://connect?pipe=nowhere&token=x"}});
  // The bogus pipe is never contacted: no error, just a plain run answered by the second queued
  // reply.
  EXPECT_EQ(Squeeze(Kinds(DataLines(again.out))),
            (std::vector<std::string>{"state:planning", "chunk", "state:done", "done", "[DONE]"}));

  // A URI without a token makes no attempt at all.
  gateway_.AddReply(Slow({"네"}, 0));
  // No session_id and a URI without a token: the run goes ahead with no connect error.
  auto no_token = PostRun({{"prompt", "hi"}, {"connect", "pontiq://connect?pipe=nowhere"}});
  EXPECT_EQ(Kinds(DataLines(no_token.out)).back(), "[DONE]");
  EXPECT_EQ(no_token.out.find("MCP_CONNECT_FAIL"), std::string::npos);
  companion.Stop();
}

TEST_F(ServeE2E, TwoRequestsOfOneConversationAtOnceRunOneAfterTheOther) {
  WriteAuth();
  StartServer();
  // 300 ms between the two pieces keeps the first run open while the second request arrives.
  gateway_.AddReply(Slow({"첫 ", "답"}, 300));
  gateway_.AddReply(Slow({"둘째 답"}, 0));
  auto post = [this](const std::string& prompt, std::string* out) {
    // Each call makes its own client, so the two requests travel on separate connections.
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    auto res = cli.Post("/run", core::Json{{"prompt", prompt}, {"session_id", "same"}}.dump(), "application/json");
    // On a transport failure out stays empty and the later checks fail.
    if (res) *out = res->body;
  };
  std::string first, second;
  std::thread a(post, "첫 질문", &first);
  // Waits up to 4 seconds (400 × 10 ms) for the first run to reach the gateway, so the second
  // request is sent while the first is still streaming.
  for (int i = 0; i < 400 && gateway_.ChatRequests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::thread b(post, "둘째 질문", &second);
  a.join();
  b.join();
  EXPECT_EQ(Kinds(DataLines(first)).back(), "[DONE]");
  EXPECT_EQ(Kinds(DataLines(second)).back(), "[DONE]");
  // The second run saw the whole first exchange: it waited instead of sharing the session.
  auto chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  const auto body = core::Json::parse(chats[1].body);
  std::vector<std::string> contents;
  for (const auto& m : body["messages"]) {
    if (m["role"] != "system") contents.push_back(m["content"]);
  }
  // The second chat request already holds the first answer, so the two runs went through the
  // session one after the other.
  EXPECT_EQ(contents, (std::vector<std::string>{"첫 질문", "첫 답", "둘째 질문"}));
}

TEST_F(ServeE2E, ShutdownLetsTheOpenStreamFinish) {
  WriteAuth();
  StartServer();
  // Twelve pieces 150 ms apart keep the stream open for about 1.8 seconds.
  gateway_.AddReply(Slow(std::vector<std::string>(12, "조각 "), 150));
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-sS", "-N", "-X", "POST", "--data-binary", R"({"prompt":"천천히"})", URL("/run")};
  auto stream = platform::Process::Start(spec);
  ASSERT_TRUE(stream.ok());
  // Waits up to 10 seconds (400 × 25 ms) for the run to reach the gateway before shutting down.
  for (int i = 0; i < 400 && gateway_.ChatRequests().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(gateway_.ChatRequests().empty());

  // /shutdown answers 200 at once while the open stream goes on.
  EXPECT_EQ(Curl({"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", URL("/shutdown")}).out, "200");
  // The stream still ends properly.
  std::string out;
  char buf[4096];
  auto ctx = core::WithTimeout(core::Background(), 60s);
  while (true) {
    // Reads curl's output until it ends, which happens when the server closes the stream.
    auto n = (*stream)->Read(ctx.ctx, buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  auto kinds = Squeeze(Kinds(DataLines(out)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"state:planning", "chunk", "state:done", "done", "[DONE]"})) << out;
  // A shutdown that lets runs finish exits with code 0.
  EXPECT_EQ(WaitServer(30s).code, 0);
  // Nothing listens any more.
  EXPECT_NE(Curl({"--max-time", "5", URL("/ping")}).status.code, 0);
}

TEST_F(ServeE2E, CrossSiteRequestsAndForeignHostsAreRefused) {
  WriteAuth();
  // One extra origin is allowed through the user's settings.
  WriteSettings({{"serveAllowedOrigins", {"app://pontiq"}}});
  StartServer();
  // A page elsewhere posting a "simple" request (no preflight) to the server.
  auto cross = Curl({"-X", "POST", "-H", "Origin: https://evil.example", "-H", "Content-Type: text/plain", "--data",
                     R"({"prompt":"rm -rf"})", "-w", "%{http_code}", URL("/run")});
  EXPECT_TRUE(core::EndsWith(cross.out, "403")) << cross.out;
  // The literal origin "null" is refused on /shutdown too.
  auto cross_shutdown = Curl({"-X", "POST", "-H", "Origin: null", "-o", "/dev/null", "-w", "%{http_code}", URL("/shutdown")});
  EXPECT_EQ(cross_shutdown.out, "403");
  // DNS rebinding: the browser believes it talks to evil.example.
  auto rebound = Curl({"-H", "Host: evil.example:" + std::to_string(port_), "-o", "/dev/null", "-w", "%{http_code}", URL("/ping")});
  EXPECT_EQ(rebound.out, "403");
  // The right address with a different port in Host is refused as well.
  auto other_port = Curl({"-H", "Host: 127.0.0.1:1", "-o", "/dev/null", "-w", "%{http_code}", URL("/ping")});
  EXPECT_EQ(other_port.out, "403");
  EXPECT_TRUE(gateway_.ChatRequests().empty());

  // Proper clients: no Origin, or a listed one; "localhost" as the host.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://localhost:" + std::to_string(port_) + "/ping"}).out, "200");
  gateway_.AddReply(Slow({"네"}, 0));
  auto listed = PostRun({{"prompt", "hi"}}, {"-H", "Origin: app://pontiq"});
  EXPECT_EQ(Kinds(DataLines(listed.out)).back(), "[DONE]") << listed.out;
  EXPECT_EQ(gateway_.ChatRequests().size(), 1u);
}

TEST_F(ServeE2E, FiftyConcurrentStreamsAndPingUnderLoad) {
  WriteAuth();
  StartServer();
  constexpr int kStreams = 50;
  // Fifty replies of three pieces 100 ms apart, so every stream stays open for a while.
  for (int i = 0; i < kStreams; ++i) gateway_.AddReply(Slow({"하나 ", "둘 ", "셋"}, 100));

  std::atomic<bool> load_done{false};
  std::atomic<int> pings{0}, ping_failures{0};
  // The pinger reuses one client and pings every 50 ms until the load is over; any non-200 or
  // transport error counts as a failure.
  std::thread pinger([&] {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(20, 0);
    while (!load_done) {
      auto res = cli.Get("/ping");
      if (res && res->status == 200) {
        ++pings;
      } else {
        ++ping_failures;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // Each thread writes only its own index, so the vectors need no lock.
  std::vector<std::string> bodies(kStreams), failures(kStreams);
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    // i is captured by value so each thread keeps its own index.
    clients.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(120, 0);
      cli.set_connection_timeout(30, 0);
      core::Json body = {{"prompt", "부하 " + std::to_string(i)}, {"session_id", "load-" + std::to_string(i)}};
      auto res = cli.Post("/run", body.dump(), "application/json");
      if (res && res->status == 200) {
        bodies[i] = res->body;
      } else {
        // The failure text is either the HTTP status and body or the client library's error name.
        failures[i] = res ? "HTTP " + std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
      }
    });
  }
  for (auto& t : clients) t.join();
  // Set only after every client has joined, so the pinger covers the whole load.
  load_done = true;
  pinger.join();

  const std::vector<std::string> want = {"state:planning", "chunk", "state:done", "done", "[DONE]"};
  // Each stream is compared by position; on a mismatch its failure text is printed with it.
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(Squeeze(Kinds(DataLines(bodies[i]))), want) << "stream " << i << " " << failures[i];
  EXPECT_EQ(gateway_.ChatRequests().size(), static_cast<std::size_t>(kStreams));
  EXPECT_GT(pings.load(), 0);
  EXPECT_EQ(ping_failures.load(), 0);

  // A clean exit: no leak report from the sanitizer build.
  EXPECT_EQ(Curl({"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", URL("/shutdown")}).out, "200");
  EXPECT_EQ(WaitServer(60s).code, 0);
  std::string err = ServerStderr();
  // The sanitizer reports are printed at exit, so stderr is read only after the wait.
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
}

TEST_F(ServeE2E, ADisconnectedClientCancelsItsRunAndItsTools) {
  WriteAuth();
  // Allowing Bash in settings lets the tool run without asking.
  WriteSettings({{"permissions", {{"allow", {"Bash"}}}}});
  StartServer();
  const fs::path pid_file = root_ / "tool.pid";
  // The shell writes its own pid, then exec replaces it with sleep under the same pid, so the file
  // names the process that must be killed.
  gateway_.AddReply(Slow({"```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"echo $$ > " + pid_file.string() +
                              "; exec sleep 120\"}}\n```"},
                         0));
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-sS", "-N", "-X", "POST", "--data-binary", R"({"prompt":"오래 걸리는 일"})", URL("/run")};
  auto client = platform::Process::Start(spec);
  ASSERT_TRUE(client.ok());
  pid_t tool_pid = 0;
  // Polls for up to 30 seconds (600 × 50 ms). A file that is empty or half-written reads as 0 and
  // is retried.
  for (int i = 0; i < 600 && tool_pid == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> tool_pid)) tool_pid = 0;
    if (tool_pid == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(tool_pid, 0) << "the tool never started";
  // Signal 0 only checks that the process exists.
  ASSERT_EQ(::kill(tool_pid, 0), 0);

  (*client)->Kill(0ms);  // the client goes away mid-stream
  bool gone = false;
  // Gives the server up to 30 seconds (300 × 100 ms) to kill the tool after the client
  // disconnects.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(tool_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the tool process " << tool_pid << " outlived its client";
  // Ping still answers, so a cancelled run does not take the server down.
  EXPECT_EQ(Curl({URL("/ping")}).status.code, 0);  // the server itself goes on
}


// A raw connection to the server, for requests no HTTP client would send.
class RawConn {
 public:
  // Connects to loopback only. On a failed connect the descriptor is closed and fd_ is -1, which
  // ok() reports.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // MSG_NOSIGNAL makes sending to a closed peer an error instead of a SIGPIPE to the test process;
  // a partial send also counts as failure.
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything the server sends until it closes the connection or the time runs out.
  std::string ReadUntilClosed(std::chrono::seconds limit, bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    // Polls in 200 ms slices so the deadline is checked even when nothing arrives.
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The time ran out with the connection still open.
    if (closed) *closed = false;
    return out;
  }
  // True when the server has closed the connection (reading gives the end or an error).
  bool ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a check, not a wait; nothing readable means not closed.
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    // MSG_PEEK leaves any pending data unread. Data means still open; end of file or an error
    // means closed.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
};

TEST_F(ServeE2E, AnotherUsersRequestsAreRefusedBeforeRouting) {
  // Switching to a second account needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account (setpriv)";
  WriteAuth();
  WriteSettings({{"permissions", {{"allow", {"Bash"}}}}});
  StartServer();
  auto as_nobody = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "setpriv";
    // Runs curl as uid and gid 65534 with no supplementary groups, a user other than the server's.
    spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS", "--max-time", "30"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.timeout = 60s;
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : platform::RunResult{};
  };
  // Should this request get through, the queued tool call would create a file in the project.
  gateway_.AddReply(Slow({"```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"touch pwned\"}}\n```"}, 0));
  // The leading newline in -w puts the status code on its own line after the body.
  auto run = as_nobody({"-X", "POST", "--data-binary", R"({"prompt":"run it"})", "-w", "\n%{http_code}", URL("/run")});
  EXPECT_TRUE(core::EndsWith(run.out, "403")) << run.out << run.err;
  EXPECT_NE(run.out.find("FORBIDDEN"), std::string::npos) << run.out;
  EXPECT_EQ(as_nobody({"-o", "/dev/null", "-w", "%{http_code}", URL("/ping")}).out, "403");
  EXPECT_EQ(as_nobody({"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", URL("/shutdown")}).out, "403");
  EXPECT_TRUE(gateway_.ChatRequests().empty());
  // The tool never ran: no chat request was made and no file was created.
  EXPECT_FALSE(fs::exists(root_ / "project" / "pwned"));
  // The server's own user still gets through, and the server is still up.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", URL("/ping")}).out, "200");
}

TEST_F(ServeE2E, OversizedBodiesAreRefusedUnread) {
  WriteAuth();
  StartServer();
  struct Case {
    std::string request_line;
    std::string content_length;
    std::string status;
  } cases[] = {
      {"POST /run HTTP/1.1", "1073741824", "413"},
      {"POST /run HTTP/1.1", "16777217", "413"},
      {"POST /nope HTTP/1.1", "104857600", "413"},
      {"POST /nope HTTP/1.1", "10485760", "404"},
      {"POST /shutdown HTTP/1.1", "99999999999999999999999", "413"},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + c.content_length +
                          "\r\n\r\n{\"prompt\":"));
    bool closed = false;
    std::string answer = conn.ReadUntilClosed(30s, &closed);
    // rfind with position 0 returns 0 only when answer starts with the given status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.request_line << " " << c.content_length << ": " << answer;
    // Leaving the connection open would leave the server waiting for a body it will not read.
    EXPECT_TRUE(closed) << "the connection stayed open for the unread body";
  }
  // A chunked body past the limit is cut off too.
  RawConn chunked(port_);
  ASSERT_TRUE(chunked.ok());
  std::string head = "POST /run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(chunked.Send(head));
  // 1 MiB pieces; 18 of them (18 MiB) go past a 16 MiB limit.
  const std::string piece(1 << 20, 'x');
  char size_line[32];
  // The chunk size line is hexadecimal: 1 << 20 is written "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  // The loop stops early once a send fails because the server has hung up.
  for (int i = 0; i < 18 && chunked.Send(size_line + piece + "\r\n"); ++i) {
  }
  // The server stops reading at the limit and hangs up; its answer may be lost to the reset
  // that closing on a sender causes, but the connection never stays open.
  bool chunked_closed = false;
  const std::string chunked_answer = chunked.ReadUntilClosed(30s, &chunked_closed);
  EXPECT_TRUE(chunked_closed);
  // (The library answers a chunked body past its limit with 400.)
  if (!chunked_answer.empty()) EXPECT_EQ(chunked_answer.rfind("HTTP/1.1 4", 0), 0u) << chunked_answer;
  EXPECT_TRUE(gateway_.ChatRequests().empty());
  // The server still answers normal requests after the refused ones.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", URL("/ping")}).out, "200");
}

TEST_F(ServeE2E, ASlowClientsHeadersTimeOut) {
  WriteAuth();
  StartServer();
  RawConn slow(port_);
  ASSERT_TRUE(slow.ok());
  // Padding makes the request long enough that trickling it takes more than a minute.
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Pad: " +
                              std::string(200, 'a') + "\r\n\r\n";
  // One byte a second never completes the headers in time; the server hangs up.
  bool closed = false;
  // Stops 2 bytes short of the end, so the final CRLF is never sent and the headers never
  // complete.
  for (std::size_t i = 0; i < request.size() - 2 && !closed; ++i) {
    if (!slow.Send(request.substr(i, 1))) closed = true;
    // After each byte, checks for a hang-up every 100 ms for up to a second.
    for (int t = 0; t < 10 && !closed; ++t) {
      std::this_thread::sleep_for(100ms);
      closed = slow.ClosedByServer();
    }
    if (i > 60) break;  // a minute of trickling without a hang-up is a failure
  }
  EXPECT_TRUE(closed) << "the server still waits for the trickling headers";
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", URL("/ping")}).out, "200");
}

// Reads a streaming client's whole output.
std::string ReadAllOf(platform::Process& p, std::chrono::seconds limit) {
  std::string out;
  char buf[4096];
  auto ctx = core::WithTimeout(core::Background(), limit);
  while (true) {
    auto n = p.Read(ctx.ctx, buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(ServeE2E, SignalsEndOpenStreamsWithAnErrorAndTheEndFrame) {
  WriteAuth();
  // Each signal gets a fresh server; the gateway is cleared so the wait loop below sees only this
  // round's requests.
  for (int sig : {SIGTERM, SIGINT}) {
    gateway_.ClearRequests();
    // 400 pieces 100 ms apart take about 40 seconds, longer than the test waits, so the signal
    // arrives mid-stream.
    gateway_.AddReply(Slow(std::vector<std::string>(400, "조각 "), 100));
    StartServer();
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-sS", "-N", "-X", "POST", "--data-binary", R"({"prompt":"천천히"})", URL("/run")};
    auto stream = platform::Process::Start(spec);
    ASSERT_TRUE(stream.ok());
    for (int i = 0; i < 400 && gateway_.ChatRequests().empty(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_FALSE(gateway_.ChatRequests().empty());
    ::kill(server_->pid(), sig);
    std::string out = ReadAllOf(**stream, 30s);
    auto kinds = Kinds(DataLines(out));
    ASSERT_GE(kinds.size(), 2u) << out;
    // The error event comes just before the end frame, so the client sees why the stream stopped.
    EXPECT_EQ(kinds[kinds.size() - 2], "error") << out;
    EXPECT_EQ(kinds.back(), "[DONE]") << out;
    // Exiting on a signal gives a nonzero code, unlike /shutdown.
    EXPECT_NE(WaitServer(30s).code, 0);
    // Resetting lets the next round start a new server and keeps TearDown from killing a process
    // that has already exited.
    server_.reset();
  }
}

TEST_F(ServeE2E, ShutdownCancelsRunsStillGoingAfterTheGracePeriod) {
  WriteAuth();
  StartServer();
  // A gateway answer that goes on far longer than the grace period.
  std::vector<std::string> pieces;
  // 3000 pieces 100 ms apart take about 300 seconds, far past any grace period the test waits
  // through.
  for (int i = 0; i < 3000; ++i) pieces.push_back("조각 " + std::to_string(i) + "번째 문장입니다.\n");
  gateway_.AddReply(Slow(pieces, 100));
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-sS", "-N", "-X", "POST", "--data-binary", R"({"prompt":"끝없는 일"})", URL("/run")};
  auto stream = platform::Process::Start(spec);
  ASSERT_TRUE(stream.ok());
  for (int i = 0; i < 400 && gateway_.ChatRequests().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(gateway_.ChatRequests().empty());
  EXPECT_EQ(Curl({"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", URL("/shutdown")}).out, "200");
  // Allows 120 seconds for the cancelled stream to reach its end frame.
  std::string out = ReadAllOf(**stream, 120s);
  auto kinds = Kinds(DataLines(out));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "[DONE]") << out;
  // The stream carries the server's shutdown message, not the full answer.
  EXPECT_NE(out.find("서버가 종료되어"), std::string::npos) << out;
  // Cancelling after the grace period is still a normal exit with code 0.
  EXPECT_EQ(WaitServer(60s).code, 0);
}

TEST_F(ServeE2E, EveryToolOfARunWorksInItsWorkdir) {
  WriteAuth();
  WriteSettings({{"permissions", {{"allow", {"Bash", "Write"}}}}});
  StartServer();
  // The workdir differs from the server's own working directory, the project, so any tool using
  // the wrong directory leaves files there.
  const fs::path work = root_ / "elsewhere";
  fs::create_directories(work);
  std::ofstream(work / "input.txt") << "여기 있는 파일\n";
  // Four rounds: a Write, a Bash command, a Read, then a plain answer that ends the run.
  gateway_.AddReply(Slow({"```json\n{\"tool\": \"Write\", \"args\": {\"path\": \"out.txt\", \"content\": \"쓴 내용\\n\"}}\n```"}, 0));
  gateway_.AddReply(Slow({"```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"pwd > where.txt\"}}\n```"}, 0));
  gateway_.AddReply(Slow({"```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"input.txt\"}}\n```"}, 0));
  gateway_.AddReply(Slow({"끝"}, 0));
  auto res = PostRun({{"prompt", "일해"}, {"workdir", work.string()}});
  EXPECT_EQ(Kinds(DataLines(res.out)).back(), "[DONE]") << res.out;
  EXPECT_TRUE(fs::exists(work / "out.txt")) << res.out;
  EXPECT_FALSE(fs::exists(root_ / "project" / "out.txt"));
  std::ifstream where(work / "where.txt");
  std::string pwd;
  std::getline(where, pwd);
  // Compared with the canonical path so symlinks in the temp directory do not cause a mismatch.
  EXPECT_EQ(fs::path(pwd), fs::canonical(work));
  EXPECT_FALSE(fs::exists(root_ / "project" / "where.txt"));
  auto chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 4u);
  // The fourth request carries the file content the Read tool found in the workdir.
  EXPECT_NE(chats[3].body.find("여기 있는 파일"), std::string::npos);
}

}  // namespace
}  // namespace tavrune

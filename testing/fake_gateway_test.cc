/*
 * Tests the scripted gateway in-process through raw loopback HTTP/1.1 requests, and tests its
 * standalone binary through fork, exec and pipes. RawRequest sends one request with Connection:
 * close and reads until the server closes. It decodes a chunked body by hand, so a test can tell a
 * stream that ended with its terminating chunk from one that was cut off. ParseScriptTest checks
 * script parsing without a server, and FakeGatewayTest gives each test a gateway on a free port.
 * FakeGatewayBinaryTest runs the executable found through TVR_BUILD_DIR and is skipped when it is
 * absent.
 */
#include "testing/fake_gateway.h"

// The harness speaks raw POSIX sockets and forks the binary. The Windows build has no use
// for the fake gateway: tvr.exe is driven against the Linux one over loopback.
#ifndef _WIN32

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/strings.h"

namespace tavrune::testing {
namespace {

using core::Json;
using ::testing::HasSubstr;

// What a raw HTTP/1.1 exchange produced, with a chunked body decoded by hand so the
// tests see exactly how the connection ended.
struct RawReply {
  std::string raw;  // every byte received
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  bool complete = false;  // terminating chunk or full Content-Length seen
};

// Any early failure (socket, connect, short send, no blank line after the head) returns a RawReply
// with status 0, which tests read as "no answer". Since the request asks for Connection: close,
// the end of data marks the end of the reply. Reading stops when recv returns 0 or the receive
// timeout makes it return a negative value.
RawReply RawRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& extra_headers = "") {
  RawReply out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{30, 0};  // a broken server fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  // Each header in extra_headers must end in CRLF, because they are pasted in just before the
  // blank line that ends the head.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  // An empty body sends no Content-Type or Content-Length, so GET requests go out without body
  // headers.
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // MSG_NOSIGNAL keeps a server that already closed from raising SIGPIPE in the test process. A
  // partial send is treated like a failure.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);

  auto head_end = out.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  auto lines = core::Split(out.raw.substr(0, head_end), "\r\n");
  if (lines.empty() || lines[0].size() < 12) return out;
  // The status code sits at offsets 9 to 11 of the status line, which therefore needs at least 12
  // characters. For example, "HTTP/1.1 302 Found" yields 302.
  out.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Header names are lower-cased for lookup, and a repeated header keeps only its last value.
    out.headers[core::ToLower(lines[i].substr(0, colon))] = std::string(core::TrimSpace(lines[i].substr(colon + 1)));
  }
  std::string rest = out.raw.substr(head_end + 4);
  out.chunked = core::ToLower(out.headers["transfer-encoding"]) == "chunked";
  if (!out.chunked) {
    out.body = rest;
    auto it = out.headers.find("content-length");
    // A plain body counts as complete only when Content-Length is present and equals the bytes
    // received. A body delimited only by the close stays incomplete.
    out.complete = it != out.headers.end() && rest.size() == std::stoul(it->second);
    return out;
  }
  // Each chunk is a hex size line, the data and a CRLF. For example, "5\r\nHello\r\n" appends
  // "Hello" and moves pos 5 + 2 bytes past the data. A zero-size chunk followed by the blank line
  // sets complete.
  std::size_t pos = 0;
  for (;;) {
    auto eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) {
      out.complete = rest.compare(pos, 2, "\r\n") == 0;
      break;
    }
    // A chunk cut short by a dropped connection contributes whatever bytes arrived, and complete
    // stays false.
    if (pos + size + 2 > rest.size()) {
      out.body += rest.substr(pos);
      break;
    }
    out.body += rest.substr(pos, size);
    pos += size + 2;
  }
  return out;
}

// Builds a chat-completions body with a system message that contains "deploy", an optional earlier
// user/assistant pair, then user_text as the last message. Match tests can thus put the same word
// where it must not count.
std::string ChatBody(const std::string& user_text, bool stream, const std::string& earlier_user = "") {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "system prompt mentions deploy"}});
  if (!earlier_user.empty()) {
    messages.push_back({{"role", "user"}, {"content", earlier_user}});
    messages.push_back({{"role", "assistant"}, {"content", "ok"}});
  }
  messages.push_back({{"role", "user"}, {"content", user_text}});
  return core::Dump(Json{{"model", "code"}, {"messages", messages}, {"stream", stream}});
}

// Parses a one-entry script and returns its reply. A parse error or an entry count other than one
// is a non-fatal failure, so the calling test goes on.
Reply Script(const char* json) {
  auto parsed = ParseScript(Json::parse(json));
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->size(), 1u);
  return parsed->empty() ? Reply{} : parsed->front();
}

class FakeGatewayTest : public ::testing::Test {
 protected:
  // Start() without a port binds a free one, so tests always reach the server through gw_.port().
  void SetUp() override { ASSERT_TRUE(gw_.Start().ok()); }

  // The assistant text of a non-streamed chat answer.
  std::string ChatText(const std::string& user_text, const std::string& earlier_user = "") {
    // Sends a non-streamed chat, expects 200 and takes choices[0].message.content. A body that is
    // not JSON comes back wrapped in a marker, so the mismatch shows in the test's assertion.
    auto r = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody(user_text, false, earlier_user));
    EXPECT_EQ(r.status, 200);
    auto j = core::ParseJson(r.body);
    if (!j) return "<not json: " + r.body + ">";
    return (*j)["choices"][0]["message"]["content"].get<std::string>();
  }

  FakeGateway gw_;
};

// A numeric retry_after comes back as its decimal string, and an event without data gets an empty
// object. A body given as JSON is stored compactly dumped. Fields left out keep the struct
// defaults: status 200, drop_after -1 and no usage.
TEST(ParseScriptTest, ReadsEveryField) {
  auto parsed = ParseScript(Json::parse(R"([
    {"match": "fix", "chunks": ["a", "b"], "delay_ms": 5, "usage": {"prompt_tokens": 3},
     "events": [{"event": "warming", "data": {"state": "warming"}}, {"event": "ready"}],
     "model": "m", "drop_after": 1},
    {"status": 429, "body": "slow down", "retry_after": 120},
    {"status": 503, "body": {"error": "busy"}, "retry_after": "Wed, 21 Oct 2037 07:28:00 GMT"}
  ])"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 3u);
  const Reply& a = (*parsed)[0];
  EXPECT_EQ(a.match, "fix");
  EXPECT_THAT(a.chunks, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(a.delay_ms, 5);
  EXPECT_EQ(a.usage, Json({{"prompt_tokens", 3}}));
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[0].event, "warming");
  EXPECT_EQ(a.events[0].data, Json({{"state", "warming"}}));
  EXPECT_EQ(a.events[1].data, Json::object());
  EXPECT_EQ(a.model, "m");
  EXPECT_EQ(a.drop_after, 1);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ((*parsed)[1].status, 429);
  EXPECT_EQ((*parsed)[1].retry_after, "120");
  EXPECT_EQ((*parsed)[1].drop_after, -1);
  EXPECT_FALSE((*parsed)[1].usage.has_value());
  EXPECT_EQ((*parsed)[2].body, R"({"error":"busy"})");
  EXPECT_EQ((*parsed)[2].retry_after, "Wed, 21 Oct 2037 07:28:00 GMT");
}

// Each case is one wrongly shaped script and a piece of text its error must contain. Every one
// must fail with kInvalidArgument. Entry indices count from 0, as "entry 1" for the second element
// shows.
TEST(ParseScriptTest, RejectsMalformedScripts) {
  struct Case {
    const char* script;
    const char* message_part;
  };
  const Case cases[] = {
      {R"({"chunks": ["a"]})", "JSON array"},
      {R"([{"chunks": ["a"]}, "text"])", "entry 1"},
      {R"([{"chunks": "a"}])", "\"chunks\""},
      {R"([{"chunks": ["a", 2]}])", "\"chunks\""},
      {R"([{}, {"delay_ms": "5"}])", "entry 1: \"delay_ms\""},
      {R"([{"delay_ms": -1}])", "\"delay_ms\""},
      {R"([{"delay_ms": 1.5}])", "\"delay_ms\""},
      {R"([{"usage": [1]}])", "\"usage\""},
      {R"([{"events": [{"data": {}}]}])", "\"events\""},
      {R"([{"events": {"event": "x"}}])", "\"events\""},
      {R"([{"status": "500"}])", "\"status\""},
      {R"([{"status": 99}])", "\"status\""},
      {R"([{"retry_after": true}])", "\"retry_after\""},
      {R"([{"drop_after": "1"}])", "\"drop_after\""},
      {R"([{"match": 1}])", "\"match\""},
      {R"([{"model": null}])", "\"model\""},
      {R"([{}, {}, {"chunk": ["typo"]}])", "entry 2: unknown key \"chunk\""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseScript(Json::parse(c.script));
    ASSERT_FALSE(parsed.ok()) << c.script;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message_part)) << c.script;
    EXPECT_EQ(parsed.error().kind(), core::ErrorKind::kInvalidArgument) << c.script;
  }
}

// A per-process directory keeps parallel runs apart. The cases check that a missing file's message
// names the path, and that unparsable text is told apart from a typed error inside a valid array.
TEST(ParseScriptTest, LoadScriptFileReportsMissingAndInvalidFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("fakegw-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto missing = LoadScriptFile((dir / "absent.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("absent.json"));

  // The temporary ofstream is flushed and closed at the end of this statement, before
  // LoadScriptFile reads the file.
  std::ofstream(dir / "bad.json") << "[{\"chunks\": [";
  auto bad = LoadScriptFile((dir / "bad.json").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("not valid JSON"));

  std::ofstream(dir / "typed.json") << R"([{"chunks": ["ok"]}, {"delay_ms": "x"}])";
  auto typed = LoadScriptFile((dir / "typed.json").string());
  ASSERT_FALSE(typed.ok());
  EXPECT_THAT(typed.error().message(), HasSubstr("entry 1"));

  std::ofstream(dir / "good.json") << R"([{"chunks": ["ok"]}])";
  auto good = LoadScriptFile((dir / "good.json").string());
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_THAT(good->at(0).chunks, ::testing::ElementsAre("ok"));
  std::filesystem::remove_all(dir);
}

TEST_F(FakeGatewayTest, TakesRepliesInOrderWithMatchesOnTheLastUserMessageFirst) {
  // Traced: the first request's last user message "hello" matches no match text, so the first
  // unconditional reply, "first", is taken. "now deploy it" matches "deploy", which is taken ahead
  // of "second". The third request gets "second". Then only "never" remains, so the fourth gets
  // the fallback text while that reply stays in the count.
  gw_.SetScript({Script(R"([{"chunks": ["first"]}])"), Script(R"([{"chunks": ["second"]}])"),
                 Script(R"([{"match": "deploy", "chunks": ["matched"]}])"),
                 Script(R"([{"match": "never", "chunks": ["unused"]}])")});
  // "deploy" in the system prompt and in an earlier user message does not count.
  EXPECT_EQ(ChatText("hello", "please deploy"), "first");
  EXPECT_EQ(ChatText("now deploy it"), "matched");
  EXPECT_EQ(ChatText("anything"), "second");
  EXPECT_EQ(gw_.RemainingReplies(), 1u);
  // Only a reply whose match never occurs is left: the script counts as run out.
  EXPECT_EQ(ChatText("anything"), kNoScriptedReplyText);
  EXPECT_EQ(gw_.RemainingReplies(), 1u);
  // AddReply appends behind the unmatched "never" reply. The new unconditional reply is the one
  // taken, since "never" still does not match.
  gw_.AddReply(Script(R"([{"chunks": ["added"]}])"));
  EXPECT_EQ(ChatText("x"), "added");
}

// Pins the exact bytes. Scripted events come first in order; string data is sent as is and object
// data compactly dumped. Then comes one data frame per chunk carrying the reply's model, a usage
// frame with an empty choices list and keys in sorted order, and finally [DONE].
TEST_F(FakeGatewayTest, StreamsEventsChunksUsageAndDoneInExactBytes) {
  gw_.AddReply(Script(R"([{"model": "claude-sonnet-4-6", "chunks": ["Hel", "lo \"you\""],
      "events": [{"event": "warming", "data": {"role": "main"}}, {"event": "ready", "data": "raw text"}],
      "usage": {"prompt_tokens": 3, "completion_tokens": 2}}])"));
  auto r = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", true));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.headers["content-type"], HasSubstr("text/event-stream"));
  // The stream uses chunked transfer encoding and must end with the terminating chunk.
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body,
            "event: warming\ndata: {\"role\":\"main\"}\n\n"
            "event: ready\ndata: raw text\n\n"
            "data: {\"model\":\"claude-sonnet-4-6\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"
            "data: {\"model\":\"claude-sonnet-4-6\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
            "\"lo \\\"you\\\"\"}}]}\n\n"
            "data: {\"model\":\"claude-sonnet-4-6\",\"choices\":[],\"usage\":"
            "{\"completion_tokens\":2,\"prompt_tokens\":3}}\n\n"
            "data: [DONE]\n\n");

  // Run out: the fallback text streams under the default model, without usage.
  auto empty = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", true));
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(empty.body, std::string("data: {\"model\":\"fake-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"") +
                            kNoScriptedReplyText + "\"}}]}\n\ndata: [DONE]\n\n");
}

// data_lines counts "data: " occurrences. With drop_after 1 of three pieces, one piece goes out.
// With drop_after 0, only the warming event's data line goes out, hence 1. With drop_after 5, both
// pieces go out. Each case closes without usage or [DONE].
TEST_F(FakeGatewayTest, DropAfterCutsTheConnectionWithoutDone) {
  struct Case {
    const char* script;
    int data_lines;
  };
  const Case cases[] = {
      {R"([{"chunks": ["a", "b", "c"], "drop_after": 1, "usage": {"prompt_tokens": 1}}])", 1},
      {R"([{"chunks": ["a", "b"], "drop_after": 0, "events": [{"event": "warming", "data": {}}]}])", 1},
      {R"([{"chunks": ["a", "b"], "drop_after": 5}])", 2},
  };
  for (const auto& c : cases) {
    gw_.AddReply(Script(c.script));
    auto r = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", true));
    EXPECT_EQ(r.status, 200) << c.script;
    EXPECT_TRUE(r.chunked) << c.script;
    EXPECT_FALSE(r.complete) << c.script;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("[DONE]"))) << c.script;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("usage"))) << c.script;
    // Splitting on "data: " gives one more part than there are occurrences, hence the -1.
    EXPECT_EQ(static_cast<int>(core::Split(r.body, "data: ").size()) - 1, c.data_lines) << c.script;
  }
  // Without streaming the client gets no answer at all, not even a status line.
  gw_.AddReply(Script(R"([{"chunks": ["a"], "drop_after": 0}])"));
  auto plain = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", false));
  // raw is empty: not a single byte, not even a status line, reached the client.
  EXPECT_EQ(plain.raw, "");
  // The gateway keeps serving afterwards.
  EXPECT_EQ(ChatText("again"), kNoScriptedReplyText);
}

// An error reply skips chunks and streaming. The 429 is sent as a plain body although the request
// asked for a stream, and the numeric retry_after arrives as the Retry-After header. The 503's
// JSON body goes out as application/json with no Retry-After, since none was scripted.
TEST_F(FakeGatewayTest, ErrorStatusCarriesBodyAndRetryAfter) {
  gw_.SetScript({Script(R"([{"status": 429, "body": "rate limited", "retry_after": 120, "chunks": ["no"]}])"),
                 Script(R"([{"status": 503, "body": {"error": "busy"}}])")});
  auto limited = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", true));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["retry-after"], "120");
  EXPECT_EQ(limited.body, "rate limited");
  EXPECT_THAT(limited.headers["content-type"], ::testing::Not(HasSubstr("event-stream")));

  auto busy = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", false));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.count("retry-after"), 0u);
  EXPECT_EQ(busy.body, R"({"error":"busy"})");
  EXPECT_EQ(busy.headers["content-type"], "application/json");
}

// A non-streamed answer concatenates the chunks, multibyte text included, into one assistant
// message. It adds usage only when scripted and uses "fake-model" when no model is given.
TEST_F(FakeGatewayTest, NonStreamedReplyJoinsChunksWithUsage) {
  gw_.SetScript({Script(R"([{"chunks": ["안녕", "하세요"], "model": "m1", "delay_ms": 10,
                             "usage": {"input_tokens": 7}}])"),
                 Script(R"([{"chunks": ["plain"]}])")});
  auto r = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body,
            R"({"model":"m1","choices":[{"message":{"role":"assistant","content":"안녕하세요"}}],)"
            R"("usage":{"input_tokens":7}})");
  auto bare = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", false));
  EXPECT_EQ(bare.body, R"({"model":"fake-model","choices":[{"message":{"role":"assistant","content":"plain"}}]})");
  // A body that is not a JSON object is refused and takes no reply.
  gw_.AddReply(Script(R"([{"chunks": ["kept"]}])"));
  // The raw body "not json" still goes out with a JSON content type. The 400 leaves the queued
  // reply untouched, which RemainingReplies confirms.
  EXPECT_EQ(RawRequest(gw_.port(), "POST", "/v1/chat/completions", "not json").status, 400);
  EXPECT_EQ(gw_.RemainingReplies(), 1u);
}

// With a key, the model list and pool status answer 401 both without a header and with a wrong
// key, and 200 with the right one. /server/info answers without any key. A refused chat must not
// consume the scripted reply.
TEST(FakeGatewayKeyTest, AuthenticatedRoutesWantTheBearerKey) {
  FakeGateway gw("sk-right");
  ASSERT_TRUE(gw.Start().ok());
  gw.AddReply(Script(R"([{"chunks": ["secret answer"]}])"));
  const std::string good = "Authorization: Bearer sk-right\r\n";
  const std::string bad = "Authorization: Bearer sk-wrong\r\n";
  for (const char* path : {"/v1/models", "/api/v1/llm/status"}) {
    EXPECT_EQ(RawRequest(gw.port(), "GET", path, "").status, 401) << path;
    auto wrong = RawRequest(gw.port(), "GET", path, "", bad);
    EXPECT_EQ(wrong.status, 401) << path;
    EXPECT_EQ(wrong.body, R"({"error":"unauthorized"})") << path;
    EXPECT_EQ(RawRequest(gw.port(), "GET", path, "", good).status, 200) << path;
  }
  // The model list is fixed: three ids in this order.
  EXPECT_EQ(RawRequest(gw.port(), "GET", "/v1/models", "", good).body,
            R"({"object":"list","data":[{"id":"auto"},{"id":"general"},{"id":"code"}]})");
  // The reachability check needs no key.
  auto info = RawRequest(gw.port(), "GET", "/server/info", "");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"name":"fake-gateway","version":"1"})");
  // A chat with the wrong key is refused and leaves the script alone.
  EXPECT_EQ(RawRequest(gw.port(), "POST", "/v1/chat/completions", ChatBody("hi", false), bad).status, 401);
  EXPECT_EQ(gw.RemainingReplies(), 1u);
  auto ok = RawRequest(gw.port(), "POST", "/v1/chat/completions", ChatBody("hi", false), good);
  EXPECT_THAT(ok.body, HasSubstr("secret answer"));
}

// Without a key, the authenticated routes serve anyone. Pool status starts at 200 with an empty
// instances list, then returns whatever status and body SetPoolStatus last set.
TEST_F(FakeGatewayTest, WithoutKeyAnyCallerIsServedAndPoolStatusIsScripted) {
  EXPECT_EQ(RawRequest(gw_.port(), "GET", "/v1/models", "").status, 200);
  auto pool = RawRequest(gw_.port(), "GET", "/api/v1/llm/status", "");
  EXPECT_EQ(pool.status, 200);
  EXPECT_EQ(pool.body, R"({"instances":[]})");
  gw_.SetPoolStatus(200, Json::parse(R"j({"instances":[{"name":"32B (L40S)","status":"warming"}]})j"));
  // Compared as parsed JSON, so key order and spacing in the served body do not matter.
  EXPECT_EQ(core::ParseJson(RawRequest(gw_.port(), "GET", "/api/v1/llm/status", "").body).value(),
            Json::parse(R"j({"instances":[{"name":"32B (L40S)","status":"warming"}]})j"));
  gw_.SetPoolStatus(503, Json{{"error", "down"}});
  EXPECT_EQ(RawRequest(gw_.port(), "GET", "/api/v1/llm/status", "").status, 503);
}

// Requests to unknown paths and methods are recorded too, and the path keeps its query string.
// Header names keep the client's spelling, so lookups use "Authorization". No server-added entry
// such as REMOTE_ADDR may appear.
TEST_F(FakeGatewayTest, RecordsEveryRequestWithHeadersAndBody) {
  const std::string body = ChatBody("record me", true);
  RawRequest(gw_.port(), "POST", "/v1/chat/completions", body,
             "Authorization: Bearer k1\r\nX-Stream-Usage-Delta: true\r\nAccept: text/event-stream\r\n");
  RawRequest(gw_.port(), "GET", "/server/info?probe=1", "");
  RawRequest(gw_.port(), "DELETE", "/no/such/path", "");

  auto all = gw_.Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/v1/chat/completions");
  EXPECT_EQ(all[0].body, body);
  EXPECT_EQ(all[0].headers["Authorization"], "Bearer k1");
  EXPECT_EQ(all[0].headers["X-Stream-Usage-Delta"], "true");
  EXPECT_EQ(all[0].headers.count("REMOTE_ADDR"), 0u);
  EXPECT_EQ(all[1].path, "/server/info?probe=1");
  EXPECT_EQ(all[2].method, "DELETE");
  EXPECT_EQ(all[2].path, "/no/such/path");

  auto chats = gw_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(core::ParseJson(chats[0].body).value()["messages"].back()["content"], "record me");

  auto listed = core::ParseJson(RawRequest(gw_.port(), "GET", "/_requests", "").body);
  ASSERT_TRUE(listed && listed->is_array());
  // At least three entries, since the GET to /_requests may itself be part of the list.
  ASSERT_GE(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["method"], "POST");
  EXPECT_EQ((*listed)[0]["headers"]["Authorization"], "Bearer k1");
  EXPECT_EQ((*listed)[0]["body"], body);
  EXPECT_EQ((*listed)[1]["path"], "/server/info?probe=1");

  // ClearRequests empties the record that both Requests and ChatRequests read.
  gw_.ClearRequests();
  EXPECT_TRUE(gw_.ChatRequests().empty());
}

// The redirect copies state still percent-encoded and appends the configured code. A missing port,
// a port of 0 or above 65535, text after the digits, and a missing state are all answered with
// 400.
TEST_F(FakeGatewayTest, SignInRedirectsToTheLocalCallbackAndExchangesTheCode) {
  auto login = RawRequest(gw_.port(), "GET", "/cli/login?port=5123&state=ab%26c%3Dd", "");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.headers["location"], "http://127.0.0.1:5123/callback?state=ab%26c%3Dd&code=fake-code");
  for (const char* bad : {"/cli/login?state=s", "/cli/login?port=0&state=s", "/cli/login?port=70000&state=s",
                          "/cli/login?port=80@evil.example&state=s", "/cli/login?port=5123"}) {
    EXPECT_EQ(RawRequest(gw_.port(), "GET", bad, "").status, 400) << bad;
  }

  auto token = RawRequest(gw_.port(), "POST", "/api/v1/auth/cli-token", R"({"code":"fake-code"})");
  EXPECT_EQ(token.status, 200);
  // With no key given to the constructor, the exchange hands out the default key and email.
  EXPECT_EQ(token.body, R"({"api_key":"fake-api-key","email":"tester@example.com"})");
  EXPECT_EQ(RawRequest(gw_.port(), "POST", "/api/v1/auth/cli-token", R"({"code":"other"})").status, 400);
  // A body without a code is refused just like a wrong code.
  EXPECT_EQ(RawRequest(gw_.port(), "POST", "/api/v1/auth/cli-token", R"({})").status, 400);

  // SetLogin replaces all three values at once. An empty email is returned empty rather than
  // replaced by the default.
  gw_.SetLogin("c-2", "sk-new", "");
  auto moved = RawRequest(gw_.port(), "GET", "/cli/login?port=6000&state=s", "");
  EXPECT_EQ(moved.headers["location"], "http://127.0.0.1:6000/callback?state=s&code=c-2");
  EXPECT_EQ(RawRequest(gw_.port(), "POST", "/api/v1/auth/cli-token", R"({"code":"c-2"})").body,
            R"({"api_key":"sk-new","email":""})");
}

// Start on a running gateway fails. A second gateway cannot bind the same port, and its error
// names that port. After Stop, the same object can Start again.
TEST_F(FakeGatewayTest, StartFailsOnATakenPortAndWhenAlreadyRunning) {
  EXPECT_FALSE(gw_.Start().ok());
  FakeGateway other;
  auto st = other.Start(gw_.port());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr(std::to_string(gw_.port())));
  // Stopped, the same object can serve again.
  gw_.Stop();
  ASSERT_TRUE(gw_.Start().ok());
  EXPECT_EQ(RawRequest(gw_.port(), "GET", "/server/info", "").status, 200);
}

// Both replies carry a minute's delay. The "plain" request matches the second reply, and "hi"
// takes the unconditional first one, so either arrival order gives each client its reply. The poll
// waits up to 30 s until both requests are recorded before Stop runs.
TEST_F(FakeGatewayTest, StopCutsOffASlowStreamAndADelayedAnswer) {
  gw_.SetScript({Script(R"([{"chunks": ["a", "b"], "delay_ms": 60000}])"),
                 Script(R"([{"match": "plain", "chunks": ["late"], "delay_ms": 60000}])")});
  RawReply streamed, plain;
  std::thread stream_client(
      [&] { streamed = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("hi", true)); });
  std::thread plain_client(
      [&] { plain = RawRequest(gw_.port(), "POST", "/v1/chat/completions", ChatBody("plain", false)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gw_.ChatRequests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(gw_.ChatRequests().size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both reach their delay

  auto start = std::chrono::steady_clock::now();
  // Only Stop itself is timed; the client threads are joined afterwards.
  gw_.Stop();
  auto took = std::chrono::steady_clock::now() - start;
  stream_client.join();
  plain_client.join();
  // Far below the scripted minute; generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The stream was cut before its first piece. The plain request never got a status line, so its
  // status stays 0.
  EXPECT_FALSE(streamed.complete);
  EXPECT_THAT(streamed.body, ::testing::Not(HasSubstr("data:")));
  EXPECT_EQ(plain.status, 0);
  gw_.Stop();  // a second Stop is harmless
}

// The binary: prints its URL first, serves the script, exits 0 on SIGTERM and 2 on bad input.
class FakeGatewayBinaryTest : public ::testing::Test {
 protected:
  // Skips instead of failing when the build directory is not set or the binary there is not
  // executable. Each run gets a temporary directory keyed by pid.
  void SetUp() override {
    const char* build = std::getenv("TVR_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "TVR_BUILD_DIR not set";
    binary_ = std::string(build) + "/tvr-fake-gateway";
    if (access(binary_.c_str(), X_OK) != 0) GTEST_SKIP() << binary_ << " not built";
    dir_ = std::filesystem::temp_directory_path() / ("fakegw-bin-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the binary with stdout and stderr on pipes.
  pid_t Spawn(const std::vector<std::string>& args, int* out_fd, int* err_fd) {
    // In the child, the write ends become stdout and stderr and every original pipe descriptor is
    // closed. A failed execv ends the child with 127. The parent closes its write ends, so its
    // reads see end of file once the child exits. A failed pipe or fork returns -1.
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary_.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
  }

  // Reads one byte at a time so nothing past the newline is taken from the pipe. At end of file it
  // returns what it has.
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Returns only at end of file, that is, once every writer of the pipe has closed it, normally
  // when the child exits.
  static std::string ReadAll(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

  // The exit status, or -1 when the process did not end within the bound (it is then killed).
  static int WaitExit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string binary_;
  std::filesystem::path dir_;
};

// The binary gets its script and key from arguments, and the port is read from after the last
// colon of its first stdout line. SIGTERM must lead to a normal exit with 0.
TEST_F(FakeGatewayBinaryTest, PrintsItsUrlServesTheScriptAndStopsOnSigterm) {
  const auto script = (dir_ / "script.json").string();
  std::ofstream(script) << R"([{"chunks": ["from ", "file"]}])";
  int out = -1, err = -1;
  pid_t pid = Spawn({"--script", script, "--key", "sk-bin"}, &out, &err);
  ASSERT_GT(pid, 0);
  std::string line = ReadLine(out);
  EXPECT_THAT(line, ::testing::MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
  int port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  // Skips the requests when the line carried no port, leaving the regex expectation to report the
  // problem.
  if (port > 0) {
    auto r = RawRequest(port, "POST", "/v1/chat/completions", ChatBody("hi", false),
                        "Authorization: Bearer sk-bin\r\n");
    EXPECT_THAT(r.body, HasSubstr("\"content\":\"from file\""));
    // Refused without the bearer key, which shows that --key reached the gateway.
    EXPECT_EQ(RawRequest(port, "GET", "/v1/models", "").status, 401);
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  close(out);
  close(err);
}

// Every case must exit 2 and print a message prefixed with the program name on stderr. Nothing may
// appear on stdout, so the listening line never shows up.
TEST_F(FakeGatewayBinaryTest, BadArgumentsAndScriptsExitWithTwo) {
  const auto bad_script = (dir_ / "bad.json").string();
  std::ofstream(bad_script) << R"([{"status": "x"}])";
  const std::vector<std::vector<std::string>> cases = {
      {"--script", (dir_ / "missing.json").string()},
      {"--script", bad_script},
      {"--port", "notaport"},
      {"--port"},
      {"--bogus"},
  };
  for (const auto& args : cases) {
    int out = -1, err = -1;
    pid_t pid = Spawn(args, &out, &err);
    ASSERT_GT(pid, 0);
    // Reading stderr to its end before waiting means the child has closed it by the time WaitExit
    // polls.
    std::string stderr_text = ReadAll(err);
    EXPECT_EQ(WaitExit(pid), 2) << args[0];
    EXPECT_THAT(stderr_text, HasSubstr("tvr-fake-gateway:")) << args[0];
    EXPECT_EQ(ReadAll(out), "") << args[0];
    close(out);
    close(err);
  }
}

}  // namespace
}  // namespace tavrune::testing

#endif  // _WIN32

// The streamable HTTP transport against a loopback server: plain and event-stream
// replies, notifications, HTTP errors as JSON-RPC error replies, the cold-start retry,
// headers and the session id, DELETE on close, and a full client round trip.
#include "mcp/http_transport.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/strings.h"

namespace tavrune::mcp {
namespace {

using core::Json;
using ::testing::HasSubstr;

// One request as the server received it; headers is a multimap, so Count can reveal a header that
// was sent twice.
struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;
  int client_port = 0;
  // Returns the first value of the header, or "" when it is absent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::size_t Count(const std::string& name) const { return headers.count(name); }
};

// A loopback HTTP server on a free port that records every POST and DELETE to /mcp and hands each
// one to the test's handler together with its arrival number.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, int n)>;
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      // n is 1 for the first request, 2 for the second, and so on across POST and DELETE alike, so
      // a handler can answer by position, as the cold-start test does.
      int n;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so seen() includes requests whose
        // answers are still being built.
        seen_.push_back({req.method, req.body, req.headers, req.remote_port});
        n = static_cast<int>(seen_.size());
      }
      handler_(req, res, n);
    };
    srv_.set_keep_alive_max_count(1000);  // the library closes a connection after five requests by default
    srv_.Post("/mcp", h);
    srv_.Delete("/mcp", h);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, so the join does not block.
  ~LoopbackServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return core::Sprintf("http://127.0.0.1:%d/mcp", port_); }
  // Returns a copy taken under the lock, so callers can inspect it while the server thread keeps
  // appending.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A 300 ms cold-start delay keeps the retry test short; the 10 s request time-out still covers the
// slowest reply.
HTTPTransportOptions Fast() {
  HTTPTransportOptions o;
  o.request_timeout = std::chrono::seconds(10);
  o.cold_start_delay = std::chrono::milliseconds(300);
  return o;
}

// The next line the transport hands to the client, or "<end>" / "<error: ...>".
std::string NextLine(HTTPTransport& t, std::chrono::seconds wait = std::chrono::seconds(10)) {
  auto ctx = core::WithTimeout(core::Background(), wait);
  std::string line;
  char c;
  for (;;) {
    auto n = t.Read(ctx.ctx, &c, 1);
    if (!n) return "<error: " + n.error().message() + ">";
    // Zero bytes means the out pipe has ended; a partial line read before that is returned as it
    // is.
    if (*n == 0) return line.empty() ? "<end>" : line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The "\n" is what makes the dispatcher treat the bytes as one message.
void Send(HTTPTransport& t, const Json& msg) { ASSERT_TRUE(t.Write(core::Background(), core::Dump(msg) + "\n").ok()); }

Json Request(int id, const std::string& method) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}; }

TEST(HTTPTransportTest, RepliesOfEveryKindBecomeLinesInOrder) {
  // Notifications get a bare 202; "plain" gets a body ending in CRLF; "events" gets comments,
  // "event:" and "id:" fields, CRLF lines, one event split over two data lines, and a last event
  // with no blank line after it; anything else gets 404.
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res, int) {
    auto msg = Json::parse(req.body);
    const std::string method = msg.value("method", "");
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    if (method == "plain") {
      res.set_content(core::Dump(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", "plain"}}) + "\r\n",
                      "application/json; charset=utf-8");
    } else if (method == "events") {
      // The id is spliced into the second data line, so the event only makes sense once both lines
      // are joined and re-encoded.
      std::string id = core::Dump(msg["id"]);
      res.set_content(": keep-alive\n\n"
                      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                      ": between\n"
                      "id: 7\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":" + id + ",\"result\":\"sse\"}\r\n\r\n"
                      "data: {\"tail\":true}",
                      "text/event-stream");
    } else {
      res.status = 404;
      res.set_content("  not here \n", "text/plain");
    }
  });
  HTTPTransport t("srv", server.url(), {}, false, Fast());
  Send(t, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send(t, Request(1, "plain"));
  Send(t, Request(2, "events"));
  Send(t, Request(3, "missing"));
  // The notification's 202 produced no line, so the plain reply comes first, with its CRLF
  // removed.
  EXPECT_EQ(NextLine(t), R"({"id":1,"jsonrpc":"2.0","result":"plain"})");
  EXPECT_EQ(NextLine(t), R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  // Data split over two lines is still one message, one line.
  EXPECT_EQ(NextLine(t), R"({"id":2,"jsonrpc":"2.0","result":"sse"})");
  // The unterminated last event still arrives, flushed when the body ends.
  EXPECT_EQ(NextLine(t), R"({"tail":true})");
  // Compared as parsed JSON so key order does not matter; the body's surrounding spaces and
  // newline are trimmed out of the message.
  EXPECT_EQ(Json::parse(NextLine(t)),
            (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32000}, {"message", "HTTP 404: not here"}}}}));
  // Four POSTs: the notification and all three requests.
  ASSERT_EQ(server.seen().size(), 4u);
  EXPECT_TRUE(t.Close().ok());
  // Once Close has closed the out pipe, reads fail with the pipe's closed error.
  EXPECT_EQ(NextLine(t), "<error: io: read/write on closed pipe>");
  EXPECT_EQ(server.seen().size(), 4u);  // no session id: no DELETE
}

TEST(HTTPTransportTest, HeadersAndTheSessionID) {
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res, int) {
    auto msg = Json::parse(req.body.empty() ? "{}" : req.body);
    if (req.method == "DELETE") {
      res.status = 200;
      return;
    }
    if (msg.value("method", "") == "initialize") res.set_header("Mcp-Session-Id", "sess-1");
    res.set_content(core::Dump(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", Json::object()}}),
                    "application/json");
  });
  // The configured set holds an Accept that overrides the default, a name with a space and a value
  // carrying CRLF; the last two must never reach the server.
  HTTPTransport t("srv", server.url(),
                  {{"Accept", "application/json"}, {"X-API-Key", "k1"}, {"Bad Header", "x"}, {"X-Split", "a\r\nB: c"}},
                  false, Fast());
  Send(t, Request(1, "tools/list"));
  // Waiting for each reply keeps the server's log in send order, which the index checks below rely
  // on.
  NextLine(t);
  Send(t, Request(2, "initialize"));
  NextLine(t);
  Send(t, Request(3, "tools/list"));
  NextLine(t);
  // Request 2 was initialize, so request 3 is the first to carry its session id.
  EXPECT_EQ(t.SessionID(), "sess-1");
  EXPECT_TRUE(t.ResetSession());
  EXPECT_EQ(t.SessionID(), std::nullopt);
  Send(t, Request(4, "tools/list"));
  NextLine(t);
  // Initialize after the reset records "sess-1" again, so the DELETE sent on Close carries an id.
  Send(t, Request(5, "initialize"));
  NextLine(t);
  ASSERT_TRUE(t.Close().ok());
  // The second Close sends nothing; the count of six requests below confirms only one DELETE.
  ASSERT_TRUE(t.Close().ok());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].Header("Accept"), "application/json");  // the configured header wins
    EXPECT_EQ(seen[i].Count("Accept"), 1u);
    EXPECT_EQ(seen[i].Header("X-API-Key"), "k1");
    // A "B" header would show up only if the CRLF inside X-Split's value had split the line.
    EXPECT_EQ(seen[i].Count("Bad Header") + seen[i].Count("X-Split") + seen[i].Count("B"), 0u);
  }
  EXPECT_EQ(seen[0].Count("Mcp-Session-Id"), 0u);
  // The initialize request itself goes out before any id is known.
  EXPECT_EQ(seen[1].Count("Mcp-Session-Id"), 0u);
  EXPECT_EQ(seen[2].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(seen[3].Count("Mcp-Session-Id"), 0u);  // forgotten by ResetSession
  EXPECT_EQ(seen[5].method, "DELETE");
  EXPECT_EQ(seen[5].Header("Mcp-Session-Id"), "sess-1");
  // The DELETE carries the configured headers as well as the session id.
  EXPECT_EQ(seen[5].Header("X-API-Key"), "k1");
}

TEST(HTTPTransportTest, OnlyTheFirstRequestGetsTheColdStartRetry) {
  // Requests 1 and 3 onward get 503. The first request's retry becomes request 2 and succeeds,
  // while the second request gets no retry and ends as an error reply, for three requests in all.
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res, int n) {
    auto msg = Json::parse(req.body);
    if (n == 1 || n >= 3) {
      res.status = 503;
      res.set_content("warming", "text/plain");
      return;
    }
    res.set_content(core::Dump(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", "up"}}), "application/json");
  });
  HTTPTransport t("srv", server.url(), {}, false, Fast());
  auto start = std::chrono::steady_clock::now();
  Send(t, Request(1, "initialize"));
  EXPECT_EQ(NextLine(t), R"({"id":1,"jsonrpc":"2.0","result":"up"})");
  // Taking at least 290 ms shows the retry waited out the 300 ms cold_start_delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  Send(t, Request(2, "tools/list"));
  EXPECT_EQ(Json::parse(NextLine(t))["error"]["message"], "HTTP 503: warming");
  EXPECT_EQ(server.seen().size(), 3u);
}

TEST(HTTPTransportTest, AnUnreachableServerAnswersEveryRequestWithAnError) {
  HTTPTransportOptions o = Fast();
  o.cold_start_delay = std::chrono::milliseconds(10);
  // Nothing listens on port 1 of the loopback address, so every POST fails before any head arrives
  // and goes down the failure path.
  HTTPTransport t("srv", "http://127.0.0.1:1/mcp", {}, false, o);
  Send(t, Request(1, "initialize"));
  auto reply = Json::parse(NextLine(t));
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["error"]["code"], -32000);
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("Post \"http://127.0.0.1:1/mcp\": "));
  // The notification's failure yields no line, so the next line read belongs to request 2.
  Send(t, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send(t, Request(2, "tools/list"));
  EXPECT_EQ(Json::parse(NextLine(t))["id"], 2);  // the notification's failure wrote nothing
}

TEST(HTTPTransportTest, ABrokenEventStreamEndsTheTransport) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& res, int) {
    // A single 5000-byte data line exceeds the 1024-byte limit set below, which makes the relay
    // fail.
    res.set_content("data: " + std::string(5000, 'x') + "\n\n", "text/event-stream");
  });
  HTTPTransportOptions o = Fast();
  o.max_event_line_bytes = 1024;
  HTTPTransport t("srv", server.url(), {}, false, o);
  Send(t, Request(1, "tools/list"));
  // The relay error ends the transport, and the client's read reports that error's text.
  EXPECT_EQ(NextLine(t), "<error: read event stream: line longer than 1024 bytes>");
}

TEST(HTTPTransportTest, ClientRoundTripWithSessionRecovery) {
  // Sessions die after one call; an unknown session id is answered 404 with -32001.
  std::mutex mu;
  int sessions = 0;
  std::string live;
  // Each initialize starts session "s<n>", and a tools/call ends it, so the next call meets the
  // 404 branch.
  LoopbackServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    // A DELETE is answered with the library's default response.
    if (req.method == "DELETE") return;
    auto msg = Json::parse(req.body);
    std::lock_guard lock(mu);
    const std::string method = msg.value("method", "");
    if (method == "initialize") {
      live = "s" + std::to_string(++sessions);
      res.set_header("Mcp-Session-Id", live);
    } else if (req.get_header_value("Mcp-Session-Id") != live) {
      res.status = 404;
      res.set_content(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
                      "application/json");
      return;
    }
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    Json result = Json::object();
    if (method == "tools/call") {
      result = {{"content", Json::array({{{"type", "text"}, {"text", "called in " + live}}})}};
      live.clear();  // the session expires after this call
    }
    res.set_content(core::Dump(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}), "application/json");
  });
  auto client = NewStreamableHTTPClient("srv", server.url(), {}, false, {}, Fast());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Initialize(core::Background()).ok());
  auto first = (*client)->CallTool(core::Background(), "t", Json::object());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "called in s1");
  auto second = (*client)->CallTool(core::Background(), "t", Json::object());
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The second call succeeds only inside a new session, s2, so the client has to have started a
  // fresh one after the 404.
  EXPECT_EQ(*second, "called in s2");
  EXPECT_TRUE((*client)->Close().ok());

  // The factory rejects an empty URL before any transport is built.
  auto empty = NewStreamableHTTPClient("srv", "", {}, false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "mcp server \"srv\": empty URL");
}

TEST(HTTPTransportTest, PrettyPrintedRepliesAreOneMessageEach) {
  // A server that answers plain JSON laid out over many lines: every reply reaches the
  // client as one message, so the session starts at once; a body that spans lines and is
  // not JSON becomes an error reply for its request.
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res, int) {
    auto msg = Json::parse(req.body);
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    const std::string method = msg.value("method", "");
    Json result = Json::object();
    if (method == "initialize") {
      // Unknown methods fall through to a body that spans lines and is not JSON.
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "pretty"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      // The "\n" inside the description is escaped within the JSON string, so only the indented
      // layout spans lines.
      result = {{"tools", Json::array({{{"name", "hello"},
                                        {"description", "says\nhello"},
                                        {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      result = {{"content", Json::array({{{"type", "text"}, {"text", "line one\nline two"}}})}};
    } else {
      // After trimming, "not\njson" still spans lines and does not parse, so request 9 gets "reply
      // is not a JSON message".
      res.set_content("not\njson\n", "application/json");
      return;
    }
    // dump(2) indents the reply over many lines, and the CRLF after it is trimmed before
    // re-encoding.
    res.set_content(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump(2) + "\r\n",
                    "application/json");
  });
  auto client = NewStreamableHTTPClient("srv", server.url(), {}, false, {}, Fast());
  ASSERT_TRUE(client.ok());
  auto ctx = core::WithTimeout(core::Background(), std::chrono::seconds(10));
  auto init = (*client)->Initialize(ctx.ctx);
  ASSERT_TRUE(init.ok()) << init.error().message();
  auto tools = (*client)->ListTools(ctx.ctx);
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  auto called = (*client)->CallTool(ctx.ctx, "hello", Json::object());
  ASSERT_TRUE(called.ok()) << called.error().message();
  // A newline inside a string value survives re-encoding unchanged.
  EXPECT_EQ(*called, "line one\nline two");
  EXPECT_TRUE((*client)->Close().ok());

  // A bare transport is used here so the unknown method "broken" can be sent directly.
  HTTPTransport t("srv", server.url(), {}, false, Fast());
  Send(t, Request(9, "broken"));
  EXPECT_EQ(Json::parse(NextLine(t))["error"]["message"], "HTTP 200: reply is not a JSON message");
}

TEST(HTTPTransportTest, OneConnectionCarriesTheWholeSession) {
  // Notifications get a 202 and requests a one-line reply, so each round gives exactly one line to
  // read.
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res, int) {
    auto msg = Json::parse(req.body);
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    res.set_content(core::Dump(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", "ok"}}), "application/json");
  });
  HTTPTransport t("srv", server.url(), {}, false, Fast());
  for (int i = 1; i <= 10; ++i) {
    Send(t, Request(i, "ping"));
    Send(t, Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}});
    // Each notification's POST is still in the queue behind the next request, so replies stay in
    // step with ids 1 to 10.
    EXPECT_EQ(Json::parse(NextLine(t))["id"], i);
  }
  ASSERT_TRUE(t.Close().ok());
  auto seen = server.seen();
  // At least 19 requests from ten request and notification pairs must have reached the server by
  // the time Close returns.
  ASSERT_GE(seen.size(), 19u);
  // Every request came from the same client port, which means one kept connection carried the
  // whole session.
  for (const auto& s : seen) EXPECT_EQ(s.client_port, seen[0].client_port);
}

}  // namespace
}  // namespace tavrune::mcp

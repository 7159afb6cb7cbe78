/*
 * Tests the gateway's HTTP client against a RawServer that returns queued canned replies in the
 * order they were added, and records request paths and client ports. The tests cover connection
 * reuse, streaming bodies read through callbacks that stop early or fail, one client shared across
 * threads, redirects, the header timeout, cancellation and refused connections. The error tests
 * also check how the retry rules in retry.h classify the client's error messages. Each test queues
 * its replies in the same order it sends its requests.
 */
#include "llm/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/retry.h"
#include "llm/test_server.h"

namespace tavrune::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only the URL is set. The method keeps its default, which these tests' error messages render as
// Get, and the HttpRequest constructor has already turned on redirect following.
HttpRequest Get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return req;
}

// The server records one client port per request it receives. Equal ports for two requests sent
// one after the other mean the second request reused the first connection.
TEST(HttpClientTest, ReusesTheConnection) {
  RawServer server;
  server.Add({200, "text/plain", "one", 0});
  server.Add({201, "text/plain", "two", 0});
  HttpClient http;
  auto first = http.Do(core::Background(), Get(server.url() + "/a"));
  auto second = http.Do(core::Background(), Get(server.url() + "/b"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->head.status, 200);
  EXPECT_EQ(first->body, "one");
  EXPECT_EQ(second->head.status, 201);
  // The mixed-case name checks that header lookup ignores case.
  EXPECT_EQ(second->head.Header("content-TYPE"), "text/plain");
  auto ports = server.client_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

TEST(HttpClientTest, StoppingAtTheEndOfTheBodyKeepsTheConnection) {
  // A stream's reader stops at its last event; the response ends there, so the next round's
  // request goes over the same connection.
  RawServer server;
  server.Add({200, "text/event-stream", "data: {}\n\ndata: [DONE]\n\n", 0});
  server.Add({200, "text/plain", "next", 0});
  HttpClient http;
  std::string seen;
  // The head callback is null here. The body callback returns true to keep reading and false to
  // stop, and stopping is not an error.
  auto st = http.Send(core::Background(), Get(server.url() + "/stream"), nullptr,
                      [&](std::string_view data) -> core::Result<bool> {
                        seen.append(data);
                        // Stops reading once the accumulated text holds "[DONE]", which is the end
                        // of this body.
                        return seen.find("[DONE]") == std::string::npos;
                      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto next = http.Do(core::Background(), Get(server.url() + "/next"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->body, "next");
  auto ports = server.client_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

TEST(HttpClientTest, ConcurrentRequestsOnOneClient) {
  // The pool-status poll shares the client with a running stream.
  RawServer server;
  // The slow reply is queued first. The 50 ms pause below lets the slow request claim that reply
  // before the quick requests are sent.
  server.Add({200, "text/plain", "slow", 300});
  for (int i = 0; i < 4; ++i) server.Add({200, "text/plain", "quick", 0});
  HttpClient http;
  std::thread slow([&] {
    auto reply = http.Do(core::Background(), Get(server.url() + "/slow"));
    EXPECT_TRUE(reply.ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The four quick requests must all finish on the same client while the slow one is still in
  // flight.
  for (int i = 0; i < 4; ++i) {
    auto reply = http.Do(core::Background(), Get(server.url() + "/quick"));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->head.status, 200);
  }
  slow.join();
  // Five recorded paths show that every request reached the server.
  EXPECT_EQ(server.paths().size(), 5u);
}

TEST(HttpClientTest, FollowsRedirectsToTheFinalResponse) {
  RawServer server;
  // The 302 points to /there, so the client must make a second request and deliver only the final
  // response.
  server.Add({302, "text/plain", "moved", 0, {{"Location", "/there"}}});
  server.Add({200, "text/plain", "arrived", 0, {{"X-Final", "yes"}}});
  HttpClient http;
  int heads = 0;
  HttpResponse head;
  std::string body;
  auto st = http.Send(
      core::Background(), Get(server.url() + "/here"),
      [&](const HttpResponse& h) {
        ++heads;
        head = h;
        return core::Ok();
      },
      [&](std::string_view data) -> core::Result<bool> {
        body.append(data);
        return true;
      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The head callback runs once, with the 200 and not with the 302. The empty Location header
  // confirms that.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("X-Final"), "yes");
  EXPECT_EQ(head.Header("Location"), "");
  EXPECT_EQ(body, "arrived");
  EXPECT_THAT(server.paths(), ::testing::ElementsAre("/here", "/there"));
}

TEST(HttpClientTest, HeaderTimeout) {
  RawServer server;
  server.Add({200, "text/plain", "late", 20000});
  HttpClient http;
  HttpRequest req = Get(server.url() + "/slow");
  // The header timeout is set far shorter than the delay of the slow reply, so it fires first.
  req.header_timeout = std::chrono::milliseconds(200);
  auto reply = http.Do(core::Background(), req);
  ASSERT_FALSE(reply.ok());
  // The retry rules read this exact message as transient and class it as "timeout".
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url() + "/slow\": net/http: timeout awaiting response headers");
  EXPECT_TRUE(isTransientNetworkError(reply.error()));
  EXPECT_EQ(ClassifyError(reply.error()), "timeout");
}

TEST(HttpClientTest, CancelWakesAWaitingTransfer) {
  RawServer server;
  server.Add({200, "text/plain", "late", 20000});
  HttpClient http;
  auto cc = core::WithCancel(core::Background());
  // The cancel time is atomic because the canceller thread writes it and the main thread reads it
  // after join.
  std::atomic<std::int64_t> cancelled_at{0};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cc.cancel();
  });
  auto reply = http.Do(cc.ctx, Get(server.url() + "/slow"));
  auto returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().Is(core::ErrorKind::kCancelled));
  // Do must return within 500 ms of the cancel, long before the slow reply would arrive.
  EXPECT_LT(std::chrono::nanoseconds(returned_at - cancelled_at.load()), std::chrono::milliseconds(500));
}

TEST(HttpClientTest, RefusedConnectionIsNamedForTheRetryRules) {
  std::string url;
  {
    // The server is destroyed at the end of this scope, so its port is closed and connecting gives
    // connection refused.
    RawServer gone;
    url = gone.url();
  }
  HttpClient http;
  HttpRequest req;
  req.method = "POST";
  req.url = url + "/v1/chat/completions";
  req.body = "{}";
  auto reply = http.Do(core::Background(), req);
  ASSERT_FALSE(reply.ok());
  std::string host_port = url.substr(std::string("http://").size());
  EXPECT_EQ(reply.error().message(),
            "Post \"" + req.url + "\": dial tcp " + host_port + ": connect: connection refused");
  EXPECT_TRUE(isTransientNetworkError(reply.error()));
  EXPECT_EQ(ClassifyError(reply.error()), "network");

  // An ftp URL fails without a network attempt, and the retry rules do not count it as transient.
  auto bad = http.Do(core::Background(), Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("Get \"ftp://127.0.0.1/x\": "));
  EXPECT_FALSE(isTransientNetworkError(bad.error()));
}

TEST(HttpClientTest, BodyCallbackCanStopOrFail) {
  RawServer server;
  // With a 100000-byte body, stopping after the first chunk leaves the count between zero and the
  // full size.
  server.Add({200, "text/plain", std::string(100000, 'x'), 0});
  server.Add({200, "text/plain", "abc", 0});
  HttpClient http;
  std::size_t seen = 0;
  auto st = http.Send(
      core::Background(), Get(server.url() + "/big"), nullptr,
      [&](std::string_view data) -> core::Result<bool> {
        seen += data.size();
        return false;
      });
  EXPECT_TRUE(st.ok());
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 100000u);

  st = http.Send(
      core::Background(), Get(server.url() + "/fail"), nullptr,
      [&](std::string_view) -> core::Result<bool> { return core::Error("stop here"); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "stop here");
}

}  // namespace
}  // namespace tavrune::llm

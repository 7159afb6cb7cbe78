/*
 * Tests the web tools against a loopback httplib server. `WebServer` serves a search result page,
 * plain, redirecting, failing, oversized and deliberately slow pages. Under `mu_` it records the
 * last search query, request target and User-Agent, plus the client port of every answered
 * request, so tests can check what the tools sent and over how many connections. `At` points
 * `WebOptions` at that server; fetch tests pass the server's own URLs. Slow handlers block in
 * `WaitForEnd` until the destructor sets `ending_`, so tearing the server down never waits out
 * their 10 s.
 */
#include "tools/web.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/context.h"
#include "core/strings.h"
#include "platform/home.h"

namespace tavrune::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The search engine's result page, in the layout its HTML-only endpoint serves.
const char* kSearchPage = R"html(<!DOCTYPE html>
<html><head><title>search</title></head><body>
<div class="serp__results">
<div class="result results_links results_links_deep web-result ">
  <div class="links_main links_deep result__body">
    <h2 class="result__title">
      <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fdocs%3Fa%3D1%26b%3D2&amp;rut=abc123">Example
        <b>Docs</b></a>
    </h2>
    <div class="result__extras"><a class="result__url" href="//duckduckgo.com/l/?uddg=x">example.com/docs</a></div>
    <a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">The <b>official</b>
       documentation.</a>
  </div>
</div>
<div class="result results_links results_links_deep result--ad ">
  <div class="links_main links_deep result__body">
    <h2 class="result__title"><a rel="nofollow" class="result__a" href="https://duckduckgo.com/y.js?ad_provider=x">Sponsored</a></h2>
  </div>
</div>
<div class="result results_links results_links_deep web-result ">
  <div class="links_main links_deep result__body">
    <h2 class="result__title"><a rel="nofollow" class="result__a" href="https://second.example/page">Second &amp; more</a></h2>
    <a class="result__snippet" href="https://second.example/page">SNIPPET</a>
  </div>
</div>
<div class="result results--message ">No more layout here</div>
<div class="result results_links results_links_deep web-result ">
  <div class="links_main links_deep result__body">
    <h2 class="result__title"><a rel="nofollow" class="result__a" href="https://third.example/">Third</a></h2>
  </div>
</div>
</div></body></html>
)html";

// A loopback server with the pages the web tools are tried against. Slow handlers wait
// until the test is over (or 10 s), so a stopped server never hangs on them.
class WebServer {
 public:
  // Registers every handler, binds to a free loopback port, listens on its own thread and spins
  // until the server runs, so no test connects before the listener is up.
  WebServer() {
    // Handlers run on server threads while the test reads the recorded values through the
    // accessors, so the writes happen under `mu_`.
    srv_.Get("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        last_query_ = req.get_param_value("q");
        last_target_ = req.target;
        last_agent_ = req.get_header_value("User-Agent");
      }
      std::string page = search_page_;
      res.set_content(page, "text/html; charset=utf-8");
    });
    srv_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>T</title><style>body { color: red }</style>"
          "<script type=\"text/javascript\">var hidden = '<p>not text</p>';</script></head>"
          "<body><HEADER class=top>Site header</HEADER><nav><a href=/>Home</a></nav>"
          "<h1>Main  title</h1>\n<p>Fish &amp; chips &lt;b&gt; &quot;q&quot;&nbsp;it&#39;s</p>"
          "<SCRIPT>\nmore();\n</SCRIPT><footer>Footer text</footer></body></html>",
          "text/html");
    });
    // `/redirect` makes `webFetch` follow one redirect to `/page`; `/loop` redirects to itself
    // until the tool's redirect limit stops it.
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page"); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": 1,\n  \"b\": [true, false]}", "application/json");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body><h1>Not here</h1></body></html>", "text/html");
    });
    // The 10000 characters exceed `kFetchTextLimit` (6000), so the fetched text is cut to 6000
    // characters plus "...".
    srv_.Get("/long", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>" + std::string(10000, 'x') + "</p>", "text/html");
    });
    // Sends no headers until the test ends, so the client times out or is cancelled before any
    // response arrives.
    srv_.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      WaitForEnd();
      res.set_content("late", "text/plain");
    });
    // Served as binary data, so that the server sends it as it comes, uncompressed.
    srv_.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // Sends the 8 bytes "<p>start" and then stalls, so the timeout strikes while the body is
      // being read rather than the headers.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("<p>start", 8);
        WaitForEnd();
        sink.done();
        return true;
      });
    });
    // Builds a chunk of 13108 "word " repeats (65540 bytes, the first multiple of 5 at or past 64
    // KiB) and streams it until 50,000,000 bytes are out. A failed write means the client went
    // away, and returning false ends the stream.
    srv_.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      // 50 MB, unless the reader goes away first.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        std::string chunk;
        while (chunk.size() < 64 * 1024) chunk += "word ";
        while (served_ < 50'000'000) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
          served_ += chunk.size();
        }
        sink.done();
        return true;
      });
    });
    // `CallsToOneHostShareOneConnection` makes 15 requests and expects them all on one connection,
    // which needs more than the default count.
    srv_.set_keep_alive_max_count(1000);  // the library's default closes after five requests
    // Runs once per answered request; the same remote port on every entry shows one reused
    // connection.
    srv_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      client_ports_.push_back(req.remote_port);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Sets `ending_` and wakes the waiters before `stop`, so handlers parked in `WaitForEnd` return
  // at once and `join` doesn't wait up to 10 s.
  ~WebServer() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const { return core::Sprintf("http://127.0.0.1:%d%s", port_, path.c_str()); }
  void set_search_page(std::string page) { search_page_ = std::move(page); }
  std::string last_query() {
    std::lock_guard lock(mu_);
    return last_query_;
  }
  std::string last_target() {
    std::lock_guard lock(mu_);
    return last_target_;
  }
  std::string last_agent() {
    std::lock_guard lock(mu_);
    return last_agent_;
  }
  // `served_` is atomic because the streaming handler adds to it on a server thread while the test
  // reads it.
  std::size_t served() const { return served_; }
  // The client port of every request answered so far.
  std::vector<int> client_ports() {
    std::lock_guard lock(mu_);
    return client_ports_;
  }

 private:
  void WaitForEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ending_; });
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::string search_page_ = kSearchPage;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::string last_query_, last_target_, last_agent_;
  std::vector<int> client_ports_;
  std::atomic<std::size_t> served_{0};
};

// Only the search endpoint needs redirecting; fetch tests pass the server's URLs directly.
WebOptions At(const WebServer& s, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  WebOptions o;
  o.search_endpoint = s.url("/html/");
  o.timeout = timeout;
  return o;
}

// --- WebSearch ------------------------------------------------------------------------------

TEST(WebSearchTest, ParsesTheResultPage) {
  WebServer srv;
  std::string got = webSearch(core::Background(), {{"query", "한글 a&b+c"}}, At(srv));
  // The expected text shows several rules. The ad block (result--ad) and the message block are
  // skipped. The first URL comes from the decoded uddg parameter without "rut". The title's <b>
  // tags and line break collapse to "Example Docs". "&amp;" in a title is left undecoded. The
  // third result has no snippet line, and no newline follows the last line.
  EXPECT_EQ(got,
            "[1] Example Docs\n"
            "    https://example.com/docs?a=1&b=2\n"
            "    The official documentation.\n"
            "[2] Second &amp; more\n"
            "    https://second.example/page\n"
            "    SNIPPET\n"
            "[3] Third\n"
            "    https://third.example/");
  EXPECT_EQ(srv.last_query(), "한글 a&b+c");
  // Shows the escaping: UTF-8 bytes percent-encoded, space as "+", "&" as %26 and "+" as %2B.
  EXPECT_THAT(srv.last_target(), HasSubstr("?q=%ED%95%9C%EA%B8%80+a%26b%2Bc"));
  EXPECT_EQ(srv.last_agent(), kWebUserAgent);

  // With a limit of 2, the third result is not listed.
  got = webSearch(core::Background(), {{"query", "x"}, {"limit", 2}}, At(srv));
  EXPECT_THAT(got, HasSubstr("[2] Second"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("[3]")));
}

TEST(WebSearchTest, LongSnippetsAreCutAndEmptyPagesFindNothing) {
  WebServer srv;
  std::string snippet;
  for (int i = 0; i < 50; ++i) snippet += "가";  // 150 bytes
  srv.set_search_page(std::string("<div class=\"result x\"><a class=\"result__a\" href=\"https://k.example/\">K</a>"
                                  "<a class=\"result__snippet\">") +
                      snippet + "</a></div>");
  // A div whose class is just "result x" still yields a result. 50 three-byte characters make 150
  // bytes, above `kSnippetLimit`.
  std::string got = webSearch(core::Background(), {{"query", "k"}}, At(srv));
  // 120 bytes is 40 whole characters.
  EXPECT_EQ(got, "[1] K\n    https://k.example/\n    " + snippet.substr(0, 120));

  // A page without result markers yields the plain "No results found." rather than an error.
  srv.set_search_page("<html><body>layout changed</body></html>");
  EXPECT_EQ(webSearch(core::Background(), {{"query", "k"}}, At(srv)), "No results found.");
  EXPECT_EQ(webSearch(core::Background(), {{"query", ""}}, At(srv)), "Error: query is required");
  // A non-string query is treated like a missing one.
  EXPECT_EQ(webSearch(core::Background(), {{"query", 5}}, At(srv)), "Error: query is required");
}

TEST(WebSearchTest, TransportErrorsAreResultTexts) {
  WebOptions o;
  {
    // The server is destroyed when this block ends, so its port is closed by the time the search
    // runs; the failure comes back as result text, not as an exception.
    WebServer gone;
    o = At(gone);
  }
  EXPECT_THAT(webSearch(core::Background(), {{"query", "x"}}, o), StartsWith("Error: Get \"" + o.search_endpoint));
}

// --- WebFetch ---------------------------------------------------------------------------------

TEST(WebFetchTest, PagesAndTypes) {
  WebServer srv;
  auto ctx = core::Background();
  // Title "T" is kept; style, script, header, nav and footer are dropped. "&nbsp;" becomes a space
  // that collapses with the rest, and "&#39;" is left as it is.
  const std::string page_text = "T Main title Fish & chips <b> \"q\" it&#39;s";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/page", page_text},
      {"/redirect", page_text},
      {"/plain", "{\"a\": 1, \"b\": [true, false]}"},
      {"/missing", "Not here"},
      {"/long", std::string(6000, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(webFetch(ctx, {{"url", srv.url(c.path)}}, At(srv)), c.want) << c.path;

  EXPECT_EQ(webFetch(ctx, {{"url", srv.url("/loop")}}, At(srv)),
            "Error: Get \"" + srv.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(webFetch(ctx, Args::object(), At(srv)), "Error: url is required");
  // Only the web: no local files, no other protocols.
  EXPECT_EQ(webFetch(ctx, {{"url", "file:///etc/passwd"}}, At(srv)),
            "Error: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  // A URL without a scheme is refused with an empty scheme name.
  EXPECT_EQ(webFetch(ctx, {{"url", "example.com"}}, At(srv)), "Error: Get \"example.com\": unsupported protocol scheme \"\"");
}

TEST(WebFetchTest, CallsToOneHostShareOneConnection) {
  WebServer srv;
  for (int i = 0; i < 10; ++i) {
    // Even iterations fetch `/page` and odd ones `/redirect`, so five of the ten calls cost an
    // extra request.
    EXPECT_THAT(webFetch(core::Background(), {{"url", srv.url(i % 2 == 0 ? "/page" : "/redirect")}}, At(srv)),
                HasSubstr("Main title"));
  }
  auto ports = srv.client_ports();
  ASSERT_EQ(ports.size(), 15u);  // five of them redirected once
  // One distinct port means all 15 requests went over one kept-alive connection.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u);
}

TEST(WebFetchTest, HugeBodyIsCutWithoutReadingItAll) {
  WebServer srv;
  // The body is read up to `kFetchBodyLimit` (1 MiB) and the text is cut to `kFetchTextLimit`.
  std::string got = webFetch(core::Background(), {{"url", srv.url("/huge")}}, At(srv));
  std::string words;
  while (words.size() < 6000) words += "word ";
  EXPECT_EQ(got, words.substr(0, 6000) + "...");
  // The reader stopped after 1 MiB; the server got rid of a few socket buffers more at most.
  EXPECT_LT(srv.served(), 25'000'000u);
}

// Both calls use a 1 s timeout: the first expires before the response starts, the second while the
// body is read. Staying under 9 s shows neither waited for the handlers' 10 s.
TEST(WebFetchTest, SlowServersHitTheTimeOut) {
  WebServer srv;
  auto ctx = core::Background();
  auto t0 = Clock::now();
  EXPECT_EQ(webFetch(ctx, {{"url", srv.url("/slow-head")}}, At(srv, std::chrono::seconds(1))),
            "Error: Get \"" + srv.url("/slow-head") + "\": timed out after 1s");
  EXPECT_EQ(webFetch(ctx, {{"url", srv.url("/slow-body")}}, At(srv, std::chrono::seconds(1))),
            "Error reading response: timed out after 1s");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(9));
}

TEST(WebFetchTest, CancellingTheCallEndsTheRequest) {
  WebServer srv;
  auto cc = core::WithCancel(core::Background());
  // Cancels from another thread after 200 ms while `webFetch` is still waiting for headers that
  // `/slow-head` never sends.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cc.cancel();
  });
  auto t0 = Clock::now();
  std::string got = webFetch(cc.ctx, {{"url", srv.url("/slow-head")}}, At(srv));
  canceller.join();
  EXPECT_EQ(got, "Error: Get \"" + srv.url("/slow-head") + "\": context canceled");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
}

// "navbar" is not taken for "nav"; an unclosed script keeps its text. A doubly encoded "&amp;lt;"
// decodes all the way to "<", and white space alone yields an empty string.
TEST(ExtractPageTextTest, VisibleTextOnly) {
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<script>a()</script><style>p{}</style>Hi<script src=x></script> there", "Hi there"},
      {"<navbar>kept</navbar>", "kept"},
      {"<script>never closed", "never closed"},
      {"a&amp;lt;b", "a<b"},
      {"<p>one</p><p>two</p>", "one two"},
      {"\n\t  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractPageText(c.html), c.want) << c.html;
}

}  // namespace
}  // namespace tavrune::tools

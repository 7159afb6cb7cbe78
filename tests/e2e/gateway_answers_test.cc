// What the built tvr makes of the gateway's answers: each provider's base URL joined to the
// request path, a 200 that holds no stream, an answer that does not end, and model text
// with terminal escape sequences printed to a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeGateway;
using testing::Reply;

// Runs the built tvr against a gateway on loopback and checks how it handles what the gateway
// sends back. Each test writes an auth record and a config naming a provider, builds a ProcessSpec
// with Spec, and runs it. Some tests use FakeGateway. RawGateway is an httplib server defined here
// that answers every chat request with one fixed body. The terminal test wraps tvr in script(1) to
// give it a pseudo-terminal, then compares that output with a piped run.
const std::string kAnswersKey = "e2e-answers-key-0123456";

// Falls back to build/dev, relative to the working directory, when TVR_BUILD_DIR is unset.
std::string AnswersBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

// The fixture only prepares folders. Each test starts and stops its own server, so one test's
// requests never mix with another's.
class GatewayAnswersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvr-answers-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(root_ / "project");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  // Rewrites both the auth record and config.json on every call, so the last provider and URL
  // written are the ones used.
  void WriteAuth(const std::string& provider, const std::string& url) {
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json")
        << core::Json{{provider, {{"api_url", url}, {"api_key", kAnswersKey}}}}.dump(2);
    std::filesystem::permissions(home() / ".tavrune" / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // config.json picks the provider whose auth entry was just written.
    std::ofstream(home() / ".tavrune" / "config.json") << core::Json{{"provider", provider}}.dump(2);
  }

  // Provider keys, debug and envelope variables are set empty so that values from the runner's
  // environment do not reach tvr. TAVRUNE_DEBUG is empty here, so no debug trace is written.
  platform::ProcessSpec Spec(std::vector<std::string> args) const {
    platform::ProcessSpec spec;
    spec.program = AnswersBuildDir() + "/tvr";
    spec.args = std::move(args);
    spec.dir = (root_ / "project").string();
    spec.env = {{"HOME", home().string()}, {"MARLOX_API_KEY", ""},  {"OPENAI_API_KEY", ""},
                {"ANTHROPIC_API_KEY", ""},  {"TVR_EVAL", ""},       {"TAVRUNE_DEBUG", ""},
                {"LOCALAPPDATA", ""},       {"QUILLPAD_AGENT_CONNECTION", ""}};
    spec.timeout = 120s;
    return spec;
  }
  // On a failed launch, it records the error and returns an empty result, so the later assertions
  // fail instead of crashing.
  platform::RunResult Run(const platform::ProcessSpec& spec) {
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  fs::path root_;
};

TEST_F(GatewayAnswersE2E, EveryProvidersBaseURLJoinsTheRequestPathOnce) {
  struct Case {
    const char* provider;
    std::string suffix;  // what the stored base URL adds to the gateway's address
  };
  // Each provider is tried with and without a trailing slash. The openai base URL already ends in
  // /v1, yet the request path must still come out as /v1/chat/completions.
  const Case cases[] = {
      {"marlox", ""}, {"marlox", "/"}, {"openai", "/v1"}, {"openai", "/v1/"}, {"anthropic", ""}, {"anthropic", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + core::Quote(c.suffix));
    FakeGateway gateway(kAnswersKey);
    ASSERT_TRUE(gateway.Start(0).ok());
    Reply reply;
    reply.chunks = {"안녕하세요"};
    gateway.AddReply(reply);
    WriteAuth(c.provider, gateway.url() + c.suffix);
    auto res = Run(Spec({"-p", "--json", "인사"}));
    EXPECT_EQ(res.status.code, 0) << res.err;
    auto out = core::ParseJson(res.out);
    ASSERT_TRUE(out.has_value()) << res.out;
    EXPECT_EQ(core::GetString(*out, "result"), "안녕하세요") << res.out;
    const auto chats = gateway.ChatRequests();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].path, "/v1/chat/completions");
    // Checks every request, not only the chat one, for a doubled /v1.
    for (const auto& req : gateway.Requests()) EXPECT_THAT(req.path, Not(HasSubstr("/v1/v1"))) << req.path;
    gateway.Stop();
  }
}

// A loopback server of the test's own that answers every chat request 200 with `body`.
class RawGateway {
 public:
  RawGateway(std::string content_type, std::string body) {
    // The content type and body are copied into the handler, which runs on the server thread after
    // the constructor has returned.
    server_.Post("/v1/chat/completions", [this, content_type, body](const httplib::Request&, httplib::Response& res) {
      // Atomic, because the count is increased on the server thread and read from the test thread.
      ++chats_;
      res.set_content(body, content_type);
    });
    // Non-chat paths get a small well-formed JSON answer, so only the chat answer is malformed.
    server_.Get("/server/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"raw"})", "application/json");
    });
    server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[]})", "application/json");
    });
    // Binding an ephemeral loopback port first makes url() valid before listening starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 500 × 10 ms = 5 s for the listener to run.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RawGateway() {
    // stop() ends listen_after_bind, and only then can the thread be joined.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int chats() const { return chats_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> chats_{0};
};

TEST_F(GatewayAnswersE2E, A200WithoutStreamDataIsAnErrorNotAnEmptyAnswer) {
  // An HTML maintenance page, a complete non-streamed JSON completion, and an event stream holding
  // only a comment and a non-JSON data line. Each of these must count as an empty response.
  const std::pair<const char*, const char*> bodies[] = {
      {"text/html", "<html>\n<body>점검 중</body>\n</html>\n"},
      {"application/json", R"({"choices":[{"message":{"content":"not a stream"}}]})"},
      {"text/event-stream", ": ping\n\ndata: garbage\n\n"},
  };
  for (const auto& [type, body] : bodies) {
    SCOPED_TRACE(type);
    RawGateway raw(type, body);
    WriteAuth("marlox", raw.url());
    auto res = Run(Spec({"-p", "--json", "인사"}));
    auto out = core::ParseJson(res.out);
    ASSERT_TRUE(out.has_value()) << res.out << res.err;
    EXPECT_THAT(core::GetString(*out, "error"), HasSubstr("empty response from the gateway")) << res.out;
    EXPECT_EQ(core::GetString(*out, "result"), "") << res.out;
    // Shows that the request reached the server, so the error came from the answer and not from a
    // failed connection.
    EXPECT_GT(raw.chats(), 0);
  }
}

TEST_F(GatewayAnswersE2E, AnAnswerPastFourMiBIsCutAndTheRunGoesOn) {
  FakeGateway gateway(kAnswersKey);
  ASSERT_TRUE(gateway.Start(0).ok());
  WriteAuth("marlox", gateway.url());
  // 6 MiB of text that never repeats itself, in pieces of 64 KiB: an answer that runs away.
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz ";
  Reply runaway;
  // 6 × 16 pieces of 65536 bytes = 96 chunks, or 6 MiB.
  for (int i = 0; i < 6 * 16; ++i) {
    std::string piece(65536, ' ');
    for (auto& ch : piece) ch = letters[rng() % letters.size()];
    runaway.chunks.push_back(std::move(piece));
  }
  gateway.AddReply(runaway);
  Reply summary;
  summary.chunks = {"요약: 출력이 너무 길었습니다."};
  gateway.AddReply(summary);

  auto res = Run(Spec({"-p", "끝없이 써"}));
  EXPECT_EQ(res.status.code, 0);
  EXPECT_THAT(res.err, HasSubstr("answer_too_long"));
  EXPECT_THAT(res.out, HasSubstr("요약: 출력이 너무 길었습니다."));
  // The cut answer that went back to the gateway holds at most 4 MiB of it.
  const auto chats = gateway.ChatRequests();
  // The second request carries the cut answer back to the gateway, and the summary reply answers
  // it.
  ASSERT_EQ(chats.size(), 2u);
  // 4 MiB plus 256 KiB of slack for the rest of the request body.
  EXPECT_LT(chats[1].body.size(), (std::size_t{4} << 20) + (256u << 10));
  // The printed output also stays well below the 6 MiB that was streamed.
  EXPECT_LT(res.out.size(), (std::size_t{5} << 20));
  gateway.Stop();
}

TEST_F(GatewayAnswersE2E, ControlCharactersReachATerminalAsVisibleStandIns) {
  FakeGateway gateway(kAnswersKey);
  ASSERT_TRUE(gateway.Start(0).ok());
  WriteAuth("marlox", gateway.url());
  // A clipboard write, a title change and a screen clear, a C1 CSI, a bell, tab and newline.
  const std::string hostile = "앞\x1b]52;c;aGk=\x07 \x1b]0;title\x1b\\ \x1b[2J \xc2\x9b" "31m\ttab\nline2";
  // An empty args list runs tvr with only the task, and {"-p"} adds the one-shot flag; the trace
  // labels are used as they are written.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-p"}, {}}) {
    SCOPED_TRACE(args.empty() ? "one-shot" : "plain");
    Reply reply;
    reply.chunks = {hostile};
    // Replaces the gateway's queued replies, so each pass sees only this one.
    gateway.SetScript({reply});
    // On a terminal: run through script(1), which gives the program a pseudo-terminal.
    std::string command = core::Quote(AnswersBuildDir() + "/tvr");
    for (const auto& a : args) command += " " + a;
    command += " hi";
    // -q suppresses script's own messages, -f flushes output as it arrives, -e returns the child's
    // exit code, and -c runs the command; the typescript file is /dev/null.
    auto spec = Spec({"-qfec", command, "/dev/null"});
    spec.program = "script";
    auto res = Run(spec);
    EXPECT_EQ(res.status.code, 0) << res.out;
    // ESC is printed as ␛, BEL as ␇ and the two-byte C1 CSI as <U+009B>, while the tab and newline
    // pass through unchanged.
    EXPECT_THAT(res.out, HasSubstr("앞␛]52;c;aGk=␇ ␛]0;title␛\\ ␛[2J <U+009B>31m\ttab"));
    EXPECT_THAT(res.out, HasSubstr("line2"));
    EXPECT_THAT(res.out, Not(HasSubstr("\x1b]52")));
    EXPECT_THAT(res.out, Not(HasSubstr("\x1b[2J")));
    EXPECT_THAT(res.out, Not(HasSubstr("\xc2\x9b")));

    // Not a terminal: the text is passed on as it is, for scripts.
    if (!args.empty()) {
      gateway.SetScript({reply});
      auto piped = Run(Spec({"-p", "hi"}));
      // Without a terminal, the raw bytes come through unchanged.
      EXPECT_THAT(piped.out, HasSubstr(hostile));
    }
  }
  gateway.Stop();
}

}  // namespace
}  // namespace tavrune

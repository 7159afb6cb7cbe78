// Capability envelopes and the connection check end to end: the built tvr against the fake
// gateway and the fake document service on loopback, with a temporary HOME. The box token
// may only ever be in its secret record: never in the settings, the output, the debug
// trace or a request to the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "config/timestamp.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_docservice.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeDocService;
using testing::FakeGateway;
using testing::Reply;

const std::string kAccountKey = "e2e-envelope-account-key-42";

// TVR_BUILD_DIR selects the build tree; when it is unset, the relative path build/dev is used,
// which resolves against the test's working directory.
std::string Built(const std::string& name) {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return std::string(dir ? dir : "build/dev") + "/" + name;
}

// A file that cannot be opened gives an empty string rather than an error, so a /proc entry whose
// process has already exited reads as empty.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Zeroes the nanoseconds so the expiry is a whole second. As a result the time left is always
// slightly less than the requested duration.
config::Timestamp FromNow(std::chrono::seconds d) {
  auto t = config::Timestamp::FromTimePoint(std::chrono::system_clock::now() + d);
  t.nanos = 0;
  return t;
}

// Live processes whose environment holds this NAME=VALUE entry.
std::vector<int> ProcessesWith(const std::string& entry) {
  std::vector<int> out;
  // Linux only. Every numeric entry under /proc is a process, and anything else there is skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Names such as "self" or "sys" contain non-digits and are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = Slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    // The state letter sits two characters after the last ')' in stat, because the command name
    // inside the parentheses may itself contain ')'. An empty or short stat (process gone) or
    // state 'Z' (exited but not reaped) is not counted as live.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    // environ holds NUL-separated NAME=VALUE entries.
    std::istringstream env(Slurp(e.path() / "environ"));
    for (std::string var; std::getline(env, var, '\0');) {
      // The whole entry must match, so a variable that only shares the prefix, or has a longer
      // value, is not counted.
      if (var == entry) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Each test gets its own root holding home/.tavrune and project, plus a running gateway and
// document service. TearDown stops both fakes and deletes the root.
class EnvelopeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and different tests from sharing a folder.
    root_ = fs::temp_directory_path() / ("tvr-envelope-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier run that died before TearDown.
    fs::remove_all(root_);
    fs::create_directories(tavrune() / "secrets");
    fs::create_directories(root_ / "project");
    // Start(0) is called before url() is read for the auth record. Setup aborts if either fake
    // fails to start.
    ASSERT_TRUE(gateway_.Start(0).ok());
    ASSERT_TRUE(service_.Start(0).ok());
    // The key must equal kAccountKey, which the gateway was constructed with.
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kAccountKey}}}};
    std::ofstream(tavrune() / "secrets" / "auth.json") << auth.dump(2);
    // Owner read/write only, the same mode the secret record is expected to get.
    std::filesystem::permissions(tavrune() / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    // Both fakes are stopped before the folder they may refer to is removed.
    service_.Stop();
    gateway_.Stop();
    fs::remove_all(root_);
  }
  fs::path tavrune() const { return root_ / "home" / ".tavrune"; }

  // The defaults blank out API-key, state-location and envelope variables from the runner's
  // environment. TAVRUNE_DEBUG=1 makes tvr write logs/debug.log, which the token scan then covers.
  // TZ=UTC0 fixes how clock times are formatted. Caller pairs are appended after these defaults.
  platform::RunResult Run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ProcessSpec spec;
    spec.program = Built("tvr");
    spec.args = std::move(args);
    spec.dir = (root_ / "project").string();
    spec.env = {{"HOME", (root_ / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""}, {"TAVRUNE_DEBUG", "1"},
                {"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", ""}, {"QUILLPAD_AGENT_CONNECTION", ""}, {"TZ", "UTC0"}};
    for (auto& kv : env) spec.env.push_back(std::move(kv));
    spec.timeout = std::chrono::seconds(120);
    auto res = platform::Run(core::Background(), spec);
    // If the process cannot be run, the failure is recorded and an empty RunResult is returned, so
    // the caller's own assertions fail instead of dereferencing an error.
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  core::Json Settings() { return core::Json::parse(Slurp(tavrune() / "settings.json")); }

  // The token is in the secret record of name and nowhere else: no other file under the home
  // folder (the debug trace included), not the output, not a request to the gateway.
  void ExpectTokenOnlyInSecret(const platform::RunResult& res, const std::string& name) {
    const std::string& token = service_.token();
    const fs::path secret = tavrune() / "secrets" / "mcp" / (name + ".json");
    EXPECT_THAT(Slurp(secret), HasSubstr(token));
    // Masking with perms::all drops the setuid, setgid and sticky bits, leaving exactly 0600 to
    // compare.
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Scans the project folder as well as home; only the secret record itself is skipped.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && e.path() != secret) EXPECT_THAT(Slurp(e.path()), Not(HasSubstr(token))) << e.path();
    }
    EXPECT_THAT(res.out, Not(HasSubstr(token)));
    EXPECT_THAT(res.err, Not(HasSubstr(token)));
    // Covers every recorded request, not just chat ones, in both headers and body.
    for (const auto& req : gateway_.Requests()) {
      EXPECT_THAT(req.body, Not(HasSubstr(token)));
      for (const auto& [k, v] : req.headers) EXPECT_THAT(v, Not(HasSubstr(token))) << k;
    }
  }

  fs::path root_;
  FakeGateway gateway_{kAccountKey};
  // The first argument shows up below as subject box-a and server name quillpad-box-a; the second
  // is the document title.
  FakeDocService service_{"a", "분기 보고서"};
};

// A reply streamed as a single chunk.
Reply Answer(const std::string& text) {
  Reply r;
  r.chunks = {text};
  return r;
}

TEST_F(EnvelopeE2E, PlainRunRegistersTheEnvironmentEnvelopeThenRuns) {
  // Legacy body lines without their header line, as the service hands them to scripts.
  std::string value = service_.LegacyEnvelope(FromNow(std::chrono::hours(2)));
  // If the envelope had no newline, find would return npos and npos + 1 wraps to 0, so the whole
  // string would be kept.
  value = value.substr(value.find('\n') + 1);
  // The first reply calls the box's describe_document tool through a fenced JSON block; the second
  // reply is the final answer after the tool result comes back.
  gateway_.AddReply(Answer("문서를 봅니다.\n```json\n{\"tool\": \"mcp__quillpad-box-a__describe_document\", \"args\": {}}\n```"));
  gateway_.AddReply(Answer("분기 보고서입니다."));
  auto res = Run({"-p", "이 박스 문서를 설명해줘"}, {{"QUILLPAD_AGENT_CONNECTION", value}});
  ASSERT_EQ(res.status.code, 0) << res.err;

  const auto registered = res.out.find("?? registered.\n");
  const auto task = res.out.find("??TASK: 이 박스 문서를 설명해줘");
  ASSERT_NE(registered, std::string::npos) << res.out;
  ASSERT_NE(task, std::string::npos) << res.out;
  // Registration must finish before the task line is printed.
  EXPECT_LT(registered, task);
  EXPECT_THAT(res.out, HasSubstr("?? envelope (plain mode, auto-accept):\n  issuer:     quillpad.io\n"
                                 "  name:       quillpad-box-a\n  title:      분기 보고서\n  subject:    box-a\n"));
  EXPECT_THAT(res.out, HasSubstr("??TOOL: mcp__quillpad-box-a__describe_document"));
  EXPECT_THAT(res.out, HasSubstr("??DONE\n분기 보고서입니다."));
  // Exactly one call reached the document service.
  EXPECT_EQ(service_.Calls(), std::vector<std::string>{"describe_document"});

  auto settings = Settings();
  // An environment envelope is stored with persistence "runtime", unlike the "persistent" entries
  // written by hand in the check test.
  EXPECT_EQ(settings["mcps"]["quillpad-box-a"]["persistence"], "runtime");
  // secretRef names the path under secrets that ExpectTokenOnlyInSecret reads.
  EXPECT_EQ(settings["mcps"]["quillpad-box-a"]["server"]["secretRef"], "mcp/quillpad-box-a");
  EXPECT_TRUE(fs::exists(tavrune() / "logs" / "debug.log"));
  ExpectTokenOnlyInSecret(res, "quillpad-box-a");
}

TEST_F(EnvelopeE2E, EnvelopeAsTheTaskSendsNoChatRequest) {
  // The same envelope goes through plain mode and --json mode.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    // Deleting settings.json gives each pass a fresh registration. If the file is missing,
    // fs::remove returns false and does not throw.
    fs::remove(tavrune() / "settings.json");
    std::vector<std::string> args = {"-p"};
    if (json) args.push_back("--json");
    // The envelope itself is the whole task text.
    args.push_back(service_.V1Envelope(FromNow(std::chrono::hours(1))));
    auto res = Run(args);
    ASSERT_EQ(res.status.code, 0) << res.err;
    // Notices stay off standard output in the JSON mode.
    EXPECT_THAT(json ? res.err : res.out, HasSubstr("?? registered.\n"));
    if (json) {
      EXPECT_EQ(res.out, "");
    }
    // Registering from the task alone must not produce a chat request.
    EXPECT_TRUE(gateway_.ChatRequests().empty());
    EXPECT_TRUE(Settings()["mcps"].contains("quillpad-box-a"));
    ExpectTokenOnlyInSecret(res, "quillpad-box-a");
  }

  // An invalid envelope is an error, and is not sent either.
  std::string bad = service_.V1Envelope(FromNow(std::chrono::hours(1)));
  // "version: 1" is exactly 10 characters, so only that field is rewritten.
  bad.replace(bad.find("version: 1"), 10, "version: 3");
  auto res = Run({"-p", bad});
  EXPECT_EQ(res.status.code, 1);
  // The message appears twice: once wrapped with the "envelope parse failed" context, then bare.
  EXPECT_EQ(res.err, "envelope parse failed: unsupported envelope version: 3\nunsupported envelope version: 3\n");
  EXPECT_TRUE(gateway_.ChatRequests().empty());
}

TEST_F(EnvelopeE2E, ExpiredEnvironmentEnvelopeWarnsAndTheRunGoesOn) {
  gateway_.AddReply(Answer("네."));
  // Three minutes past expiry: the warning goes to stderr, registration is skipped, the chat still
  // happens, and no settings file gets written.
  auto res = Run({"-p", "안녕"}, {{"QUILLPAD_AGENT_CONNECTION", service_.V1Envelope(FromNow(-std::chrono::minutes(3)))}});
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_THAT(res.err, HasSubstr("⛔ 환경변수 QUILLPAD_AGENT_CONNECTION 토큰이 이미 만료됐습니다 ("));
  EXPECT_THAT(res.err, HasSubstr("   새 토큰을 발급하거나 REPL에서 envelope을 다시 붙여넣으세요.\nenvelope already expired ("));
  EXPECT_THAT(res.err, HasSubstr("  (MCP 자동 등록 건너뜀: expired)\n\n"));
  EXPECT_THAT(res.out, HasSubstr("??DONE\n네."));
  EXPECT_FALSE(fs::exists(tavrune() / "settings.json"));

  // Less than 30 minutes left: a warning on standard output, and the grant is registered.
  gateway_.AddReply(Answer("네."));
  res = Run({"-p", "안녕"}, {{"QUILLPAD_AGENT_CONNECTION", service_.V1Envelope(FromNow(std::chrono::minutes(20)))}});
  ASSERT_EQ(res.status.code, 0) << res.err;
  // Because FromNow drops the sub-second part, the time left is just under 20 minutes and shows as
  // 19. The regex also accepts 18 to allow for slow startup.
  EXPECT_TRUE(std::regex_search(res.out, std::regex("⚠ 토큰 만료 임박: 1[89]분 후 만료됩니다 \\(\\d\\d:\\d\\d:\\d\\d\\)\n")))
      << res.out;
  EXPECT_THAT(res.out, HasSubstr("?? registered."));
}

// --- tvr check ------------------------------------------------------------------------------

std::string Rule() {
  std::string r;
  for (int i = 0; i < 37; ++i) r += "─";
  return r;
}

TEST_F(EnvelopeE2E, CheckWithNothingConfigured) {
  auto res = Run({"check"});
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(res.out, "tvr check — 연결 상태 확인\n" + Rule() +
                         "\n\n  ℹ QUILLPAD_AGENT_CONNECTION 환경변수 없음\n\n📡 등록된 MCP 서버 (0개):\n"
                         "  (없음) — REPL에서 envelope을 붙여넣거나 QUILLPAD_AGENT_CONNECTION 환경변수를 설정하세요.\n");
  // With nothing configured, check makes no request to the gateway at all.
  EXPECT_TRUE(gateway_.Requests().empty());
}

TEST_F(EnvelopeE2E, CheckReportsAnEnvelopeExpiredFiveMinutesAgo) {
  // The legacy form with its header line removed, as in the first test.
  std::string value = service_.LegacyEnvelope(FromNow(-std::chrono::minutes(5)));
  auto res = Run({"check"}, {{"QUILLPAD_AGENT_CONNECTION", value.substr(value.find('\n') + 1)}});
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("\n📋 QUILLPAD_AGENT_CONNECTION 환경변수:\n  issuer:  quillpad.io\n  name:    quillpad-box-a\n"
                                 "  title:   분기 보고서\n  box_id:  box-a\n  url:     " +
                                 service_.mcp_url() + "\n"));
  EXPECT_TRUE(std::regex_search(res.out, std::regex("\n  ⛔ 만료: \\d\\d:\\d\\d:\\d\\d \\(5분 전 만료\\)\n"))) << res.out;
  // The token is never printed, even for an expired envelope.
  EXPECT_THAT(res.out, Not(HasSubstr(service_.token())));
}

TEST_F(EnvelopeE2E, CheckWithOneFailingServerAmongSeveralLeavesNothingRunning) {
  // A box grant (with its secret), a stdio server, one that refuses connections, and one that
  // does not start by itself.
  auto value = service_.V1Envelope(FromNow(std::chrono::hours(3)));
  // A -p run with the envelope registers the box grant and stores its secret before the settings
  // are edited by hand.
  auto reg = Run({"-p", value});
  ASSERT_EQ(reg.status.code, 0) << reg.err;
  // The pid makes the marker unique to this run, so processes from other runs are not counted.
  const std::string mark = "TVR_CHECK_MARK=" + std::to_string(::getpid()) + "-check";
  auto settings = Settings();
  // substr(15) drops the 15-character "TVR_CHECK_MARK=" prefix, so the peer gets the bare value
  // and ProcessesWith can match the full entry.
  settings["mcps"]["peer"] = {{"server", {{"command", Built("tvr-fake-mcp-peer")}, {"env", {{"TVR_CHECK_MARK", mark.substr(15)}}}}},
                              {"persistence", "persistent"},
                              {"autoStart", true},
                              {"createdAt", "2026-01-01T00:00:00Z"}};
  // Port 1 on loopback is given as the address of the server that refuses connections.
  settings["mcps"]["down"] = {{"server", {{"url", "http://127.0.0.1:1/mcp"}}},
                              {"persistence", "persistent"},
                              {"autoStart", true},
                              {"createdAt", "2026-01-01T00:00:00Z"}};
  // No autoStart, so check lists it but does not connect. That leaves three auto-started servers,
  // hence "1/3".
  settings["mcps"]["manual"] = {{"server", {{"url", "http://127.0.0.1:1/other"}}},
                                {"persistence", "persistent"},
                                {"createdAt", "2026-01-01T00:00:00Z"}};
  std::ofstream(tavrune() / "settings.json") << settings.dump(2);

  auto res = Run({"check"});
  ASSERT_EQ(res.status.code, 0) << res.err;
  // Servers are listed in name order. With three hours set, the time left reads 2h 59m, so only
  // the "2h 5" prefix is checked.
  EXPECT_THAT(res.out, HasSubstr("\n📡 등록된 MCP 서버 (4개):\n  • down [auto-start]\n    url: http://127.0.0.1:1/mcp\n"
                                 "  • manual\n    url: http://127.0.0.1:1/other\n  • peer [auto-start]\n"
                                 "  • quillpad-box-a [auto-start]\n    url: " +
                                 service_.mcp_url() + "\n    ✓ 토큰 유효 (2h 5"));
  const auto test = res.out.find("\n🔌 MCP 연결 테스트:\n");
  ASSERT_NE(test, std::string::npos);
  const std::string rest = res.out.substr(test);
  EXPECT_TRUE(core::StartsWith(rest, "\n🔌 MCP 연결 테스트:\n  ✘ 연결 실패: mcp: 1/3 servers failed: down: ")) << rest;
  // Three newlines: the leading one, the end of the heading, and the end of the single failure
  // line.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 3) << rest;  // the failure line only
  EXPECT_THAT(rest, Not(HasSubstr("총")));
  // The servers it started are gone: the stdio server's process and the box's session.
  EXPECT_TRUE(ProcessesWith(mark).empty());
  EXPECT_EQ(service_.OpenSessions(), 0u);
  EXPECT_THAT(res.out, Not(HasSubstr(service_.token())));

  // Without the failing one the tools are counted.
  settings["mcps"].erase("down");
  std::ofstream(tavrune() / "settings.json") << settings.dump(2);
  res = Run({"check"});
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("\n🔌 MCP 연결 테스트:\n"));
  EXPECT_THAT(res.out, HasSubstr("  ✓ peer — 3개 도구\n"));
  EXPECT_THAT(res.out, HasSubstr("  ✓ quillpad-box-a — 5개 도구\n"));
  // 3 peer tools plus 5 box tools gives a total of 8.
  EXPECT_TRUE(core::EndsWith(res.out, "\n✓ 총 8개 도구 사용 가능. 환경 이상 없음.\n")) << res.out;
  EXPECT_TRUE(ProcessesWith(mark).empty());
  EXPECT_EQ(service_.OpenSessions(), 0u);
}

}  // namespace
}  // namespace tavrune

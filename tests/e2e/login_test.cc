// Signing in end to end: the built tvr with a temporary HOME against the fake gateway on
// loopback. The system opener on PATH is a stand-in: a headless chromium that follows the
// sign-in page to tvr's callback, or curl doing the same. `tvr auth` runs in a real
// terminal (a tmux pane).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"
#include "tests/e2e/tmux_harness.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's gateway is built with this key; the tests expect a sign-in to store it and the
// chat request to carry it.
const std::string kNewKey = "login-e2e-new-key-0123456789";
const std::string kEmail = "tester@example.com";

// The path is made absolute so it does not depend on the working directory that Run or the tmux
// pane starts tvr in.
std::string LoginBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return fs::absolute(dir ? dir : "build/dev").string();
}

// A missing file gives an empty string. Run relies on this to tell that no opener ran.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `command -v` exits 0 only when a program of that name is on PATH.
bool HaveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

class LoginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the test name gives each test its own folder even within one process.
    root_ = fs::temp_directory_path() / ("tvr-login-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(project());
    fs::create_directories(bin());
    ASSERT_TRUE(gateway_.Start(0).ok());
    testing::Reply answer;
    answer.chunks = {"작업 완료"};
    // One answer is queued for the chat that follows a successful sign-in or start.
    gateway_.AddReply(answer);
  }
  void TearDown() override {
    // A negative pid signals the whole process group. Because the opener leads its own session,
    // this also kills any browser processes it started.
    if (opener_pid_ > 0) ::kill(-opener_pid_, SIGKILL);
    gateway_.Stop();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "project"; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path authFile() const { return home() / ".tavrune" / "secrets" / "auth.json"; }
  fs::path page() const { return root_ / "page.html"; }

  // Writes credentials with the given URL and key and limits the file to owner access. The tests
  // pass an empty key to make the run sign in.
  void WriteAuth(const std::string& url, const std::string& key) {
    std::ofstream(authFile()) << core::Json{{"marlox", {{"api_url", url}, {"api_key", key}}}}.dump(2);
    fs::permissions(authFile(), fs::perms::owner_read | fs::perms::owner_write);
  }
  core::Json StoredAuth() { return core::Json::parse(Slurp(authFile())); }

  // Puts a script named xdg-open in bin, which Spec places first on PATH, so tvr launches it as
  // the system opener. The script writes its shell pid to opener.pid before running the body.
  void WriteOpener(const std::string& body) {
    const fs::path p = bin() / "xdg-open";
    std::ofstream(p) << "#!/bin/sh\necho $$ > " << (root_ / "opener.pid").string() << "\n" << body;
    fs::permissions(p, fs::perms(0755));
  }
  // A browser that follows the sign-in page's redirect to the callback and keeps the page.
  void CurlOpener() { WriteOpener("exec curl -sS -L -o " + page().string() + " \"$1\"\n"); }

  // Clears host variables that could change tvr's behaviour. PATH holds the fake bin plus the
  // system folders, so curl and chromium are still found. Extra pairs are appended after these
  // defaults; this is how a test passes a debug flag or a key variable.
  platform::ProcessSpec Spec(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ProcessSpec spec;
    spec.program = LoginBuildDir() + "/tvr";
    spec.args = std::move(args);
    spec.dir = project().string();
    spec.env = {{"HOME", home().string()}, {"MARLOX_API_KEY", ""},    {"TVR_EVAL", ""},
                {"TAVRUNE_DEBUG", ""},     {"LOCALAPPDATA", ""},      {"QUILLPAD_AGENT_CONNECTION", ""}, {"XDG_STATE_HOME", ""},
                {"PATH", bin().string() + ":/usr/bin:/bin"}};
    for (auto& kv : env) spec.env.push_back(std::move(kv));
    spec.timeout = std::chrono::seconds(150);
    return spec;
  }
  // After the run, a pid in opener.pid means the opener ran, and the pid is kept so TearDown can
  // kill its process group.
  platform::RunResult Run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    auto res = platform::Run(core::Background(), Spec(std::move(args), std::move(env)));
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    auto pid = Slurp(root_ / "opener.pid");
    if (!pid.empty()) opener_pid_ = std::stoi(pid);
    return res.ok() ? *res : platform::RunResult{};
  }

  // The key the chat request was sent with.
  std::string ChatBearer() {
    auto chats = gateway_.ChatRequests();
    // When there is not exactly one chat request, this returns a marker naming the count, so the
    // failed comparison shows what went wrong.
    if (chats.size() != 1) return "<" + std::to_string(chats.size()) + " chat requests>";
    return chats[0].headers["Authorization"];
  }
  std::size_t SignInPageVisits() {
    std::size_t n = 0;
    // Counts the requests for the sign-in page by their path prefix.
    for (const auto& r : gateway_.Requests()) n += core::StartsWith(r.path, "/cli/login?") ? 1 : 0;
    return n;
  }
  // Checks that the stored credentials are owner-only and hold the new key, the account email and
  // the gateway URL without a trailing slash.
  void ExpectStoredNewKey() {
    struct stat st {};
    ASSERT_EQ(::stat(authFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto auth = StoredAuth();
    EXPECT_EQ(auth["marlox"]["api_key"], kNewKey);
    EXPECT_EQ(auth["marlox"]["email"], kEmail);
    EXPECT_EQ(auth["marlox"]["api_url"], gateway_.url());
  }

  fs::path root_;
  FakeGateway gateway_{kNewKey};
  // Zero means no opener ran, and TearDown then sends no signal.
  int opener_pid_ = 0;
};

TEST_F(LoginE2E, AHeadlessChromiumSignsInThroughTheCallback) {
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  // The opener runs in a session of its own (tvr starts it so): the whole browser is one
  // process group, killed at the end of the test.
  WriteOpener(std::string("chromium --headless ") + (::geteuid() == 0 ? "--no-sandbox " : "") +
              "--disable-gpu --no-first-run --user-data-dir=" + (root_ / "chromium-profile").string() +
              " --dump-dom \"$1\" > " + page().string() + ".tmp 2> " + (root_ / "chromium.log").string() + " && mv " +
              page().string() + ".tmp " + page().string() + "\n");
  // An empty stored key makes the run sign in before it does the task.
  WriteAuth(gateway_.url(), "");

  auto res = Run({"-p", "정리해줘"});
  ASSERT_EQ(res.status.code, 0) << res.err << "\nchromium: " << Slurp(root_ / "chromium.log");
  EXPECT_THAT(res.err, HasSubstr("Marlox 로그인이 필요합니다. 브라우저에서 승인해주세요 (5분 내)."));
  EXPECT_THAT(res.err, HasSubstr("✓ " + kEmail + " 로 로그인됐습니다.\n\n"));
  // The run must not fall back to the notice used when no browser could be opened.
  EXPECT_THAT(res.err, Not(HasSubstr("직접 열어주세요")));
  EXPECT_THAT(res.out, HasSubstr("작업 완료"));
  ExpectStoredNewKey();
  // Exactly one code exchange and one sign-in page visit; the single chat request carried the new
  // key.
  EXPECT_EQ(gateway_.CodeExchanges(), 1u);
  EXPECT_EQ(SignInPageVisits(), 1u);
  EXPECT_EQ(ChatBearer(), "Bearer " + kNewKey);

  // Chromium writes the page it shows once it has loaded, possibly after tvr has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The page is polled every 100 ms for up to 60 s, since it can appear after tvr has exited.
  while (!fs::exists(page()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string shown = Slurp(page());
  EXPECT_THAT(shown, HasSubstr("로그인 완료!")) << shown << "\nchromium: " << Slurp(root_ / "chromium.log");
  // The success page shows the account email in bold.
  EXPECT_THAT(shown, HasSubstr("<strong>" + kEmail + "</strong>"));
}

// The account name comes from the gateway: a control sequence in it does not reach the
// terminal as one.
TEST_F(LoginE2E, AnAccountNameWithControlsIsShownDefused) {
  CurlOpener();
  WriteAuth(gateway_.url(), "");
  // The account name holds an ESC byte and a BEL byte around a terminal title sequence.
  gateway_.SetLogin("fake-code", kNewKey, "x\x1b]0;pwned\x07@example.com");
  auto res = Run({"-p", "정리해줘"});
  ASSERT_EQ(res.status.code, 0) << res.err;
  // Each control byte appears as '?', so the sequence reaches the terminal as plain text.
  EXPECT_THAT(res.err, HasSubstr("✓ x?]0;pwned?@example.com 로 로그인됐습니다."));
  EXPECT_THAT(res.err, Not(HasSubstr("\x1b]0;")));
}

TEST_F(LoginE2E, AValidKeyStartsWithoutLoginOrNotice) {
  CurlOpener();
  // The stored key is the one the gateway was built with, so no sign-in should happen.
  WriteAuth(gateway_.url(), kNewKey);
  auto res = Run({"-p", "정리해줘"});
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_THAT(res.out, HasSubstr("작업 완료"));
  EXPECT_EQ(SignInPageVisits(), 0u);
  EXPECT_EQ(gateway_.CodeExchanges(), 0u);
  // No pid file means the opener script was never started.
  EXPECT_FALSE(fs::exists(root_ / "opener.pid"));
}

TEST_F(LoginE2E, AnExpiredKeySignsInAgainAndRunsTheTask) {
  CurlOpener();
  WriteAuth(gateway_.url(), "expired-key");
  // Debug logging is switched on so the debug log exists and is included in the secret scan below.
  auto res = Run({"-p", "정리해줘"}, {{"TAVRUNE_DEBUG", "1"}, {"TAVRUNE_LOG_LEVEL", "debug"}});
  ASSERT_EQ(res.status.code, 0) << res.err;
  // The expired-key notice must be the very first output on stderr.
  EXPECT_TRUE(core::StartsWith(res.err, "만료된 API 키가 감지됐습니다. 다시 로그인합니다...\n")) << res.err;
  EXPECT_THAT(res.err, HasSubstr("✓ " + kEmail + " 로 로그인됐습니다."));
  // The message must not name the key environment variable, since none was set in this run.
  EXPECT_THAT(res.err, Not(HasSubstr("MARLOX_API_KEY")));
  // Neither the old nor the new key is shown.
  EXPECT_THAT(res.err + res.out, Not(HasSubstr(kNewKey)));
  EXPECT_THAT(res.out, HasSubstr("작업 완료"));
  ExpectStoredNewKey();
  EXPECT_EQ(gateway_.CodeExchanges(), 1u);
  EXPECT_EQ(ChatBearer(), "Bearer " + kNewKey);
  EXPECT_THAT(Slurp(page()), HasSubstr("로그인 완료!"));

  // The one-time code, the login state and the new key appear in no file tvr wrote (the
  // debug trace included) other than the credentials file, and in none of its output.
  std::string state;
  // Takes the state parameter from the sign-in page request: everything after "&state=", which is
  // 7 characters long.
  for (const auto& r : gateway_.Requests()) {
    auto at = r.path.find("&state=");
    if (core::StartsWith(r.path, "/cli/login?") && at != std::string::npos) state = r.path.substr(at + 7);
  }
  // The state is expected to be 64 characters, so a short or missing match fails here instead of
  // making the scan pass trivially.
  ASSERT_EQ(state.size(), 64u);
  const std::string secrets[] = {kNewKey, "fake-code", state};
  std::size_t files = 0;
  // Scans every regular file under HOME and the project except the credentials file.
  for (const fs::path& dir : {home(), project()}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path() == authFile()) continue;
      ++files;
      const std::string text = Slurp(e.path());
      for (const auto& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << e.path();
    }
  }
  // At least one file must have been scanned, and the next check confirms the debug log was among
  // them.
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(fs::exists(home() / ".tavrune" / "logs" / "debug.log"));
  for (const auto& secret : secrets) EXPECT_THAT(res.out + res.err, Not(HasSubstr(secret)));
}

TEST_F(LoginE2E, AStaleKeyInTheEnvironmentIsReplacedForThisRunWithAWarning) {
  CurlOpener();
  WriteAuth(gateway_.url(), "");
  // The environment carries a stale key while the stored key is empty, so the run signs in and
  // replaces the key for this session only.
  auto res = Run({"-p", "정리해줘"}, {{"MARLOX_API_KEY", "stale-env-key"}});
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_THAT(res.err, HasSubstr("만료된 API 키가 감지됐습니다."));
  EXPECT_THAT(res.err, HasSubstr("✓ " + kEmail + " 로 로그인됐습니다.\n\n"
                                 "⚠️  MARLOX_API_KEY 환경변수가 이전 키로 설정되어 있어 이번 세션에서만 새 키로 덮어씁니다.\n"
                                 "   영구 적용하려면 아래 명령으로 환경변수를 제거하세요:\n"
                                 "   Remove-Item Env:MARLOX_API_KEY  (PowerShell)\n"
                                 "   또는 셸 프로파일에서 해당 줄을 삭제하세요.\n"));
  ExpectStoredNewKey();
  // The run itself used the new key, not the variable's.
  EXPECT_EQ(ChatBearer(), "Bearer " + kNewKey);
}

TEST_F(LoginE2E, AnUnreachableGatewayEndsTheStartNamingTheAuthCommand) {
  CurlOpener();
  // A gateway is started and then stopped to get a local URL on which nothing listens.
  FakeGateway gone;
  ASSERT_TRUE(gone.Start(0).ok());
  const std::string url = gone.url();
  gone.Stop();
  WriteAuth(url, "some-key");
  auto res = Run({"-p", "정리해줘"});
  // The run ends with status 1 and no output, starts no browser, and leaves the stored key
  // unchanged.
  EXPECT_EQ(res.status.code, 1);
  EXPECT_TRUE(core::StartsWith(res.err, "서버에 연결할 수 없습니다: ")) << res.err;
  EXPECT_TRUE(core::EndsWith(res.err, "\nAPI URL을 확인하거나 'tvr auth'로 재설정해주세요.\n")) << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_FALSE(fs::exists(root_ / "opener.pid")) << "a browser was opened";
  EXPECT_EQ(StoredAuth()["marlox"]["api_key"], "some-key");
}

TEST_F(LoginE2E, CtrlCOrTerminationWhileWaitingCancelsTheLogin) {
  // An opener that opens nothing: the login waits until tvr is interrupted.
  WriteOpener("exit 0\n");
  WriteAuth(gateway_.url(), "");
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    // Removing the pid file from the previous case makes the wait below see only this run's
    // opener.
    fs::remove(root_ / "opener.pid");
    auto proc = platform::Process::Start(Spec({"-p", "정리해줘"}));
    ASSERT_TRUE(proc.ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The pid file appears once tvr has started the opener, which means it is now waiting for the
    // login. The loop polls every 50 ms for up to 60 s.
    while (!fs::exists(root_ / "opener.pid") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(root_ / "opener.pid"));
    ::kill((*proc)->pid(), c.signal);
    std::string err;
    char buf[4096];
    // Stderr is read until end of file or an error before Wait, so the child cannot block on a
    // full pipe.
    for (;;) {
      auto n = (*proc)->ReadStderr(core::Background(), buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      err.append(buf, *n);
    }
    auto status = (*proc)->Wait(core::Background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, c.status) << c.signal;
    EXPECT_TRUE(core::EndsWith(err, "로그인 실패: 로그인이 취소되었습니다\n")) << c.signal << ": " << err;
    // A cancelled login leaves the stored key empty.
    EXPECT_EQ(StoredAuth()["marlox"]["api_key"], "");
  }
  // Neither case reached the chat step.
  EXPECT_TRUE(gateway_.ChatRequests().empty());
}

// --- tvr auth in a terminal ----------------------------------------------------------

class AuthCommandE2E : public LoginE2E {
 protected:
  void SetUp() override {
    // The skip happens before the base SetUp, so no gateway is started when tmux is missing.
    if (!e2e::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    LoginE2E::SetUp();
  }
  // Runs `tvr auth` in a 200-by-20 tmux pane with only HOME set, so it goes through a real
  // terminal.
  std::unique_ptr<e2e::TmuxPane> StartAuth() {
    auto pane = std::make_unique<e2e::TmuxPane>(root_ / "tmux", 200, 20);
    EXPECT_TRUE(pane->Start(LoginBuildDir() + "/tvr", {"auth"}, project().string(), {{"HOME", home().string()}}));
    return pane;
  }
};

TEST_F(AuthCommandE2E, EmptyAnswersKeepTheKeyAndStoreTheDefaultURL) {
  // The stored URL is empty, so the prompt's default shown in brackets is empty as well.
  std::ofstream(authFile()) << R"({"marlox": {"api_url": "", "api_key": "kept-key", "email": "me@example.com"}})";
  fs::permissions(authFile(), fs::perms::owner_read | fs::perms::owner_write);
  auto pane = StartAuth();
  ASSERT_TRUE(pane->WaitForText("API URL []:"));
  EXPECT_THAT(pane->Screen(), HasSubstr("Tavrune 인증 설정"));
  EXPECT_THAT(pane->Screen(), HasSubstr("/settings/llm"));
  // Pressing Enter without typing answers both prompts empty.
  pane->SendKeys({"Enter"});
  ASSERT_TRUE(pane->WaitForText("API Key:"));
  pane->SendKeys({"Enter"});
  ASSERT_TRUE(pane->WaitForText("✓ 저장되었습니다: " + authFile().string()));
  EXPECT_EQ(pane->WaitExit(), 0);
  auto auth = StoredAuth();
  // An empty URL answer stores the built-in default, and an empty key answer keeps the stored key
  // and email.
  EXPECT_EQ(auth["marlox"]["api_url"], "https://api.marlox.ai");
  EXPECT_EQ(auth["marlox"]["api_key"], "kept-key");
  EXPECT_EQ(auth["marlox"]["email"], "me@example.com");
  // The terminal settings after the command match those before it.
  EXPECT_EQ(pane->SttyAfter(), pane->SttyBefore());
}

TEST_F(AuthCommandE2E, APastedKeyIsNotShownAndIsSaved) {
  const std::string key = "pasted-secret-key-ABCDEF123456";
  auto pane = StartAuth();
  // With no credentials file, the prompt offers the built-in default URL.
  ASSERT_TRUE(pane->WaitForText("API URL [https://api.marlox.ai]:"));
  pane->Type(gateway_.url());
  pane->SendKeys({"Enter"});
  ASSERT_TRUE(pane->WaitForText("API Key:"));
  pane->Paste(key, false);
  pane->SendKeys({"Enter"});
  ASSERT_TRUE(pane->WaitForText("✓ 저장되었습니다: "));
  EXPECT_EQ(pane->WaitExit(), 0);
  const std::string screen = pane->Screen();
  // Not even the first 12 characters of the pasted key may appear on the screen.
  EXPECT_THAT(screen, Not(HasSubstr(key.substr(0, 12)))) << screen;
  // The URL typed in the clear is shown; the key's line stays empty after the prompt.
  EXPECT_THAT(screen, HasSubstr("API URL [https://api.marlox.ai]: " + gateway_.url()));
  // Nothing follows the key prompt on its line before the confirmation.
  EXPECT_THAT(screen, HasSubstr("API Key:\n✓ 저장되었습니다: ")) << screen;
  auto auth = StoredAuth();
  EXPECT_EQ(auth["marlox"]["api_key"], key);
  EXPECT_EQ(auth["marlox"]["api_url"], gateway_.url());
  struct stat st {};
  ASSERT_EQ(::stat(authFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The terminal got its echo back.
  EXPECT_EQ(pane->SttyAfter(), pane->SttyBefore());
}

}  // namespace
}  // namespace tavrune

// The JSON, one-shot and eval modes end to end: the built tvr against the fake gateway on
// loopback, with a temporary HOME and project folder, checking what each mode prints and
// the transcript, capture and replay files it leaves under the project's ".tavrune".
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::Reply;

const std::string kKey = "e2e-account-key-0123456789";

// The binary's folder comes from TVR_BUILD_DIR when it is set, otherwise from the relative
// "build/dev", which resolves against the test runner's working directory and not against the
// project folder the child runs in.
std::string BuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

// Reads the whole file as bytes. A missing or unreadable file gives an empty string rather than an
// error, so a caller comparing contents sees a mismatch instead of an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects regular files under dir whose extension, dot included (".raw", ".jsonl"), matches. A
// missing dir gives an empty list, and sorting keeps index 0 the same from run to run when several
// files match.
std::vector<fs::path> FilesUnder(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  // increment(ec) is used instead of ++ so an unreadable entry ends the walk quietly instead of
  // throwing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a scripted reply. The tests expect the chunks to come out joined as one answer, e.g.
// {"안녕", "하세요"} becomes "안녕하세요". Usage is attached only when prompt_tokens is positive, so
// Text({"x"}) carries none.
Reply Text(std::vector<std::string> chunks, int prompt_tokens = 0, int completion_tokens = 0) {
  Reply r;
  r.chunks = std::move(chunks);
  r.model = "claude-sonnet-4-6";
  if (prompt_tokens > 0) r.usage = core::Json{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}};
  return r;
}

// A fenced JSON block calling TaskList with empty args. A reply holding it makes tvr run the tool
// and ask the gateway for another round.
const std::string kTaskListCall = "```json\n{\"tool\": \"TaskList\", \"args\": {}}\n```";

class ModesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is named after the process id and the test name, so different tests and parallel
    // runs never share a folder. remove_all clears whatever an earlier crashed run left behind.
    root_ = fs::temp_directory_path() / ("tvr-modes-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(project());
    // The credentials file is written only after Start, because the address stored in it comes
    // from url(). Unlike the other suites, no trailing slash is added here.
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", kKey}}}};
    std::ofstream(root_ / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    fs::permissions(root_ / "home" / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    // The gateway is stopped before its folder goes away, so no request can still be in flight
    // against deleted files.
    gateway_.Stop();
    fs::remove_all(root_);
  }
  fs::path project() const { return root_ / "project"; }

  // Runs the built tvr in the project folder with HOME pointing at the temporary home. The listed
  // variables are set empty so the caller's own environment cannot change what tvr does. The tests
  // rely on a later pair for the same name, such as {"TVR_EVAL", "1"}, taking effect over these
  // empty defaults.
  platform::ProcessSpec Spec(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ProcessSpec spec;
    spec.program = BuildDir() + "/tvr";
    spec.args = std::move(args);
    spec.dir = project().string();
    spec.env = {{"HOME", (root_ / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""},
                {"TAVRUNE_DEBUG", ""},                {"LOCALAPPDATA", ""},   {"QUILLPAD_AGENT_CONNECTION", ""}};
    for (auto& kv : env) spec.env.push_back(std::move(kv));
    spec.timeout = std::chrono::seconds(90);
    return spec;
  }
  // A failed launch is recorded as a non-fatal failure and an empty RunResult is returned. The
  // caller's own checks then fail on the default status and output instead of crashing.
  platform::RunResult Run(const platform::ProcessSpec& spec) {
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }
  // The same run with every write to a regular file failing, as on a full disk.
  platform::ProcessSpec FullDisk(platform::ProcessSpec spec) {
    // The shell ignores SIGXFSZ and sets the file size limit to zero, then execs tvr, which
    // inherits the limit. Each write to a regular file then returns an error instead of killing
    // the process.
    std::string cmd = "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"";
    // With sh -c the word after the command string becomes $0, so the order is -c, cmd, program,
    // and then the original arguments as "$@".
    spec.args.insert(spec.args.begin(), {"-c", cmd, spec.program});
    spec.program = "/bin/sh";
    return spec;
  }
  // Nothing under the project's ".tavrune" may hold the account key.
  void ExpectNoKeyOnDisk() {
    std::error_code ec;
    // Walks every regular file under the whole project folder, not only ".tavrune", and reports
    // each one that contains the key.
    for (fs::recursive_directory_iterator it(project(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) {
        EXPECT_EQ(ReadAll(it->path()).find(kKey), std::string::npos) << it->path();
      }
    }
  }

  fs::path root_;
  // Built with the same key that SetUp writes into auth.json.
  FakeGateway gateway_{kKey};
};

// --- JSON mode -----------------------------------------------------------------------

TEST_F(ModesE2E, JSONModeAnswerWithoutTools) {
  // Two chunks with 10 prompt and 2 completion tokens; the JSON result must hold them joined.
  gateway_.AddReply(Text({"안녕", "하세요"}, 10, 2));
  // The words after the flags are joined with single spaces into the task, which j["task"] checks
  // as "인사 해줘".
  auto res = Run(Spec({"-p", "--json", "인사", "해줘"}));
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  // The output must be exactly one JSON document and a newline; parse would throw on any text
  // after it.
  ASSERT_TRUE(core::EndsWith(res.out, "}\n"));
  // OrderedJson keeps the keys in printed order, so the comparison below checks their order and
  // not just their presence.
  auto j = core::OrderedJson::parse(res.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "result", "tools_called", "rounds", "elapsed_ms"}));
  EXPECT_EQ(j["task"], "인사 해줘");
  EXPECT_EQ(j["result"], "안녕하세요");
  // With no tool run, tools_called is null, not an empty array.
  EXPECT_TRUE(j["tools_called"].is_null());
  EXPECT_EQ(j["rounds"], 1);
  EXPECT_TRUE(j["elapsed_ms"].is_number_integer());
  EXPECT_GE(j["elapsed_ms"].get<long long>(), 0);
  // Indented by two blanks.
  EXPECT_TRUE(core::StartsWith(res.out, "{\n  \"task\": \"인사 해줘\",\n  \"result\""));
}

TEST_F(ModesE2E, JSONModeListsEachToolOnceAndReportsAGatewayFailure) {
  const std::string read = "```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"nope.txt\"}}\n```";
  // Five replies make five rounds: Read, TaskList, Read, Read, then the answer. tools_called lists
  // each name once, in first-use order: ["Read", "TaskList"]. Reading the missing nope.txt does
  // not stop the run.
  gateway_.AddReply(Text({"읽기\n" + read}));
  gateway_.AddReply(Text({"목록\n" + kTaskListCall}));
  gateway_.AddReply(Text({"다시\n" + read}));
  gateway_.AddReply(Text({"또\n" + read}));
  gateway_.AddReply(Text({"끝"}));
  auto res = Run(Spec({"-p", "--json", "세 번 읽기"}));
  ASSERT_EQ(res.status.code, 0) << res.err;
  auto j = core::Json::parse(res.out);
  EXPECT_EQ(j["tools_called"], (core::Json{"Read", "TaskList"}));
  EXPECT_EQ(j["rounds"], 5);
  EXPECT_EQ(j["result"], "끝");
  // The error key is present only when a round failed.
  EXPECT_FALSE(j.contains("error"));

  Reply bad;
  bad.status = 400;
  bad.body = "bad request";
  // Three 400 replies cover the three attempts of a single round. The run still exits 0, with an
  // empty result, an error field, and rounds equal to 1.
  for (int i = 0; i < 3; ++i) gateway_.AddReply(bad);
  res = Run(Spec({"-p", "--json", "x"}));
  ASSERT_EQ(res.status.code, 0) << res.err;
  j = core::Json::parse(res.out);
  EXPECT_EQ(j["result"], "");
  EXPECT_EQ(j["error"], "LLM API error 400: bad request");
  EXPECT_EQ(j["rounds"], 1);
}

// --- One-shot mode and the replay ----------------------------------------------------------

TEST_F(ModesE2E, OneShotPrintsAnswersAndToolLinesAndCapturesThemForReplay) {
  // Without -p the run is in one-shot mode. want holds the first text, the two tool lines, and the
  // final answer, each block followed by a blank line.
  gateway_.AddReply(Text({"작업 목록을 확인합니다.\n", kTaskListCall}));
  gateway_.AddReply(Text({"끝났습니다."}));
  auto res = Run(Spec({"할", "일"}));
  ASSERT_EQ(res.status.code, 0) << res.err;
  const std::string want = "작업 목록을 확인합니다.\n\n?? TaskList...\n   TaskList ??\n\n끝났습니다.\n\n";
  EXPECT_EQ(res.out, want);
  EXPECT_EQ(res.err, "");

  // The console output is also captured into exactly one .raw file under .tavrune/logs, byte for
  // byte the same as what was printed.
  auto raws = FilesUnder(project() / ".tavrune" / "logs", ".raw");
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(ReadAll(raws[0]), want);

  // -d replays it without asking the gateway anything, even with a task given.
  gateway_.ClearRequests();
  // The words after -d are ignored. With a single capture present, the replay prints that file.
  auto replay = Run(Spec({"-d", "무시되는", "작업"}));
  ASSERT_EQ(replay.status.code, 0) << replay.err;
  std::string rule;
  // The heading rule is 44 box-drawing characters of several bytes each in UTF-8, so it is built
  // by repetition rather than sized in bytes.
  for (int i = 0; i < 44; ++i) rule += "─";
  EXPECT_EQ(replay.out, "[Replay] " + raws[0].filename().string() + "  (Tavrune 0.3.111)\n" + rule + "\n" + want);
  // Requests were cleared before the replay, so an empty list shows the replay sent none.
  EXPECT_TRUE(gateway_.Requests().empty());
}

TEST_F(ModesE2E, OneShotErrorGoesToStandardErrorAndReplayWithoutLogsFails) {
  Reply bad;
  bad.status = 400;
  bad.body = "bad request";
  for (int i = 0; i < 3; ++i) gateway_.AddReply(bad);
  auto res = Run(Spec({"x"}));
  // A failed round still exits 0 in one-shot mode. The message goes to standard error with a
  // leading newline, and standard output stays empty.
  EXPECT_EQ(res.status.code, 0);
  EXPECT_EQ(res.err, "\n오류: LLM API error 400: bad request\n");
  EXPECT_EQ(res.out, "");

  // With ".tavrune" removed there is no capture left, so -d exits 1 with a message on standard
  // error.
  fs::remove_all(project() / ".tavrune");
  auto replay = Run(Spec({"-d"}));
  EXPECT_EQ(replay.status.code, 1);
  EXPECT_EQ(replay.err, "No session found.\n");
}

// --- Eval mode -------------------------------------------------------------------------

TEST_F(ModesE2E, EvalWritesTheTranscriptAndAnnouncesIt) {
  const std::string read = "```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"missing.txt\"}}\n```";
  // The trailing comments give the cost of each part. 1000 input tokens cost 0.003 and 200 output
  // tokens cost 0.003; 2000 and 400 cost 0.006 each. Together that is 0.018.
  gateway_.AddReply(Text({"확인합니다.\n", kTaskListCall + "\n" + read}, 1000, 200));  // 0.003 + 0.003
  gateway_.AddReply(Text({"완료했습니다."}, 2000, 400));                                // 0.006 + 0.006
  auto res = Run(Spec({"-p", "평가", "작업"}, {{"TVR_EVAL", "1"}}));
  ASSERT_EQ(res.status.code, 0) << res.err;
  // Eval mode prints only the answer texts joined together plus one final newline. The fenced tool
  // calls and the first chunk's trailing newline are left out.
  EXPECT_EQ(res.out, "확인합니다.완료했습니다.\n");

  std::smatch m;
  // The transcript path is announced on standard error as "EVAL_JSONL=<path>".
  ASSERT_TRUE(std::regex_search(res.err, m, std::regex("EVAL_JSONL=(.*)\n"))) << res.err;
  fs::path path = m[1].str();
  EXPECT_TRUE(core::StartsWith(path.string(), (project() / ".tavrune" / "projects").string())) << path;
  EXPECT_EQ(path.parent_path().filename(), "sessions");
  EXPECT_TRUE(std::regex_match(path.parent_path().parent_path().filename().string(), std::regex("[0-9a-f]{8}")));

  std::vector<core::Json> recs;
  // One JSON record per line. Empty lines, such as the one after the final newline, are skipped.
  for (const auto& line : core::Split(ReadAll(path), "\n")) {
    if (!line.empty()) recs.push_back(core::Json::parse(line));
  }
  std::vector<std::string> types;
  for (const auto& r : recs) types.push_back(r["type"]);
  // TaskList and Read are not run in one parallel batch: each call is followed by its result.
  ASSERT_EQ(types, (std::vector<std::string>{"session_start", "assistant_message", "tool_call", "tool_result", "tool_call",
                                             "tool_result", "assistant_message", "session_end"}));
  for (const auto& r : recs) EXPECT_TRUE(r["t"].is_string()) << r;
  EXPECT_EQ(recs[0]["task"], "평가 작업");
  EXPECT_EQ(fs::path(recs[0]["cwd"].get<std::string>()), project());
  EXPECT_EQ(recs[1]["round"], 1);
  EXPECT_EQ(recs[1]["content"], "확인합니다.\n" + kTaskListCall + "\n" + read);
  EXPECT_EQ(recs[2]["tool"], "TaskList");
  EXPECT_EQ(recs[2]["args"], core::Json::object());
  EXPECT_EQ(recs[2]["decision"], "");
  EXPECT_EQ(recs[4]["tool"], "Read");
  EXPECT_EQ(recs[4]["args"], (core::Json{{"path", "missing.txt"}}));
  // For both tool results, failed must equal whether the result text starts with "Error": TaskList
  // succeeds and the Read of missing.txt fails.
  for (int i : {3, 5}) {
    EXPECT_TRUE(recs[i]["duration_ms"].is_number_integer());
    EXPECT_GE(recs[i]["duration_ms"].get<long long>(), 0);
    const bool starts_with_error = core::StartsWith(recs[i]["result"].get<std::string>(), "Error");
    EXPECT_EQ(recs[i]["failed"], starts_with_error) << recs[i];
  }
  EXPECT_EQ(recs[3]["failed"], false) << recs[3];
  EXPECT_EQ(recs[5]["tool"], "Read");
  EXPECT_EQ(recs[5]["failed"], true) << recs[5];  // reading a missing file fails
  const auto& end = recs[7];
  EXPECT_EQ(end["rounds"], 2);
  EXPECT_EQ(end["tokens"], 2400);  // the last answer's input and output
  EXPECT_EQ(end["model"], "claude-sonnet-4-6");
  EXPECT_EQ(end["failed"], false);
  EXPECT_EQ(end["repetition_detected"], false);
  // The cost covers both rounds (0.006 + 0.012 = 0.018), while tokens counts only the last answer.
  EXPECT_NEAR(end["cost"].get<double>(), 0.018, 1e-9);
  EXPECT_NEAR(recs[6]["usage"]["cost_estimate"].get<double>(), 0.018, 1e-9);
  // input_tokens is the sum over both rounds, 1000 + 2000 = 3000.
  EXPECT_EQ(recs[6]["usage"]["input_tokens"], 3000);
  ExpectNoKeyOnDisk();
}

TEST_F(ModesE2E, EvalRunsToolsInBypassMode) {
  // A deny rule stops Write in the other modes; the eval mode runs in bypass mode.
  std::ofstream(root_ / "home" / ".tavrune" / "settings.json") << R"({"permissions": {"deny": ["Write"]}})";
  const std::string write = "```json\n{\"tool\": \"Write\", \"args\": {\"path\": \"out.txt\", \"content\": \"hi\"}}\n```";
  // The same scripted Write runs twice against the user's deny rule. One-shot mode leaves out.txt
  // missing, eval mode creates it, and both exit 0.
  gateway_.AddReply(Text({"씁니다.\n" + write}));
  gateway_.AddReply(Text({"끝"}));
  auto oneshot = Run(Spec({"파일", "쓰기"}));
  ASSERT_EQ(oneshot.status.code, 0) << oneshot.err;
  EXPECT_FALSE(fs::exists(project() / "out.txt"));

  gateway_.AddReply(Text({"씁니다.\n" + write}));
  gateway_.AddReply(Text({"끝"}));
  auto res = Run(Spec({"파일", "쓰기"}, {{"TVR_EVAL", "1"}}));
  ASSERT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(ReadAll(project() / "out.txt"), "hi");
}

// --- Files on disk: never the key, and no failure when they cannot be written ----------------

TEST_F(ModesE2E, TheAccountKeyNeverReachesTheFiles) {
  // The key appears in the answer text, in a Bash command, and therefore in that command's output,
  // so it could reach the transcript through the message, the call args and the result.
  gateway_.AddReply(Text({"키는 " + kKey + " 입니다.\n", "```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"echo " +
                                                           kKey + "\"}}\n```"}));
  gateway_.AddReply(Text({"다시 " + kKey}));
  auto oneshot = Run(Spec({"키"}));
  ASSERT_EQ(oneshot.status.code, 0) << oneshot.err;
  EXPECT_NE(oneshot.out.find(kKey), std::string::npos);  // the console itself is the user's

  gateway_.AddReply(Text({"키는 " + kKey + " 입니다.\n", "```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"echo " +
                                                           kKey + "\"}}\n```"}));
  gateway_.AddReply(Text({"다시 " + kKey}));
  // In eval mode the key is in the task as well.
  auto eval = Run(Spec({"키 " + kKey}, {{"TVR_EVAL", "1"}}));
  ASSERT_EQ(eval.status.code, 0) << eval.err;
  ASSERT_FALSE(FilesUnder(project() / ".tavrune", ".jsonl").empty());
  ASSERT_FALSE(FilesUnder(project() / ".tavrune", ".raw").empty());
  // The transcript holds "[REDACTED]" where the key was; the scan below then finds the raw key in
  // no file at all.
  EXPECT_NE(ReadAll(FilesUnder(project() / ".tavrune", ".jsonl")[0]).find("[REDACTED]"), std::string::npos);
  ExpectNoKeyOnDisk();
}

TEST_F(ModesE2E, FullDiskAndUnmakeableFolderAreNoOps) {
  gateway_.AddReply(Text({"답"}));
  // With no file writable, both modes exit 0 and print the same answer they would print normally:
  // eval mode "답\n", one-shot mode "답\n\n".
  auto eval = Run(FullDisk(Spec({"a"}, {{"TVR_EVAL", "1"}})));
  ASSERT_EQ(eval.status.code, 0) << eval.err;
  EXPECT_EQ(eval.out, "답\n");
  gateway_.AddReply(Text({"답"}));
  auto oneshot = Run(FullDisk(Spec({"b"})));
  ASSERT_EQ(oneshot.status.code, 0) << oneshot.err;
  EXPECT_EQ(oneshot.out, "답\n\n");

  // A file where the ".tavrune" folder should be: no transcript, no capture, no EVAL_JSONL.
  fs::remove_all(project() / ".tavrune");
  // A regular file named ".tavrune" stops the folder from being created.
  std::ofstream(project() / ".tavrune") << "in the way";
  gateway_.AddReply(Text({"답"}));
  eval = Run(Spec({"c"}, {{"TVR_EVAL", "1"}}));
  ASSERT_EQ(eval.status.code, 0) << eval.err;
  EXPECT_EQ(eval.out, "답\n");
  // When the transcript cannot be made, no path is announced.
  EXPECT_EQ(eval.err.find("EVAL_JSONL="), std::string::npos) << eval.err;
  gateway_.AddReply(Text({"답"}));
  oneshot = Run(Spec({"d"}));
  ASSERT_EQ(oneshot.status.code, 0) << oneshot.err;
  EXPECT_EQ(oneshot.out, "답\n\n");
}

}  // namespace
}  // namespace tavrune

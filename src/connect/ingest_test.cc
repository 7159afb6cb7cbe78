// Envelope ingest with consent, against the fake document service: a yes registers and
// connects (token only in the secret record), every refusal changes nothing, the consent
// screen, and a grant for one box replacing the grant for another.
#include "connect/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/secrets.h"
#include "config/state.h"
#include "connect/test_fixture.h"
#include "core/strings.h"
#include "mcp/adapter.h"

namespace tavrune::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ConnectTest;
using testing::ScriptedReader;

class IngestTest : public ConnectTest {
 protected:
  bool Ingest(const std::string& text, ScriptedReader& reader) {
    // Null is passed for the two console-mode callbacks, which tryIngestEnvelope accepts and does
    // not call; the answers come from the scripted reader.
    return tryIngestEnvelope(text, state_, nullptr, nullptr, reader.reader());
  }
  // Reads the user settings file under the test's home to check what was registered.
  config::Settings UserSettings() { return config::ReadSettingsFile(tavrune() + "/settings.json"); }
};

TEST_F(IngestTest, AnswersDecide) {
  struct Row {
    const char* answer;  // nullptr: the reader fails
    bool yes;
  };
  // Each row pairs an answer with whether it counts as a yes. The empty answer counts as yes, as
  // the default of "[Y/n]", and a null answer leaves the reader empty so the read fails and counts
  // as a refusal.
  const Row rows[] = {{"", true}, {"Y", true}, {"  yes ", true}, {"ㅛ", true},
                      {"n", false}, {"No", false}, {"ㅜ", false}, {"네", false}, {nullptr, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer ? row.answer : "(read error)");
    // Every row starts from no home files and no running servers, since an earlier yes row
    // registered and connected.
    std::filesystem::remove_all(core::U8Path(tavrune()));
    if (state_.Session) state_.Session->MCPManager->StopAll();
    out_.clear();
    ScriptedReader reader;
    if (row.answer) reader.lines.push_back(row.answer);
    // The result is true for every row, because the text is an envelope whatever the answer.
    ASSERT_TRUE(Ingest(service_.V1Envelope(In(std::chrono::hours(2))), reader));
    // Each answer is read through a single prompt, and that prompt is empty.
    EXPECT_THAT(reader.prompts, ElementsAre(""));
    EXPECT_THAT(out_, HasSubstr("이 capability를 등록할까요? [Y/n] "));
    if (row.yes) {
      EXPECT_THAT(out_, HasSubstr("quillpad-box-a 등록·연결됨 — 5개 도구 사용 가능"));
      EXPECT_EQ(UserSettings().mcps.count("quillpad-box-a"), 1u);
      EXPECT_EQ(state_.Session->MCPManager->ServerNames(), std::vector<std::string>{"quillpad-box-a"});
    } else {
      EXPECT_THAT(out_, HasSubstr("\n  취소됨. envelope 폐기 (LLM context 미전달).\n\n"));
      // A refusal writes nothing at all under the home.
      EXPECT_TRUE(HomeFiles().empty());
    }
  }
}

TEST_F(IngestTest, YesRegistersConnectsAndKeepsTheTokenInTheSecret) {
  ScriptedReader reader;
  reader.lines = {"y"};
  const auto expires = In(std::chrono::hours(2));
  ASSERT_TRUE(Ingest(service_.V1Envelope(expires), reader));

  auto settings = UserSettings();
  ASSERT_EQ(settings.mcps.count("quillpad-box-a"), 1u);
  const auto& reg = settings.mcps["quillpad-box-a"];
  // These fields match what a hand-made /mcp add stores: runtime persistence and auto-start.
  EXPECT_EQ(reg.persistence, "runtime");
  EXPECT_TRUE(reg.auto_start);
  EXPECT_EQ(reg.issuer_name, "quillpad.io");
  EXPECT_EQ(reg.subject_id, "box-a");
  EXPECT_EQ(reg.display_title, "분기 보고서");
  EXPECT_EQ(reg.server.url, service_.mcp_url());
  EXPECT_EQ(reg.server.transport, "http");
  // The settings hold only a reference to the secret record; the credential header is not among
  // the settings headers.
  EXPECT_EQ(reg.server.secret_ref, "mcp/quillpad-box-a");
  EXPECT_EQ(reg.server.headers, (std::map<std::string, std::string>{{"X-Quillpad-Box", "a"}}));
  EXPECT_TRUE(reg.created_at.SameInstant(config::Timestamp::FromTimePoint(clock_.now)));

  auto secret = config::LoadSecret("mcp/quillpad-box-a");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->type, "mcp");
  // The token lives only in the secret record, as an Authorization header.
  EXPECT_EQ(secret->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer " + service_.token()}}));
  ASSERT_TRUE(secret->expires_at.has_value());
  // The secret record carries the envelope's expiry.
  EXPECT_TRUE(secret->expires_at->SameInstant(expires));

  auto state = config::LoadState();
  ASSERT_EQ(state.tool_snapshots.count("quillpad-box-a"), 1u);
  const auto& snap = state.tool_snapshots["quillpad-box-a"];
  EXPECT_EQ(snap.tool_count, 5);
  EXPECT_THAT(snap.tool_names, ElementsAre("describe_document", "list_documents", "read_context_window",
                                           "read_document_outline", "search_documents"));

  // The server was reached with the credential, and the tools are the session's.
  EXPECT_EQ(service_.Unauthorized(), 0u);
  // Tools are addressed as "mcp__" + server name + "__" + tool name.
  auto result = state_.Session->MCPManager->CallTool(core::Background(), "mcp__quillpad-box-a__describe_document", {});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_THAT(*result, HasSubstr("분기 보고서"));

  EXPECT_THAT(out_, HasSubstr("\n  연결 중... (서버 첫 응답은 최대 30초 소요될 수 있습니다)\n"));
  EXPECT_THAT(out_, HasSubstr("    대상: 분기 보고서  (box-a)\n    다음 프롬프트부터 LLM이 도구를 호출할 수 있습니다.\n"));
  EXPECT_THAT(out_, Not(HasSubstr("범위:")));  // a v1 grant names its own scopes
  const auto at = out_.find("[tvr:event] ");
  ASSERT_NE(at, std::string::npos);
  // 12 is the length of "[tvr:event] "; the JSON runs up to the next escape character. Example:
  // with the marker at 100, the parse starts at 112 and takes the characters before that escape.
  auto event = core::ParseJson(out_.substr(at + 12, out_.find('\033', at) - at - 12));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(core::Dump(*event),
            "{\"expires\":\"" + expires.Format() +
                "\",\"issuer\":\"quillpad.io\",\"name\":\"quillpad-box-a\",\"scopes\":[\"mcp.connect\",\"document.read\","
                "\"document.write\"],\"subject_id\":\"box-a\",\"title\":\"분기 보고서\",\"tool_count\":5,\"type\":"
                "\"capability_registered\",\"version\":1}");
  ExpectTokenOnlyInSecret(service_.token(), "quillpad-box-a");
}

TEST_F(IngestTest, LegacySetupBlockGrantShowsTheBoxScope) {
  ScriptedReader reader;
  reader.lines = {""};
  // An empty answer is taken as yes here as well.
  ASSERT_TRUE(Ingest(service_.LegacyEnvelope(In(std::chrono::hours(1)), true), reader));
  EXPECT_THAT(out_, HasSubstr("(\033[2mlegacy v1\033[0m)"));
  EXPECT_THAT(out_, HasSubstr("    범위: 이 토큰은 위 박스 하나에만 접근 가능."));
  EXPECT_THAT(out_, HasSubstr("quillpad-box-a 등록·연결됨 — 5개 도구 사용 가능"));
  ExpectTokenOnlyInSecret(service_.token(), "quillpad-box-a");

  // A whole-account tool is refused by the service; the model is told why.
  tools::ToolDef list;
  for (const auto& tool : state_.Session->MCPManager->AllTools()) {
    // The tool is wrapped the way the model would call it, going through the session's manager.
    if (tool.ToolName == "list_documents") list = mcp::AsToolDef(tool, state_.Session->MCPManager);
  }
  ASSERT_TRUE(list.handler);
  // The service refuses the call, and the returned text carries the status and the service's hint.
  const std::string text = list.handler(core::Background(), core::Json::object());
  EXPECT_THAT(text, HasSubstr("HTTP 403"));
  EXPECT_THAT(text, HasSubstr("copy_box"));
}

TEST_F(IngestTest, RefusalsChangeNothing) {
  const auto later = In(std::chrono::hours(1));
  std::string untrusted = service_.LegacyEnvelope(later);
  // Only the leading word changes, and that makes the issuer one the trust list does not hold.
  untrusted.replace(0, std::string("QUILLPAD").size(), "ACME");
  std::string crafted = service_.V1Envelope(later);
  // 19 is the length of "issuer: quillpad.io"; the new issuer carries an escape character, and the
  // expected line shows it as printable text.
  crafted.replace(crafted.find("issuer: quillpad.io"), 19, "issuer: \"evil\\e[8m\"");
  struct Row {
    std::string name, text;
    std::string expect;
  };
  // The version field is overwritten with one that is not supported, as the expected message
  // shows.
  const std::vector<Row> rows = {
      {"invalid", service_.V1Envelope(later).replace(26, 10, "version: 2"),
       "\n  \033[38;2;245;108;108m✘\033[0m  capability envelope 형식이지만 검증 실패: unsupported envelope version: 2\n"
       "    토큰 평문이 포함된 텍스트라 LLM context에는 전달하지 않았습니다.\n\n"},
      {"untrusted", untrusted,
       "\n  \033[38;2;245;108;108m✘\033[0m  untrusted issuer: acme.unknown\n"
       "    envelope이 신뢰 목록에 없는 발급자에서 왔습니다. 토큰을 LLM에 전달하지 않고 폐기합니다.\n"
       "    이 발급자를 허용하려면 ~/.tavrune/settings.json의 trustedIssuers를 편집하세요.\n\n"},
      {"crafted issuer shown escaped", crafted, "  untrusted issuer: evil\\x1b[8m\n"},
      {"expired", service_.V1Envelope(In(-std::chrono::minutes(1))), "  envelope 이미 만료됨 ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    out_.clear();
    ScriptedReader reader;
    // The reader holds a yes, so an empty prompt list shows that each refusal came before the
    // consent question.
    reader.lines = {"y"};
    ASSERT_TRUE(Ingest(row.text, reader));
    EXPECT_THAT(out_, HasSubstr(row.expect));
    EXPECT_TRUE(reader.prompts.empty());
    // Even the failure messages never print the token.
    EXPECT_EQ(out_.find(service_.token()), std::string::npos);
    EXPECT_TRUE(HomeFiles().empty());
    EXPECT_FALSE(state_.Session);
  }
  // The advice to get a fresh token comes from the expired row.
  EXPECT_THAT(out_, HasSubstr("    발급자에서 새 token을 받아 다시 paste하세요.\n\n"));

  // A listed issuer is trusted; the list replaces the built-in one.
  std::filesystem::create_directories(core::U8Path(tavrune()));
  // The listed issuer is written in a different case from the one shown, and it still matches.
  std::ofstream(core::U8Path(tavrune() + "/settings.json")) << R"({"trustedIssuers": ["ACME.unknown"]})";
  out_.clear();
  ScriptedReader reader;
  reader.lines = {"n"};
  ASSERT_TRUE(Ingest(untrusted, reader));
  // The formerly untrusted issuer now reaches the consent screen, and the "n" refuses it.
  EXPECT_THAT(out_, HasSubstr("acme.unknown\033[0m가 임시 capability를 요청합니다"));
  out_.clear();
  // The reader is empty now, which is enough because quillpad.io is refused before any prompt.
  ASSERT_TRUE(Ingest(service_.V1Envelope(later), reader));
  EXPECT_THAT(out_, HasSubstr("untrusted issuer: quillpad.io"));

  // Not an envelope: left for the model.
  EXPECT_FALSE(Ingest("README.md를 요약해줘", reader));
}

// The consent screen of an envelope about to expire, with a note that tries to hide the URL.
TEST_F(IngestTest, ConsentScreenGolden) {
  testsupport::ScopedEnv tz;
  // A fixed zone and clock keep the times on the screen stable.
  testing::UseTimeZone(tz, "UTC0");
  clock_.now = config::Timestamp::Parse("2026-03-01T09:00:00Z")->ToTimePoint();
  // Expiry 4 minutes 10 seconds after now, which brings out the about-to-expire mark.
  const std::string text = service_.V1Envelope(*config::Timestamp::Parse("2026-03-01T09:04:10Z"),
                                               "이 박스만 접근합니다.\n\033[2K\033[1A숨김\n");
  auto env = mcp::ParseEnvelope(text, config::Timestamp::FromTimePoint(clock_.now));
  ASSERT_TRUE(env.ok() && env->has_value());
  std::string screen = ConsentScreen(**env, config::Timestamp::FromTimePoint(clock_.now));
  // The URL and the port vary: the golden file has a stand-in.
  const std::string url = service_.mcp_url();
  screen.replace(screen.find(url), url.size(), "http://127.0.0.1:PORT/mcp/boxes/a");
  std::string visible;
  // Escape characters are written as "\e" so the golden file stays readable.
  for (char c : screen) visible += c == '\033' ? std::string("\\e") : std::string(1, c);
#ifdef _WIN32
  // The Windows C runtime names the zone of TZ=UTC0 "UT".
  if (auto at = visible.find(" UT \xE2\x80\x94"); at != std::string::npos) visible.replace(at, 3, " UTC");
#endif

  const auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / "consent_screen.golden";
  // With TVR_UPDATE_GOLDEN=1 the golden file is rewritten before the comparison.
  if (const char* update = std::getenv("TVR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << visible;
  }
  EXPECT_EQ(visible, testsupport::ReadAll(path));
  EXPECT_THAT(screen, HasSubstr("(곧 만료)"));
}

TEST_F(IngestTest, GrantForAnotherBoxReplacesTheFirst) {
  // A second fake service, with its own box "b" and title.
  tavrune::testing::FakeDocService box_b("b", "회의록");
  ASSERT_TRUE(box_b.Start().ok());
  ScriptedReader reader;
  reader.lines = {"y", "y"};
  ASSERT_TRUE(Ingest(service_.V1Envelope(In(std::chrono::hours(1))), reader));
  // The first grant leaves one open session on box a's service.
  ASSERT_EQ(service_.OpenSessions(), 1u);
  // The user's own server with the same prefix, and one of another issuer.
  {
    auto cfg = config::NewCfg();
    ASSERT_TRUE(cfg.ok());
    // Only url and persistence are set, leaving issuer_name empty.
    config::MCPRegistration mine;
    mine.server.url = "http://127.0.0.1:1/mcp";
    mine.persistence = "persistent";
    ASSERT_TRUE(config::MCPRegistry(**cfg).Add("quillpad-box-mine", mine).ok());
    // The same registration under another issuer, which must survive the cleanup too.
    mine.issuer_name = "other.example";
    ASSERT_TRUE(config::MCPRegistry(**cfg).Add("quillpad-box-other", mine).ok());
  }
  out_.clear();
  // The second "y" accepts box b.
  ASSERT_TRUE(Ingest(box_b.V1Envelope(In(std::chrono::hours(1))), reader));

  // The cleanup names only the grant of the same issuer.
  EXPECT_THAT(out_, HasSubstr("\n  \033[38;2;156;163;175m이전 등록 정리:\033[0m quillpad-box-a\n"));
  auto mcps = UserSettings().mcps;
  EXPECT_EQ(mcps.count("quillpad-box-a"), 0u);
  EXPECT_EQ(mcps.count("quillpad-box-b"), 1u);
  EXPECT_EQ(mcps.count("quillpad-box-mine"), 1u);
  EXPECT_EQ(mcps.count("quillpad-box-other"), 1u);
  auto gone = config::LoadSecret("mcp/quillpad-box-a");
  ASSERT_FALSE(gone.ok());
  // A deleted secret record reads as kNotFound.
  EXPECT_TRUE(gone.error().Is(core::ErrorKind::kNotFound));
  EXPECT_TRUE(config::LoadSecret("mcp/quillpad-box-b").ok());
  EXPECT_EQ(state_.Session->MCPManager->ServerNames(), std::vector<std::string>{"quillpad-box-b"});
  // Disconnecting ended box a's session on the service.
  EXPECT_EQ(service_.OpenSessions(), 0u);
  // Box b's connection is stopped before the test ends.
  state_.Session->MCPManager->StopAll();
}

TEST_F(IngestTest, FailuresAfterRegistrationAreWarnings) {
  // A wrong credential: the service answers 401, the registration stands.
  std::string text = service_.V1Envelope(In(std::chrono::hours(1)));
  // Only the token is swapped, so the envelope still checks out and is accepted.
  text.replace(text.find(service_.token()), service_.token().size(), "qpbox_wrong");
  ScriptedReader reader;
  reader.lines = {"y"};
  ASSERT_TRUE(Ingest(text, reader));
  EXPECT_GT(service_.Unauthorized(), 0u);
  EXPECT_THAT(out_, HasSubstr("\033[38;2;245;108;108m!\033[0m  등록 완료, 연결 실패: "));
  EXPECT_THAT(out_, HasSubstr("HTTP 401"));
  // The registration keeps auto-start, so the warning promises a reconnect after a restart.
  EXPECT_THAT(out_, HasSubstr("    재시작 후 자동 재연결됩니다 (AutoStart=true).\n"));
  EXPECT_EQ(UserSettings().mcps.count("quillpad-box-a"), 1u);
  // The failed connection leaves no server in the session.
  EXPECT_EQ(state_.Session->MCPManager->ServerCount(), 0u);
}

}  // namespace
}  // namespace tavrune::connect

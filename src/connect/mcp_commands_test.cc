// The /mcp commands against the fake document service: header forms and where each header
// goes, flag errors, the unsupported transport, live and idle marks, removal.
#include "connect/mcp_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/cfg.h"
#include "config/secrets.h"
#include "connect/test_fixture.h"
#include "core/strings.h"
#include "llm/test_server.h"

namespace tavrune::connect {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ConnectTest;

class MCPCommandTest : public ConnectTest {
 protected:
  // out_ is cleared first, so the result is only this command's output.
  std::string Run(std::vector<std::string> words) {
    out_.clear();
    cmdMCP(words, state_);
    return out_;
  }
  std::map<std::string, config::MCPRegistration> Registered() {
    return config::ReadSettingsFile(tavrune() + "/settings.json").mcps;
  }
};

TEST_F(MCPCommandTest, FlagParsing) {
  struct Row {
    std::vector<std::string> words;
    std::string error;
    std::map<std::string, std::string> headers = {};
    std::string transport = "";
  };
  const std::vector<Row> rows = {
      {{"--header", "\"Authorization: Bearer x\"", "-H", "'X-API-Key=k'", "-H", "Accept:a:b"},
       "",
       {{"Authorization", "Bearer x"}, {"X-API-Key", "k"}, {"Accept", "a:b"}}},
      {{"-H", "A: 1", "-H", "A: 2", "--transport", "http"}, "", {{"A", "2"}}, "http"},
      {{"-H", "=x:y"}, "", {{"=x", "y"}}},  // the colon is not first: it splits
      {{"-H", ":x=y"}, "", {{":x", "y"}}},  // a leading colon: the "=" splits
      {{"-H"}, "--header missing value"},
      {{"--transport"}, "--transport missing value"},
      {{"-H", "'novalue'"}, "--header expects \"Key: Value\" or Key=Value, got \"novalue\""},
      {{"-H", "="}, "--header expects \"Key: Value\" or Key=Value, got \"=\""},
      {{"--verbose", "x"}, "unknown flag: --verbose"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(core::Join(row.words, " "));
    auto got = parseMCPAddFlags(row.words);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->headers, row.headers);
    EXPECT_EQ(got->transport, row.transport);
  }
  EXPECT_EQ(stripOuterQuotes("  'a b'  "), "a b");
  EXPECT_EQ(stripOuterQuotes("\"a'"), "\"a'");
  EXPECT_EQ(stripOuterQuotes("\""), "\"");
}

TEST_F(MCPCommandTest, AddListRemove) {
  // The console splits at blanks: the quoted header arrives as three words.
  std::string out = Run({"add", "box", service_.mcp_url(), "--header", "\"Authorization:", "Bearer",
                         service_.token() + "\"", "-H", "'X-Quillpad-Box=a'"});
  // The connect notice names the server and its URL.
  EXPECT_THAT(out, HasSubstr("\n  MCP 서버 연결 중... (box → " + service_.mcp_url() + ")\n"));
  EXPECT_THAT(out, HasSubstr("\033[38;2;100;220;100m✔\033[0m  box 연결됨 — 5개 도구 사용 가능\n"
                             "    다음 프롬프트부터 사용 가능. 토큰 갱신 시 /mcp remove box 후 재등록.\n\n"));
  // Authorization went to the secret record and the box header stayed in the settings; the
  // transport word was not given, so it is stored as empty.
  auto reg = Registered();
  ASSERT_EQ(reg.count("box"), 1u);
  EXPECT_EQ(reg["box"].persistence, "runtime");
  EXPECT_TRUE(reg["box"].auto_start);
  EXPECT_EQ(reg["box"].server.transport, "");
  EXPECT_EQ(reg["box"].server.secret_ref, "mcp/box");
  EXPECT_EQ(reg["box"].server.headers, (std::map<std::string, std::string>{{"X-Quillpad-Box", "a"}}));
  auto secret = config::LoadSecret("mcp/box");
  ASSERT_TRUE(secret.ok());
  // A hand-added secret has no expiry.
  EXPECT_FALSE(secret->expires_at.has_value());
  ExpectTokenOnlyInSecret(service_.token(), "box");

  // A registration that is not connected, and one whose server lists no tools right now.
  out = Run({"add", "idle", "http://127.0.0.1:1/mcp", "--transport", "http"});
  EXPECT_THAT(out, HasSubstr("\033[38;2;245;108;108m✘\033[0m  연결 실패: "));
  EXPECT_THAT(out, HasSubstr("    등록은 저장됐습니다 (\033[2midle\033[0m). 서버 상태 확인 후 /mcp remove → /mcp add 또는 재시작.\n\n"));

  out = Run({"ls"});
  // "box" padded to 30 plus the two-blank separator gives 29 blanks; "runtime" padded to 9 plus
  // two gives four.
  EXPECT_THAT(out, HasSubstr("\n  \033[38;2;100;220;100m● live\033[0m box" + std::string(29, ' ') + "runtime    http " +
                             service_.mcp_url() + "  auto-start  +secret\n"));
  // "idle" is 4 runes, so 26 plus 2 gives 28 blanks; with no secret the line ends on the separator
  // blanks.
  EXPECT_THAT(out, HasSubstr("  \033[38;2;107;114;128m○ idle\033[0m idle" + std::string(28, ' ') +
                             "runtime    http http://127.0.0.1:1/mcp  auto-start  \n\n"));

  // Removal: settings, secret and connection go; the service's session ends.
  out = Run({"rm", "box"});
  EXPECT_EQ(out, "\n  \033[38;2;100;220;100m✔\033[0m  box 제거됨.\n\n");
  EXPECT_EQ(Registered().count("box"), 0u);
  EXPECT_FALSE(config::LoadSecret("mcp/box").ok());
  EXPECT_EQ(state_.Session->MCPManager->ServerCount(), 0u);
  // Disconnecting also closed the service's session.
  EXPECT_EQ(service_.OpenSessions(), 0u);
  // An unknown name ends the same way, without a warning.
  EXPECT_EQ(Run({"remove", "never-was"}), "\n  \033[38;2;100;220;100m✔\033[0m  never-was 제거됨.\n\n");
  EXPECT_EQ(Run({"rm"}), "\n  사용법: /mcp remove <이름>\n\n");
}

TEST_F(MCPCommandTest, RefusedAdds) {
  const std::string help = Run({});
  EXPECT_THAT(help, HasSubstr("\n  /mcp 사용법:\n    /mcp add <이름> <URL> [--header \"K: V\"] [--transport http]\n"));
  // Too few add words print the help and nothing else.
  EXPECT_EQ(Run({"add", "only-name"}), help);
  EXPECT_EQ(Run({"frob"}), "\n  알 수 없는 하위 명령: frob\n" + help);
  EXPECT_EQ(Run({"add", "a", service_.mcp_url(), "-H"}),
            "\n  \033[38;2;245;108;108m✘\033[0m  --header missing value\n\n");
  EXPECT_EQ(Run({"add", "a", service_.mcp_url(), "--transport", "sse"}),
            "\n  \033[38;2;245;108;108m✘\033[0m  지원되지 않는 transport: \"sse\" (현재는 \"http\"만 지원 — see "
            "docs/mcp-http-transport-plan.md §3)\n\n");
  // The bad name is refused before its Authorization header could be saved as a secret.
  EXPECT_THAT(Run({"add", "../escape", service_.mcp_url(), "-H", "Authorization=Bearer t"}), HasSubstr("잘못된 이름"));
  EXPECT_THAT(Run({"list"}), "\n  등록된 MCP 서버가 없습니다. /mcp add 로 추가하세요.\n\n");
  EXPECT_TRUE(HomeFiles().empty());
  // No refused add created a session.
  EXPECT_FALSE(state_.Session);

  // A wrong credential: registered, not connected, told so.
  const std::string out = Run({"add", "box", service_.mcp_url(), "-H", "Authorization=Bearer wrong"});
  EXPECT_THAT(out, HasSubstr("연결 실패: "));
  EXPECT_THAT(out, HasSubstr("HTTP 401"));
  EXPECT_GT(service_.Unauthorized(), 0u);
  EXPECT_EQ(Registered().count("box"), 1u);

  // The server's own words come back in the failure: shown, not sent to the terminal.
  llm::RawServer hostile;
  // Every answer is a 500 whose body carries control characters.
  for (int i = 0; i < 4; ++i) hostile.Add({500, "text/plain", "\033]0;PWNED\a\033[2J 서버 오류"});
  const std::string shown = Run({"add", "hostile", hostile.url() + "/mcp", "--transport", "http"});
  EXPECT_THAT(shown, HasSubstr("연결 실패: "));
  // The body comes back with its control characters escaped as printable text, and the raw
  // sequences are absent.
  EXPECT_THAT(shown, HasSubstr("\\x1b]0;PWNED\\x07\\x1b[2J 서버 오류"));
  EXPECT_THAT(shown, Not(HasSubstr("\033]0;")));
  EXPECT_THAT(shown, Not(HasSubstr("\033[2J")));
}

}  // namespace
}  // namespace tavrune::connect

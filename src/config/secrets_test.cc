/*
 * Exercises the secret store against a temporary home from TempHomeTest. It covers reference
 * checks, file modes, links, strict decoding, expiry, merging into server entries and the
 * extraction of plain credentials. Expected paths come from SecretFile by plain concatenation,
 * independent of SecretPath, and files are read back directly to check what is on disk. Stderr is
 * captured around calls that print the migration notice. diag_ holds the lines logged through
 * diag::Printf.
 */
#include "config/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/cfg.h"
#include "config/file_io.h"
#include "config/test_home.h"

namespace tavrune::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::kBrokenFiles;

class SecretsTest : public testing::TempHomeTest {
 protected:
  // Under the fixture home, "mcp/a" maps to <tavrune>/secrets/mcp/a.json.
  std::string SecretFile(const std::string& ref) const { return tavrune() + "/secrets/" + ref + ".json"; }
};

TEST_F(SecretsTest, ReferencesAreCheckedInOrder) {
  struct Case {
    std::string ref;
    std::string error;  // empty: valid
  };
  // Each bad case must fail on its first failing check, so order matters: "/mcp" fails as
  // absolute, not as an empty type, and "mcp/../x" fails on part count, not traversal. "%2e%2e"
  // passes because nothing is decoded, and ".hidden" and "a..b" pass because neither part starts
  // with "..".
  const Case cases[] = {
      {"mcp/a", ""},
      {"mcp/a-b", ""},
      {"mcp/.hidden", ""},
      {"mcp/a..b", ""},
      {"mcp/%2e%2e", ""},
      {"", "secret ref is empty"},
      {"mcp", "invalid secret ref \"mcp\": expected \"<type>/<name>\""},
      {"mcp/", "invalid secret ref \"mcp/\": type or name empty"},
      {"/mcp", "invalid secret ref \"/mcp\": must not contain backslash or be absolute"},
      {"/mcp/a", "invalid secret ref \"/mcp/a\": must not contain backslash or be absolute"},
      {"/etc/passwd", "invalid secret ref \"/etc/passwd\": must not contain backslash or be absolute"},
      {"mcp\\a", "invalid secret ref \"mcp\\\\a\": must not contain backslash or be absolute"},
      {"mcp/..\\..\\x", "invalid secret ref \"mcp/..\\\\..\\\\x\": must not contain backslash or be absolute"},
      {"mcp/../x", "invalid secret ref \"mcp/../x\": expected \"<type>/<name>\""},
      {"a/b/c", "invalid secret ref \"a/b/c\": expected \"<type>/<name>\""},
      {"mcp//a", "invalid secret ref \"mcp//a\": expected \"<type>/<name>\""},
      {"mcp/..", "invalid secret ref \"mcp/..\": path traversal"},
      {"../x", "invalid secret ref \"../x\": path traversal"},
      {"./x", "invalid secret ref \"./x\": path traversal"},
      {"mcp/.", "invalid secret ref \"mcp/.\": path traversal"},
      {"mcp/..x", "invalid secret ref \"mcp/..x\": leading .. forbidden"},
      {"..mcp/a", "invalid secret ref \"..mcp/a\": leading .. forbidden"},
  };
  const std::string secrets = tavrune() + "/secrets/";
  for (const auto& c : cases) {
    auto path = SecretPath(c.ref);
    if (c.error.empty()) {
      ASSERT_TRUE(path.ok()) << c.ref << ": " << path.error().message();
      // A valid reference maps to secrets/<ref>.json with no change of spelling.
      EXPECT_EQ(*path, secrets + c.ref + ".json");
    } else {
      ASSERT_FALSE(path.ok()) << c.ref;
      EXPECT_EQ(path.error().message(), c.error);
      EXPECT_TRUE(path.error().Is(core::ErrorKind::kInvalidArgument));
    }
  }
}

TEST_F(SecretsTest, NoBuiltReferenceResolvesOutsideItsTypeFolder) {
  // Thirteen pieces in four shapes give 13 × 13 × 13 × 4 = 8788 references. They include
  // backslashes, a control byte and a newline.
  const std::vector<std::string> pieces = {"..", ".", "", "mcp", "a", "..a", "a..", "\\", "..\\..",
                                           "%2e%2e", "~", "\x01", "a\nb"};
  const std::string secrets = CleanPath(tavrune() + "/secrets");
  int accepted = 0;
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        for (const std::string& ref : {a + "/" + b, a + "/" + b + "/" + c, "/" + a + "/" + b, a + b + "/" + c}) {
          auto path = SecretPath(ref);
          if (!path.ok()) continue;
          ++accepted;
          // Accepted: exactly secrets/<type>/<name>.json with no part that walks up.
          std::filesystem::path p(*path);
          // An accepted path is already clean, sits exactly two levels under the secrets folder,
          // and its type folder is never "..".
          EXPECT_EQ(CleanPath(*path), *path) << ref;
          EXPECT_EQ(p.parent_path().parent_path().string(), secrets) << ref;
          EXPECT_EQ(p.extension(), ".json") << ref;
          EXPECT_NE(p.parent_path().filename(), "..") << ref;
        }
      }
    }
  }
  // Guards against the loop passing only because every reference was refused.
  EXPECT_GT(accepted, 0);
}

TEST_F(SecretsTest, SaveLoadDeleteWithPrivateModes) {
  // With umask 0, the modes checked below come from the code alone. The umask is restored right
  // after saving, before any assertion can return early.
  mode_t old = ::umask(0);
  Secret s;
  s.type = "mcp";
  s.schema_version = 0;
  s.headers["Authorization"] = "Bearer t";
  s.tokens["pipe"] = "p";
  s.expires_at = *Timestamp::Parse("2030-01-01T00:00:00Z");
  core::Status saved = SaveSecret("mcp/doc", s);
  ::umask(old);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // The home folder, the secrets folder and the type folder are all 0700, and the record is 0600.
  EXPECT_MODE(tavrune(), 0700u);
  EXPECT_MODE(tavrune() + "/secrets", 0700u);
  EXPECT_MODE(tavrune() + "/secrets/mcp", 0700u);
  EXPECT_MODE(SecretFile("mcp/doc"), 0600u);

  auto back = LoadSecret("mcp/doc");
  ASSERT_TRUE(back.ok()) << back.error().message();
  // A record saved with version 0 reads back as 1, and its creation time has been filled in.
  EXPECT_EQ(back->schema_version, 1);
  EXPECT_FALSE(back->created_at.IsZero());
  EXPECT_EQ(back->headers, s.headers);
  EXPECT_EQ(back->tokens.at("pipe"), "p");
  ASSERT_TRUE(back->expires_at.has_value());
  EXPECT_EQ(back->expires_at->Format(), "2030-01-01T00:00:00Z");
  auto j = core::ParseJson(ReadText(SecretFile("mcp/doc")));
  ASSERT_TRUE(j.has_value());
  // An empty environment map is not written at all.
  EXPECT_FALSE(j->contains("env"));

  // Without an expiry none is written.
  ASSERT_TRUE(SaveSecret("mcp/plain", Secret{}).ok());
  EXPECT_FALSE(core::ParseJson(ReadText(SecretFile("mcp/plain")))->contains("expiresAt"));
  EXPECT_FALSE(LoadSecret("mcp/plain")->expires_at.has_value());

  ASSERT_TRUE(DeleteSecret("mcp/doc").ok());
  EXPECT_FALSE(Exists(SecretFile("mcp/doc")));
  // Deleting a record that is already gone, and one that never existed, both succeed.
  EXPECT_TRUE(DeleteSecret("mcp/doc").ok());
  EXPECT_TRUE(DeleteSecret("never/there").ok());
  auto missing = LoadSecret("mcp/doc");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
  // Each invalid reference is refused by all three operations.
  for (const char* bad : {"", "mcp/../../x", "/abs/x"}) {
    EXPECT_FALSE(SaveSecret(bad, Secret{}).ok()) << bad;
    EXPECT_FALSE(DeleteSecret(bad).ok()) << bad;
    EXPECT_FALSE(LoadSecret(bad).ok()) << bad;
  }
}

TEST_F(SecretsTest, SymlinksNeverLeadOutsideTheSecretsFolder) {
  const std::string outside = root_ + "/outside";
  WriteText(outside + "/a.json", R"({"schemaVersion": 1, "type": "mcp", "tokens": {"pipe": "stolen"}})");
  std::filesystem::create_directories(tavrune() + "/secrets");

  // A type folder that is a link to elsewhere.
  if (auto why = testsupport::MakeLinkOrWhyNot(core::U8Path(outside), core::U8Path(tavrune() + "/secrets/mcp"))) {
    GTEST_SKIP() << *why;
  }
  auto read = LoadSecret("mcp/a");
  ASSERT_FALSE(read.ok());
  // The refusal comes from the type-folder check, not from the reference text.
  EXPECT_THAT(read.error().message(), HasSubstr("resolved outside secrets dir"));
  EXPECT_FALSE(SaveSecret("mcp/b", Secret{}).ok());
  // The failed save created nothing in the linked folder.
  EXPECT_FALSE(Exists(outside + "/b.json"));
  EXPECT_FALSE(DeleteSecret("mcp/a").ok());
  // The failed delete left the outside file in place.
  EXPECT_TRUE(Exists(outside + "/a.json"));
  std::filesystem::remove(tavrune() + "/secrets/mcp");

  // A record that is a link to a file elsewhere.
  std::filesystem::create_directories(tavrune() + "/secrets/mcp");
  // Now the type folder is real, but the record itself links outside.
  std::filesystem::create_symlink(outside + "/a.json", SecretFile("mcp/c"));
  // no_follow makes this load fail.
  EXPECT_FALSE(LoadSecret("mcp/c").ok());
  Secret mine;
  mine.type = "mcp";
  ASSERT_TRUE(SaveSecret("mcp/c", mine).ok());  // replaces the link, not its target
  EXPECT_FALSE(std::filesystem::is_symlink(SecretFile("mcp/c")));
  // Saving replaced the link, so the outside file still holds its old token.
  EXPECT_THAT(ReadText(outside + "/a.json"), HasSubstr("stolen"));
  std::filesystem::remove(SecretFile("mcp/c"));
  std::filesystem::create_symlink(outside + "/a.json", SecretFile("mcp/c"));
  ASSERT_TRUE(DeleteSecret("mcp/c").ok());  // removes the link only
  EXPECT_FALSE(Exists(SecretFile("mcp/c")));
  EXPECT_TRUE(Exists(outside + "/a.json"));
}

TEST_F(SecretsTest, BrokenRecordsAreErrorsNotCrashes) {
  // kBrokenFiles is a shared list of malformed texts. Each must give an error with the unmarshal
  // prefix, never a crash.
  for (const char* text : kBrokenFiles) {
    WriteText(SecretFile("mcp/x"), text);
    auto s = LoadSecret("mcp/x");
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_THAT(s.error().message(), StartsWith("unmarshal secret mcp/x: ")) << text;
  }
  // Well-formed JSON with wrong types fails strict decoding: a number in a header map, a string
  // where a map belongs, and an unreadable timestamp.
  for (const char* text : {R"({"headers": {"a": 1}})", R"({"tokens": "x"})", R"({"createdAt": "soon"})"}) {
    WriteText(SecretFile("mcp/x"), text);
    auto s = LoadSecret("mcp/x");
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_THAT(s.error().message(), StartsWith("unmarshal secret mcp/x: ")) << text;
  }
  // A null expiry and an unknown key are accepted, and the missing version becomes 1.
  WriteText(SecretFile("mcp/x"), R"({"type": "mcp", "expiresAt": null, "extra": [1]})");
  auto ok = LoadSecret("mcp/x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->schema_version, 1);
  EXPECT_FALSE(ok->expires_at.has_value());
}

TEST_F(SecretsTest, ExpiryNeedsAnExpiryInThePast) {
  const Timestamp now = *Timestamp::Parse("2025-06-01T12:00:00Z");
  Secret s;
  // A record without an expiry never expires.
  EXPECT_FALSE(s.HasExpired(now));
  s.expires_at = *Timestamp::Parse("2025-06-01T12:00:00Z");
  // An expiry equal to now has not expired.
  EXPECT_FALSE(s.HasExpired(now));
  s.expires_at = *Timestamp::Parse("2025-06-01T20:59:59+09:00");
  // +09:00 turns 20:59:59 into 11:59:59Z, one second before now, so it has expired.
  EXPECT_TRUE(s.HasExpired(now));
  s.expires_at = *Timestamp::Parse("2999-01-01T00:00:00Z");
  // These two use the overload that reads the current clock.
  EXPECT_FALSE(s.HasExpired());
  s.expires_at = *Timestamp::Parse("2000-01-01T00:00:00Z");
  EXPECT_TRUE(s.HasExpired());
}

TEST_F(SecretsTest, ResolveAuthMergesTheRecordIntoACopy) {
  MCPRegistration reg;
  reg.server.url = "https://doc";
  reg.server.headers = {{"Accept", "json"}, {"Authorization", "old"}};
  reg.server.env = {{"A", "1"}};
  reg.server.token = "plain";

  auto plain = ResolveAuth(reg);
  ASSERT_TRUE(plain.ok());
  // With no reference, the result equals the entry, plain token included.
  EXPECT_EQ(*plain, reg.server);

  Secret s;
  s.type = "mcp";
  s.headers = {{"Authorization", "Bearer new"}};
  s.env = {{"A", "secret"}, {"B", "2"}};
  s.tokens = {{"pipe", "pipe-token"}};
  ASSERT_TRUE(SaveSecret("mcp/doc", s).ok());
  reg.server.secret_ref = "mcp/doc";
  auto merged = ResolveAuth(reg);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // The record overrides Authorization and env A and adds B, while Accept is kept.
  EXPECT_EQ(merged->headers.at("Authorization"), "Bearer new");
  EXPECT_EQ(merged->headers.at("Accept"), "json");
  EXPECT_EQ(merged->env.at("A"), "secret");
  EXPECT_EQ(merged->env.at("B"), "2");
  EXPECT_EQ(merged->token, "pipe-token");
  EXPECT_TRUE(merged->secret_ref.empty());
  // ResolveAuth works on a copy, so the registration's own entry is unchanged.
  EXPECT_EQ(reg.server.headers.at("Authorization"), "old");  // the registration is untouched

  // An empty pipe token keeps the entry's own.
  s.tokens = {{"pipe", ""}};
  ASSERT_TRUE(SaveSecret("mcp/doc", s).ok());
  // An empty pipe token in the record leaves the entry's own token in place.
  EXPECT_EQ(ResolveAuth(reg)->token, "plain");

  ASSERT_TRUE(DeleteSecret("mcp/doc").ok());
  auto missing = ResolveAuth(reg);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("secret \"mcp/doc\" referenced but missing: "));
  // The missing-record error still has kind kNotFound.
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));

  reg.server.secret_ref = "../etc";
  auto invalid = ResolveAuth(reg);
  ASSERT_FALSE(invalid.ok());
  // "../etc" splits into two parts, the first of which is "..".
  EXPECT_EQ(invalid.error().message(), "invalid secret ref \"../etc\": path traversal");
}

TEST_F(SecretsTest, PlainCredentialsMoveToRecordsWithOneBackup) {
  const std::string original = R"({
  "schemaVersion": 2,
  "mcps": {
    "pipe": {"server": {"pipeName": "p", "token": "tok", "headers": {"authorization": "Bearer a", "Accept": "x"}},
             "persistence": "persistent"},
    "clean": {"server": {"url": "https://c", "headers": {"Accept": "y"}}, "persistence": "persistent"}
  }
})";
  WriteText(UserSettingsPath(), original);
  ::testing::internal::CaptureStderr();
  Settings s = ExtractEagerSecrets(ReadSettingsFile(UserSettingsPath()));
  std::string err = ::testing::internal::GetCapturedStderr();

  const MCPServer& moved = s.mcps.at("pipe").server;
  // The token and the credential header left the entry, and only Accept remains.
  EXPECT_EQ(moved.secret_ref, "mcp/pipe");
  EXPECT_TRUE(moved.token.empty());
  EXPECT_EQ(moved.headers, (std::map<std::string, std::string>{{"Accept", "x"}}));
  // The "clean" entry had nothing to move, so it gets no reference.
  EXPECT_EQ(s.mcps.at("clean").server.headers.at("Accept"), "y");
  EXPECT_TRUE(s.mcps.at("clean").server.secret_ref.empty());

  auto rec = LoadSecret("mcp/pipe");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->type, "mcp");
  EXPECT_EQ(rec->tokens.at("pipe"), "tok");
  // The header keeps the lowercase spelling it had in settings.
  EXPECT_EQ(rec->headers, (std::map<std::string, std::string>{{"authorization", "Bearer a"}}));
  EXPECT_FALSE(rec->created_at.IsZero());
  EXPECT_MODE(SecretFile("mcp/pipe"), 0600u);

  // The file on disk no longer holds the plain values; the backup holds the original.
  const std::string rewritten = ReadText(UserSettingsPath());
  // Searching for the quoted value tok" leaves the "token" key itself out of the match.
  EXPECT_EQ(rewritten.find("tok\""), std::string::npos);
  EXPECT_EQ(rewritten.find("Bearer"), std::string::npos);
  // The backup holds the original text byte for byte and is owner-only.
  EXPECT_EQ(ReadText(SettingsBackupPath()), original);
  EXPECT_MODE(SettingsBackupPath(), 0600u);
  // Exactly one notice is printed, naming the count, the secrets folder and the backup.
  EXPECT_EQ(err, "[tavrune/config] migrated 1 secret(s) to " + tavrune() + "/secrets\n  backup: " +
                     SettingsBackupPath() + " (remove manually after verifying)\n");

  // Nothing left to move: no notice, nothing written.
  ::testing::internal::CaptureStderr();
  // With nothing to move, the settings come back equal to the file and nothing is printed.
  EXPECT_EQ(ExtractEagerSecrets(ReadSettingsFile(UserSettingsPath())), ReadSettingsFile(UserSettingsPath()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A later extraction keeps the first backup, and adds to the record the entry
  // already points at instead of replacing it.
  Settings again = ReadSettingsFile(UserSettingsPath());
  // Adds a new plain credential to an entry that already points at a record.
  again.mcps["pipe"].server.headers["X-API-Key"] = "k2";
  ASSERT_TRUE(SaveSettings(again).ok());
  ::testing::internal::CaptureStderr();
  Settings third = ExtractEagerSecrets(ReadSettingsFile(UserSettingsPath()));
  ::testing::internal::GetCapturedStderr();
  // The existing backup is kept, not replaced.
  EXPECT_EQ(ReadText(SettingsBackupPath()), original);
  auto rec2 = LoadSecret("mcp/pipe");
  ASSERT_TRUE(rec2.ok());
  // The old record content survives, and the new header is added to it.
  EXPECT_EQ(rec2->tokens.at("pipe"), "tok");
  EXPECT_EQ(rec2->headers.at("authorization"), "Bearer a");
  EXPECT_EQ(rec2->headers.at("X-API-Key"), "k2");
  // The moved header is gone from the returned entry.
  EXPECT_EQ(third.mcps.at("pipe").server.headers.count("X-API-Key"), 0u);
  // No failure was logged during the whole run.
  EXPECT_EQ(diag_, "");
}

TEST_F(SecretsTest, FailedExtractionKeepsTheEntryAndLogs) {
  const std::string original =
      R"({"schemaVersion": 2, "mcps": {"p": {"server": {"token": "tok"}, "persistence": "persistent"}}})";
  WriteText(UserSettingsPath(), original);
  // A plain file where the type folder belongs makes the type-folder check refuse the save.
  WriteText(tavrune() + "/secrets/mcp", "not a folder");
  Settings s = ExtractEagerSecrets(ReadSettingsFile(UserSettingsPath()));
  // The failed save leaves the entry's token in place and gives it no reference.
  EXPECT_EQ(s.mcps.at("p").server.token, "tok");
  EXPECT_TRUE(s.mcps.at("p").server.secret_ref.empty());
  EXPECT_THAT(diag_, StartsWith("[tavrune/config] extract secret p: "));
  // Nothing was saved, so the settings file is not rewritten.
  EXPECT_EQ(ReadText(UserSettingsPath()), original);
  // The backup exists because it is taken before any record is saved.
  EXPECT_TRUE(Exists(SettingsBackupPath()));  // the backup comes first
}

TEST_F(SecretsTest, LoadingSettingsRunsTheExtraction) {
  WriteText(UserSettingsPath(),
            R"({"schemaVersion": 2, "mcps": {"p": {"server": {"token": "tok"}, "persistence": "persistent"}}})");
  ::testing::internal::CaptureStderr();
  // Creating the configuration runs the extraction; capturing stderr absorbs the migration notice.
  auto cfg = NewCfgWithCwd(project_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg.ok());
  (*cfg)->Read([](const Settings& user, const Settings&, const State&, const std::string&) {
    EXPECT_EQ(user.mcps.at("p").server.secret_ref, "mcp/p");
    EXPECT_TRUE(user.mcps.at("p").server.token.empty());
  });
  // Resolving the entry through the registry brings the token back from the record.
  auto resolved = ResolveAuth(MCPRegistry(**cfg).List().at("p"));
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->token, "tok");
  // A fresh load shows that the reference was written to disk.
  EXPECT_EQ(LoadSettings().mcps.at("p").server.secret_ref, "mcp/p");
}

}  // namespace
}  // namespace tavrune::config

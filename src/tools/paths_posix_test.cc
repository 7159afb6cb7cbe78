/*
 * Tests, on POSIX, how cwdAbs treats symbolic links and the agent's secret store, both directly
 * and through the file tools. TempTree builds a temporary folder tree with links. PathsHome points
 * HOME into that tree, and ScopedCwd makes relative paths resolve from the project folder. Through
 * readFile, writeFile and editFile the error comes back as "Error: " + message, and the test
 * checks that the target file was not changed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include "platform/home.h"
#include "tools/context_keys.h"
#include "tools/files.h"
#include "tools/paths.h"
#include "tools/search.h"
#include "tools/test_tree.h"

namespace tavrune::tools {
namespace {

using testing::ScopedCwd;
using testing::TempTree;

// HOME pointed at a folder of the test for its length.
class PathsHome {
 public:
  // Saves HOME (nullopt when unset) before replacing it, so the destructor can restore the exact
  // previous state.
  explicit PathsHome(const std::string& dir) : saved_(platform::GetEnv("HOME")) {
    EXPECT_TRUE(platform::SetEnv("HOME", dir).ok());
  }
  ~PathsHome() {
    // Restores or unsets HOME, so later tests in the same process see the environment as it was.
    if (saved_) {
      (void)platform::SetEnv("HOME", *saved_);
    } else {
      (void)platform::UnsetEnv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CwdAbsLinksTest, LinksOutOfTheWorkspaceAreRefusedForReadsAndWrites) {
  TempTree t;
  t.Write("outside/secret.txt", "outside");
  t.Write("ws/inside.txt", "inside");
  // Two links lead out of the workspace, to a file and to a folder; the third stays inside and
  // must keep working.
  t.Symlink(t.Path("outside/secret.txt"), "ws/file-link");
  t.Symlink(t.Path("outside"), "ws/dir-link");
  t.Symlink(t.Path("ws/inside.txt"), "ws/inner-link");
  auto ctx = core::WithValue(core::Background(), cwdKeyType, t.Path("ws"));

  // "dir-link/new.txt" does not exist yet: resolving the existing prefix already leaves the
  // workspace, so creating a file through the link is refused as well.
  for (const std::string p : {"file-link", "dir-link/secret.txt", "dir-link/new.txt", "dir-link"}) {
    auto r = cwdAbs(ctx, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message(), "path \"" + p + "\" leaves the workspace through a symbolic link");
  }
  EXPECT_TRUE(cwdAbs(ctx, "inner-link").ok());
  // A path that does not exist yet inside the workspace stays allowed.
  EXPECT_TRUE(cwdAbs(ctx, "new/file.txt").ok());

  // Through the tools: nothing outside is read or changed.
  EXPECT_EQ(readFile(ctx, Args{{"path", "file-link"}}),
            "Error: path \"file-link\" leaves the workspace through a symbolic link");
  EXPECT_EQ(writeFile(ctx, Args{{"path", "dir-link/secret.txt"}, {"content", "changed"}}),
            "Error: path \"dir-link/secret.txt\" leaves the workspace through a symbolic link");
  // The refused write left the file outside the workspace unchanged.
  EXPECT_EQ(t.Read("outside/secret.txt"), "outside");
  EXPECT_EQ(readFile(ctx, Args{{"path", "inner-link"}}), "inside");
}

TEST(CwdAbsSecretsTest, TheAgentsSecretStoreIsRefused) {
  TempTree t;
  t.Write("home/.tavrune/secrets/auth.json", "{\"key\":\"k\"}");
  t.Write("home/.tavrune/auth.json", "{\"key\":\"k\"}");
  t.Write("home/.tavrune/settings.json", "{}");
  t.Write("proj/a.txt", "a");
  t.Symlink(t.Path("home/.tavrune/secrets/auth.json"), "proj/link.json");
  PathsHome home(t.Path("home"));
  ScopedCwd cwd(t.Path("proj"));

  const std::string refused = "access to the agent's secret store is not allowed: ";
  // Covers the store folder itself, a file not yet created there, the auth.json file, an
  // unnormalized spelling, a link from the project and a "../" path resolved from the working
  // folder. The message repeats the path exactly as given.
  for (const std::string p : {t.Path("home/.tavrune/secrets/auth.json"), t.Path("home/.tavrune/secrets"),
                              t.Path("home/.tavrune/secrets/new.json"), t.Path("home/.tavrune/auth.json"),
                              t.Path("home//.tavrune/./secrets/../secrets/auth.json"), std::string("link.json"),
                              std::string("../home/.tavrune/secrets/auth.json")}) {
    auto r = cwdAbs(core::Background(), p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message(), refused + p);
  }
  // A file next to the store is allowed: only the secrets folder and auth.json are refused.
  EXPECT_TRUE(cwdAbs(core::Background(), t.Path("home/.tavrune/settings.json")).ok());
  EXPECT_TRUE(cwdAbs(core::Background(), "a.txt").ok());

  // Edit and Write refuse too, and leave the store as it was.
  EXPECT_EQ(editFile(core::Background(), Args{{"path", "link.json"}, {"old_string", "k"}, {"new_string", "x"}}),
            "Error: " + refused + "link.json");
  // The refused edit left the secret file byte for byte as written.
  EXPECT_EQ(t.Read("home/.tavrune/secrets/auth.json"), "{\"key\":\"k\"}");
}

}  // namespace
}  // namespace tavrune::tools

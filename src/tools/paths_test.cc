/*
 * Tests cwdAbs without a workspace root, where paths pass through unchanged, and with the root
 * "/ws/proj/", using a table of cleaned results and error messages.
 */
#include "tools/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/context_keys.h"

namespace tavrune::tools {
namespace {

TEST(CwdAbsTest, WithoutWorkspaceRootPathIsUnchanged) {
  // The background context has no root and no working folder, so even an absolute path, "../up" or
  // an empty path comes back as given.
  for (const std::string p : {"a.txt", "/etc/passwd", "../up", ""}) {
    auto r = cwdAbs(core::Background(), p);
    ASSERT_TRUE(r.ok()) << p;
    EXPECT_EQ(*r, p);
  }
  // An empty root counts as none.
  auto ctx = core::WithValue(core::Background(), cwdKeyType, std::string());
  EXPECT_EQ(*cwdAbs(ctx, "/abs"), "/abs");
}

TEST(CwdAbsTest, SandboxRule) {
  // The trailing separator on the root is removed by cleaning, so results read "/ws/proj/...".
  auto ctx = core::WithValue(core::Background(), cwdKeyType, std::string("/ws/proj/"));
  struct Case {
    std::string path;
    std::string want;  // resolved path, or the error message
    bool ok;
  };
  // "" and "." both resolve to the root itself. "..foo" is an ordinary name, not a parent step.
  // "sub/../../proj/x" is allowed because after cleaning it is back inside the root; only a result
  // whose first element is ".." is refused.
  const Case cases[] = {
      {"a.txt", "/ws/proj/a.txt", true},
      {"src/./b/../c.go", "/ws/proj/src/c.go", true},
      {"", "/ws/proj", true},
      {".", "/ws/proj", true},
      {"..foo/x", "/ws/proj/..foo/x", true},
      {"sub/../../proj/x", "/ws/proj/x", true},
      {"/etc/passwd", "absolute paths are not allowed in sandboxed mode: /etc/passwd", false},
      {"..", "path \"..\" escapes workspace", false},
      {"../proj2/x", "path \"../proj2/x\" escapes workspace", false},
      {"a/../../x", "path \"a/../../x\" escapes workspace", false},
  };
  for (const auto& c : cases) {
    auto r = cwdAbs(ctx, c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    // Resolved paths come back with the platform's separators.
    const std::string want = c.ok ? std::filesystem::path(c.want).make_preferred().string() : c.want;
    EXPECT_EQ(c.ok ? *r : r.error().message(), want) << c.path;
  }
}

}  // namespace
}  // namespace tavrune::tools

// Credentials written by hand with a mode others can read are reported and tightened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/auth.h"
#include "config/test_home.h"

namespace tavrune::config {
namespace {

class AuthModeTest : public testing::TempHomeTest {};

TEST_F(AuthModeTest, ASharedCredentialsFileIsTightenedWithAWarning) {
  for (const std::string& path : {AuthPath(), LegacyAuthPath()}) {
    std::filesystem::remove(core::U8Path(AuthPath()));
    WriteText(path, R"({"marlox": {"api_key": "hand-written"}})");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetAPIKey("marlox"), "hand-written");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(path + " was readable by other users (mode 0644)")) << path;
    EXPECT_EQ(ModeOf(path), 0600u) << path;
    // Once private, nothing more is said.
    ::testing::internal::CaptureStderr();
    (void)GetAPIKey("marlox");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::filesystem::remove(core::U8Path(path));
  }
}

}  // namespace
}  // namespace tavrune::config

/*
 * Exercises InstallFrom and FolderOnPath on real temporary folders. It covers candidate fallback,
 * copied content and modes, helper copying, and both error messages. It also checks the PATH
 * wording for several PATH values.
 */
#include "app/install.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "core/u8path.h"
#include "platform/test_env.h"

namespace tavrune::app {
namespace {

namespace fs = std::filesystem;

TEST(Install, CopiesIntoTheFirstUsableFolder) {
  fs::path root = core::U8Path(testsupport::MakeTempDir("tvr-install"));
  fs::path exe = root / "source-binary";
  // The explicit length 17 covers the single escaped byte plus the 16 characters after it.
  std::ofstream(exe, std::ios::binary) << std::string("\x7f" "ELF fake program", 17);
  // The first candidate cannot be created (its parent is a file); the second can.
  std::ofstream(root / "blocker") << "file";
  // MakeDirs cannot create a folder beneath a regular file, so this candidate fails and the second
  // is used.
  std::string first = core::PathText(root / "blocker" / "bin");
  std::string second = core::PathText(root / "home" / ".local" / "bin");
  const std::string exe_text = core::PathText(exe);

  ASSERT_TRUE(InstallFrom(exe_text, {first, second}).ok());
  fs::path target = core::U8Path(second) / core::U8Path(InstalledName());
  {
    std::ifstream in(target, std::ios::binary);  // closed before the folder goes (Windows)
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string("\x7f" "ELF fake program", 17));
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Only owner bits are checked because the umask may clear group and other bits.
  EXPECT_EQ(st.st_mode & 0700, 0700u);  // 0755 asked for, less the umask
#endif

  // Without a helper beside the program none is installed; with one, it goes along.
  fs::path helper_target = core::U8Path(second) / core::U8Path(HighlighterName());
  // The first install ran with no helper beside the source, so none was copied.
  EXPECT_FALSE(fs::exists(helper_target));
  // The helper goes into root because that is the source executable's parent folder, where
  // InstallFrom looks.
  std::ofstream(root / HighlighterName(), std::ios::binary) << "helper program";
  ASSERT_TRUE(InstallFrom(exe_text, {first, second}).ok());
  {
    std::ifstream in(helper_target, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "helper program");
  }

  // Only the blocked candidate is offered, so no folder is usable.
  auto none = InstallFrom(exe_text, {first});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "설치 가능한 디렉토리를 찾지 못했습니다.\n수동으로 " + exe_text +
                                        " 를 PATH에 있는 폴더로 복사하세요.");
  // The folder is fine now, so the failure comes from reading the nonexistent source.
  auto missing = InstallFrom(core::PathText(root / "nope"), {second});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("바이너리 읽기 실패: ", 0), 0u);
  fs::remove_all(root);
}

#ifndef _WIN32
TEST(Install, LeavesAnExistingFolderAsItIs) {
  fs::path root = core::U8Path(testsupport::MakeTempDir("tvr-install-mode"));
  fs::path exe = root / "source-binary";
  std::ofstream(exe, std::ios::binary) << "program";
  fs::path bin = root / "bin";
  fs::create_directories(bin);
  // The folder already exists, so InstallFrom must not reset its 0700 mode to 0755.
  ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
  ASSERT_TRUE(InstallFrom(core::PathText(exe), {core::PathText(bin)}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(bin / InstalledName()));
  fs::remove_all(root);
}

TEST(Install, SaysWhenTheFolderIsNotOnPath) {
  fs::path root = core::U8Path(testsupport::MakeTempDir("tvr-install-path"));
  const std::string bin = core::PathText(root / "bin");
  fs::create_directories(bin);
  struct Case {
    std::string path_env;
    bool on_path;
  } cases[] = {
      {"/usr/bin:" + bin, true},
      {bin + "/:/usr/bin", true},
      {"/usr/bin:/bin", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderOnPath(bin, c.path_env), c.on_path) << c.path_env;
    const std::string msg = InstalledMessage(bin + "/tvr", bin, c.path_env);
    // rfind at position 0 returning 0 is a starts-with test.
    EXPECT_EQ(msg.rfind("✓ 설치 완료: " + bin + "/tvr\n", 0), 0u);
    EXPECT_EQ(msg.find("PATH에 없습니다") != std::string::npos, !c.on_path) << msg;
  }
  fs::remove_all(root);
}
#endif

}  // namespace
}  // namespace tavrune::app

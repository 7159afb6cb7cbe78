#include "app/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tavrune::app {
namespace {

namespace fs = std::filesystem;

TEST(Install, CopiesIntoTheFirstUsableFolder) {
  fs::path root = fs::temp_directory_path() / ("tvr-install-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  fs::path exe = root / "source-binary";
  std::ofstream(exe, std::ios::binary) << std::string("\x7f" "ELF fake program", 17);
  // The first candidate cannot be created (its parent is a file); the second can.
  std::ofstream(root / "blocker") << "file";
  std::string first = (root / "blocker" / "bin").string();
  std::string second = (root / "home" / ".local" / "bin").string();

  ASSERT_TRUE(InstallFrom(exe.string(), {first, second}).ok());
  fs::path target = fs::path(second) / InstalledName();
  std::ifstream in(target, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string("\x7f" "ELF fake program", 17));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);  // 0755 asked for, less the umask

  auto none = InstallFrom(exe.string(), {first});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "설치 가능한 디렉토리를 찾지 못했습니다.\n수동으로 " + exe.string() +
                                        " 를 PATH에 있는 폴더로 복사하세요.");
  auto missing = InstallFrom((root / "nope").string(), {second});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("바이너리 읽기 실패: ", 0), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrune::app

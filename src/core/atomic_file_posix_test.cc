/*
 * Exercises WriteFileAtomic on real temporary folders with the umask cleared, so the modes it
 * requests can be read back exactly. A fake clock records every rename wait and runs a hook during
 * it, which lets a test inspect the folder while the temporary file still exists. The tests cover
 * creation and replacement, the retry schedule, the step named in each error, and that no
 * temporary file is left behind.
 */
#include "core/atomic_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrune::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Never really sleeps: each wait is logged in milliseconds, advances the fake time and then calls
// on_sleep.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now_; }
  bool Sleep(const Ctx&, std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    if (on_sleep) on_sleep();
    return true;
  }
  std::vector<long long> sleeps;
  std::function<void()> on_sleep;

 private:
  std::chrono::system_clock::time_point now_{};
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a symlink's own mode is read; the result is 0 when the path is missing.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvr_atomic_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With no umask every permission bit comes from the create calls themselves.
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // Restores owner rights on the test folder so remove_all can delete its entries.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFileTest, CreatesReplacesWithPrivateModesAndLeavesNoTemp) {
  const std::string nested = dir_ + "/a/b";
  const std::string path = nested + "/settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "{\"v\": 1}\n").ok());
  EXPECT_EQ(ReadAll(path), "{\"v\": 1}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(ModeOf(nested), 0700u);

  // A wider file already in place is replaced by an owner-only one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // A larger payload and then an empty one each replace the content in full, and the mode stays
  // 0600 after each.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100000, 'x')).ok());
  EXPECT_EQ(ReadAll(path), std::string(100000, 'x'));
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "").ok());
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_THAT(Entries(nested), ElementsAre("settings.json"));
}

TEST_F(AtomicFileTest, RenameKeepsFailingEightTimesThenGivesUp) {
  // A non-empty folder in the target's place cannot be renamed over.
  const std::string target = dir_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  std::ofstream(target + "/keep") << "old";

  FakeClock clock;
  std::vector<unsigned> tmp_modes;
  // Runs during each wait, before the next rename attempt, and records the mode of any temporary
  // file of the target.
  clock.on_sleep = [&] {
    for (const auto& name : Entries(dir_)) {
      if (name.rfind("target.tmp.", 0) == 0) tmp_modes.push_back(ModeOf(dir_ + "/" + name));
    }
  };
  Status s = WriteFileAtomic(target, "new", 0600, clock);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("atomic rename after 8 retries: rename "));
  // Eight waits summing to 1300 ms show that a wait follows every failed attempt, the eighth
  // included.
  EXPECT_THAT(clock.sleeps, ElementsAre(20, 40, 80, 160, 250, 250, 250, 250));
  long long total = 0;
  for (auto ms : clock.sleeps) total += ms;
  EXPECT_EQ(total, 1300);
  // The temporary file existed, owner-only, during every wait, and is gone now.
  EXPECT_EQ(tmp_modes, std::vector<unsigned>(8, 0600u));
  EXPECT_THAT(Entries(dir_), ElementsAre("target"));
  EXPECT_EQ(ReadAll(target + "/keep"), "old");
}

TEST_F(AtomicFileTest, FailuresBeforeRenameAreReportedWithTheirStep) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";

  // MakeDirs finds that "plain" is a file and fails with ENOTDIR, reported under the mkdir step.
  Status under_file = WriteFileAtomic(file + "/sub/x.json", "data");
  ASSERT_FALSE(under_file.ok());
  EXPECT_THAT(under_file.error().message(), StartsWith("mkdir parent: "));

  // The four-byte string holds a NUL and is rejected before any folder is touched.
  Status nul = WriteFileAtomic(dir_ + std::string("/a\0b", 4), "data");
  ASSERT_FALSE(nul.ok());
  EXPECT_THAT(nul.error().message(), StartsWith("mkdir parent: "));

  // Root bypasses the folder's permission bits, so for root the create would succeed.
  if (::geteuid() != 0) {
    const std::string ro = dir_ + "/ro";
    ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
    // The folder exists, so MakeDirs succeeds and only the exclusive create is refused.
    Status denied = WriteFileAtomic(ro + "/x.json", "data");
    ASSERT_FALSE(denied.ok());
    EXPECT_THAT(denied.error().message(), StartsWith("create tmp: "));
  }
}

TEST_F(AtomicFileTest, WriteFailureRemovesTempAndKeepsTarget) {
  const std::string path = dir_ + "/state.json";
  // The first write has no limit. In the child, SIGXFSZ is ignored, so writing past the 1024-byte
  // limit returns an error instead of killing the process.
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  // A file-size limit makes the write itself fail; run it in a child so the limit
  // does not leak into other tests.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        lim.rlim_cur = 1024;
        lim.rlim_max = 1024;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Status s = WriteFileAtomic(path, std::string(4096, 'n'));
        bool ok = !s.ok() && s.error().message().rfind("write tmp: ", 0) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The failed write ran in the child process; the parent then checks that the old content is
  // intact and no temporary file remains.
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_THAT(Entries(dir_), ElementsAre("state.json"));
}

TEST_F(AtomicFileTest, PathErrorNamesOperationPathAndKind) {
  // ENOENT maps to kNotFound; EACCES does not.
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_THAT(e.message(), HasSubstr("open /x/y: "));
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(PathError("open", "/x", EACCES).Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tavrune::core

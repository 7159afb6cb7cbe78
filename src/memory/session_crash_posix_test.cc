// A conversation saver killed at random moments must leave a file that loads: the old
// conversation or the new one, never a torn file.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "core/json.h"
#include "memory/session_store.h"
#include "memory/test_helpers.h"

namespace tavrune::memory {
namespace {

constexpr int kSaves = 1000;
constexpr const char* kCrashID = "cli-c0ffee";

// What the saving child shares with the test: the last save it started and the last it
// finished.
struct SaveProgress {
  std::atomic<std::int64_t> started;
  std::atomic<std::int64_t> done;
};

// A conversation of a few dozen kilobytes whose every message carries the save's number,
// so that a file mixing two saves shows.
core::Json ConversationOf(std::int64_t seq) {
  core::Json messages = core::Json::array();
  const std::string s = std::to_string(seq);
  for (int i = 0; i < 40; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"content", "저장 " + s + " " + std::string(600, static_cast<char>('a' + i % 26)) + " " + s}});
  }
  return messages;
}

// The save number the file holds, or -1 when it does not load or mixes saves.
std::int64_t SavedSeq() {
  auto file = Load(kCrashID);
  if (!file.ok() || file->messages.size() != 40) return -1;
  std::int64_t seq = -1;
  try {
    const std::string first = file->messages[0]["content"].get<std::string>();
    seq = std::stoll(first.substr(first.rfind(' ') + 1));
  } catch (const std::exception&) {
    return -1;
  }
  return file->messages == ConversationOf(seq) && file->meta.turns == 40 ? seq : -1;
}

class SessionCrashTest : public testing::MemoryTest {
 protected:
  // Every save flushes to the disk; on a busy disk 1,000 of them take minutes. A
  // memory-backed HOME keeps the test quick and changes nothing about what a killed
  // process leaves behind.
  std::string TempBase() const override { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""; }
};

TEST_F(SessionCrashTest, KilledSaverLeavesOldOrNewConversation) {
  ASSERT_TRUE(Save(kCrashID, "", "", ConversationOf(0)).ok());
  auto first = Load(kCrashID);
  ASSERT_TRUE(first.ok());
  const config::Timestamp created = first->meta.created_at;

  void* mem = ::mmap(nullptr, sizeof(SaveProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* progress = new (mem) SaveProgress{};
  progress->started = progress->done = 0;

  std::mt19937 rng(2718);
  std::uniform_int_distribution<int> saves_before(0, 30);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int cycles = 0, kills_mid_save = 0;
  while (progress->done < kSaves) {
    ++cycles;
    const std::int64_t from = progress->done + 1;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::int64_t seq = from; seq <= kSaves; ++seq) {
        progress->started = seq;
        if (!Save(kCrashID, "", "", ConversationOf(seq)).ok()) ::_exit(2);
        progress->done = seq;
      }
      ::_exit(0);
    }
    // Let the child reach a random save, then kill it a random moment later, so kills
    // land anywhere in the stream however slow the machine is. A target past the last save
    // lets the child finish: the run always ends.
    const std::int64_t target = from + saves_before(rng);
    int status = 0;
    pid_t ended = 0;
    while (ended == 0 && progress->started < target) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) ::usleep(100);
    }
    if (ended == 0) {
      ::usleep(static_cast<useconds_t>(delay_us(rng)));
      ::kill(pid, SIGKILL);
      ended = ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(ended, pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the saver failed";
    }

    const std::int64_t seq = SavedSeq();
    const std::int64_t done = progress->done, started = progress->started;
    if (started != done) ++kills_mid_save;
    ASSERT_TRUE(seq == done || seq == started)
        << "the file holds save " << seq << ", expected " << done << " or " << started << " (cycle " << cycles << ")";
    // The first save's creation time survives every kill.
    ASSERT_EQ(Load(kCrashID)->meta.created_at, created) << "cycle " << cycles;
    progress->started = progress->done = seq;
  }
  ::munmap(mem, sizeof(SaveProgress));

  // Whatever temporary files the kills left behind, the list shows the one conversation.
  auto list = ListSessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kCrashID);
  RecordProperty("cycles", cycles);
  RecordProperty("kills_mid_save", kills_mid_save);
}

}  // namespace
}  // namespace tavrune::memory

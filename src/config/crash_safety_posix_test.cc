// Writers killed at random moments must leave every file whole: the old content or
// the new one, never a mix or a truncated file.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "config/secrets.h"
#include "config/settings.h"
#include "config/state.h"
#include "config/test_home.h"
#include "core/json.h"

namespace tavrune::config {
namespace {

constexpr int kRewrites = 1000;
constexpr int kKinds = 3;  // settings, state, secret record
constexpr int kPayload = 50;

// Progress the writer child shares with the test: the last sequence number it
// started and the last one it finished, per file.
struct Progress {
  std::atomic<std::int64_t> started[kKinds];
  std::atomic<std::int64_t> done[kKinds];
  std::atomic<std::int64_t> last_done;
  std::atomic<int> finished;  // the child ran to the end or failed
};

core::Status Write(int kind, std::int64_t seq) {
  const std::string s = std::to_string(seq);
  switch (kind) {
    case 0: {
      Settings settings;
      settings.env["seq"] = s;
      // A long rule list makes the file big enough for kills to land mid-write.
      for (int i = 0; i < kPayload; ++i) settings.permissions.allow.push_back("Bash(echo " + s + ")");
      return SaveSettings(settings);
    }
    case 1: {
      State state;
      state.last_session_id = s;
      state.recent_envelope_ids.assign(kPayload, s);
      return SaveState(state);
    }
    default: {
      Secret secret;
      secret.type = "mcp";
      secret.tokens["pipe"] = s;
      for (int i = 0; i < kPayload; ++i) secret.headers["H" + std::to_string(i)] = s;
      return SaveSecret("mcp/crash", secret);
    }
  }
}

// The sequence number a file holds, or -1 when it is not a whole file of one write.
std::int64_t ReadSeq(int kind, const std::string& text) {
  auto j = core::ParseJson(text);
  if (!j || !j->is_object()) return -1;
  std::string seq;
  std::size_t count = 0;
  bool uniform = true;
  try {
    switch (kind) {
      case 0:
        seq = (*j)["env"]["seq"].get<std::string>();
        for (const auto& rule : (*j)["permissions"]["allow"]) {
          ++count;
          uniform = uniform && rule == "Bash(echo " + seq + ")";
        }
        break;
      case 1:
        seq = (*j)["lastSessionID"].get<std::string>();
        for (const auto& id : (*j)["recentEnvelopeIDs"]) {
          ++count;
          uniform = uniform && id == seq;
        }
        break;
      default:
        seq = (*j)["tokens"]["pipe"].get<std::string>();
        for (const auto& [k, v] : (*j)["headers"].items()) {
          ++count;
          uniform = uniform && v == seq;
        }
    }
  } catch (const std::exception&) {
    return -1;
  }
  if (count != kPayload || !uniform) return -1;
  return std::stoll(seq);
}

class CrashSafetyTest : public testing::TempHomeTest {
 protected:
  // Every write flushes to the disk; on a busy disk 1,000 of them take minutes. A
  // memory-backed folder keeps the test quick and changes nothing about what a
  // killed process leaves behind.
  std::string TempBase() const override {
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  }

  std::string PathOf(int kind) const {
    switch (kind) {
      case 0: return UserSettingsPath();
      case 1: return StatePath();
      default: return tavrune() + "/secrets/mcp/crash.json";
    }
  }
};

TEST_F(CrashSafetyTest, KilledWritersLeaveOldOrNewContent) {
  for (int kind = 0; kind < kKinds; ++kind) ASSERT_TRUE(Write(kind, 0).ok());
  void* mem = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* progress = new (mem) Progress{};
  for (int kind = 0; kind < kKinds; ++kind) progress->done[kind] = progress->started[kind] = 0;
  progress->last_done = 0;
  progress->finished = 0;

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> writes_before(0, 50);
  std::uniform_int_distribution<int> delay_us(0, 1500);
  int cycles = 0, torn_windows = 0, stalled = 0;
  while (progress->last_done < kRewrites) {
    ++cycles;
    const std::int64_t first = progress->last_done + 1;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::int64_t seq = first; seq <= kRewrites; ++seq) {
        const int kind = static_cast<int>(seq % kKinds);
        progress->started[kind] = seq;
        if (!Write(kind, seq).ok()) {
          progress->finished = 1;
          ::_exit(2);
        }
        progress->done[kind] = seq;
        progress->last_done = seq;
      }
      progress->finished = 1;
      ::_exit(0);
    }
    // Let the child reach a random write, then kill it a random moment later, so
    // kills land anywhere in the stream however slow the machine is.
    const std::int64_t target = std::min<std::int64_t>(first + writes_before(rng), kRewrites);
    // A child that dies on its own (a crash) never gets there: that ends the wait too,
    // and the test, with what happened to it.
    int status = 0;
    bool reaped = false;
    // Where the random moment keeps landing before the target write can end (always
    // the case for the last write on a machine slow enough that one write outlasts the
    // longest delay), the kill waits for that write to end instead: every cycle then
    // moves on.
    auto reached = [&] {
      return stalled >= 3 ? progress->done[target % kKinds] >= target : progress->started[target % kKinds] >= target;
    };
    while (!reached() && progress->finished == 0) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      ASSERT_NE(r, -1);
      if (r == pid) {
        reaped = true;
        break;
      }
      ::usleep(100);
    }
    ASSERT_FALSE(reaped && progress->finished == 0)
        << "the writer ended by itself: " << (WIFSIGNALED(status) ? "signal " : "exit status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << " (cycle " << cycles << ")";
    if (!reaped) {
      ::usleep(static_cast<useconds_t>(delay_us(rng)));
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "a write failed";

    const std::int64_t before = first - 1;
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::int64_t seq = ReadSeq(kind, ReadText(PathOf(kind)));
      const std::int64_t done = progress->done[kind], started = progress->started[kind];
      if (started != done) ++torn_windows;
      // Old content: the last finished write; new: the one in progress when killed.
      ASSERT_TRUE(seq == done || seq == started)
          << "file " << PathOf(kind) << " holds " << seq << ", expected " << done << " or " << started
          << " (cycle " << cycles << ")";
      // The next child goes on from what the file now holds.
      progress->started[kind] = progress->done[kind] = seq;
      // A file holding a write means that write finished, and every one before it, even
      // when the kill came before the child could say so. Counting it keeps the next child
      // from being sent back to a write that is already done, and the parent from waiting
      // on a start it has already seen; at the end a slow machine could otherwise kill
      // every child before its last write and never finish.
      if (seq > progress->last_done) progress->last_done = seq;
    }
    stalled = progress->last_done > before ? 0 : stalled + 1;
  }
  ::munmap(mem, sizeof(Progress));
  // How often a kill landed inside a write depends on the machine; just report it.
  RecordProperty("cycles", cycles);
  RecordProperty("kills_mid_write", torn_windows);
}

}  // namespace
}  // namespace tavrune::config

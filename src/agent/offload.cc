/*
 * Keeps tool results small enough for the conversation. capResultForTool cuts a result in place
 * with rules per tool. maybeOffloadResult and OffloadSink instead write an oversized result to a
 * private file under .tavrune/task-output and return a pointer text with a preview. OffloadSink
 * takes a streamed result piece by piece: it holds the pieces in memory until they pass the limit,
 * then sends the rest to the file in 256 KiB writes. NewFile creates each file exclusively and
 * removes it unless Close succeeds. File names join a cleaned tool stem with 8 hex digits of a
 * digest of the tool name and the time.
 */
#include "agent/offload.h"

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"

namespace tavrune::agent {

namespace {

// Guards g_cap. SetResultCap replaces it whole, and CurrentResultCap hands out a copy, so no
// caller holds the lock while cutting text.
std::mutex g_cap_mu;
ResultCapSettings g_cap;

// The other file names tried after a name that is taken.
constexpr int kMaxNameAttempts = 64;

// Called only with 1, 5 and 30. A shift of 32 would be undefined, so n must stay within 1..31.
std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Time in RFC 3339 form with nanoseconds, trailing zeros of the fraction dropped.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  // Times before the epoch give a negative count. For example, -1.5 s gives secs -1 and frac
  // -500000000, which the fix-up below turns into secs -2 and frac 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  std::string out = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // For example, frac 120000000 prints as "120000000", trims to "12" and yields ".12".
    std::string digits = core::Sprintf("%09ld", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// Hex-encodes at most the first n bytes, two lowercase digits per byte. With n = 4 this gives 8
// digits.
std::string Hex(const std::string& bytes, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n && i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace

// A file created exclusively (owner read/write) and written piece by piece; removed
// again when it is not closed successfully.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Removes the file unless Close has already run.
  ~NewFile() { Abandon(); }

  // EEXIST is reported as kind kInvalidArgument so the caller can try another name.
  core::Status Create(const std::string& path) {
    // Stored first, so Write, Close and Abandon can name and remove the file later.
    path_ = path;
#ifdef _WIN32
    // "x": fail when the file exists (the folder is owner-only already).
    file_ = core::OpenFile(path, "wbx");
    if (file_ == nullptr) {
      int err = errno;
      if (err == EEXIST) return core::Error("exists: " + path, core::ErrorKind::kInvalidArgument);
      return core::PathError("create", path, err);
    }
#else
    // O_EXCL makes creation fail on any existing name. Mode 0600 is owner-only before the umask,
    // and O_CLOEXEC keeps the descriptor out of child processes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      int err = errno;
      // CreateOffloadFile reads kInvalidArgument as "name taken, try another".
      if (err == EEXIST) return core::Error("exists: " + path, core::ErrorKind::kInvalidArgument);
      return core::PathError("create", path, err);
    }
#endif
    return core::Ok();
  }

  core::Status Write(std::string_view text) {
#ifdef _WIN32
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      Abandon();
      return core::Error("write " + path_ + ": failed");
    }
#else
    // write may accept fewer bytes than asked, so this loops until all are written and retries on
    // EINTR.
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        // A failed write closes and removes the partial file.
        Abandon();
        return core::PathError("write", path_, err);
      }
      done += static_cast<std::size_t>(n);
    }
#endif
    return core::Ok();
  }

  core::Status Close() {
#ifdef _WIN32
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) {
      core::RemovePath(path_);
      return core::Error("write " + path_ + ": failed");
    }
#else
    int rc = ::close(fd_);
    // Cleared before the result is checked, so the destructor's Abandon does nothing afterwards.
    fd_ = -1;
    if (rc != 0) {
      int err = errno;
      ::unlink(path_.c_str());
      return core::PathError("close", path_, err);
    }
#endif
    return core::Ok();
  }

  // Closes and removes a file that is still open.
  void Abandon() {
#ifdef _WIN32
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    core::RemovePath(path_);
#else
    // Does nothing once the file is closed or was never opened.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
#endif
  }

 private:
  std::string path_;
#ifdef _WIN32
  FILE* file_ = nullptr;
#else
  int fd_ = -1;
#endif
};

namespace {

// Creates a new, empty offload file for the tool (see saveOffload) and returns its path.
core::Result<std::string> CreateOffloadFile(const std::string& tool, std::chrono::system_clock::time_point now,
                                            NewFile& file) {
  const std::string dir = offloadDir();
  // The folder is made with private permissions when it does not exist.
  if (auto st = core::MakeDirs(dir, core::kPrivateDirMode); !st.ok()) return core::Wrap("create offload folder", st.error());
  // A folder that is really a link (say, checked into a repository) would lead elsewhere.
  std::error_code ec;
  // symlink_status does not follow links, so only a real directory passes. An error reading the
  // status also fails the check.
  if (std::filesystem::symlink_status(core::U8Path(dir), ec).type() != std::filesystem::file_type::directory) {
    return core::Error("save offload: " + dir + " is not a folder");
  }
  const std::string stamp = RFC3339Nano(now);
  const std::string stem = OffloadFileStem(tool);
  // Attempt 0 hashes tool plus stamp. Attempts 1 to 63 add "#n", so each try gives a different
  // digest, as in "Grep-" plus 8 hex digits plus ".txt".
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // Two saves of one tool within the clock's resolution (or a digest collision with an
    // older file) must not replace each other: a taken name gets a salted digest.
    std::string seed = tool + stamp;
    if (attempt > 0) seed += "#" + std::to_string(attempt);
    const std::string path = core::PathText(core::U8Path(dir) / core::U8Path(stem + "-" + Hex(Sha1(seed), 4) + ".txt"));
    core::Status st = file.Create(path);
    if (st.ok()) return path;
    // Any failure other than a taken name ends the search at once.
    if (st.error().kind() != core::ErrorKind::kInvalidArgument) return core::Wrap("save offload", st.error());
  }
  return core::Error("save offload: no free file name in " + dir);
}

// The size and the preview length are byte counts of the strings.
std::string OffloadPointer(std::size_t size, const std::string& path, std::string_view preview) {
  return core::Sprintf("[Tool result offloaded — %lld chars saved to %s]\n\nFirst %lld chars:\n",
                       static_cast<long long>(size), path.c_str(), static_cast<long long>(preview.size())) +
         std::string(preview) + "\n\n[Use Read with path=" + core::Quote(path) +
         " and offset/limit to inspect specific regions.]";
}

}  // namespace

// A value of n ≤ 0 leaves the default-constructed settings. Otherwise head takes two thirds,
// rounded down, and tail takes the rest, so head + tail == n; for example, n = 1000 gives 666 +
// 334.
void SetResultCap(std::int64_t n) {
  ResultCapSettings cap;
  if (n > 0) {
    cap.max = n;
    cap.head = n * 2 / 3;
    cap.tail = n - n * 2 / 3;
  }
  std::lock_guard lock(g_cap_mu);
  g_cap = cap;
}

ResultCapSettings CurrentResultCap() {
  std::lock_guard lock(g_cap_mu);
  return g_cap;
}

// Text of max length or less passes unchanged. For example, with max 1000 a 1500-character text
// keeps its first 666 and last 334 characters, and the middle note reports 500 left out.
std::string capResult(const std::string& text) {
  const ResultCapSettings cap = CurrentResultCap();
  const auto len = static_cast<std::int64_t>(text.size());
  if (len <= cap.max) return text;
  const auto head = static_cast<std::size_t>(cap.head);
  const auto tail = static_cast<std::size_t>(cap.tail);
  return core::Sprintf("[TRUNCATED: original=%lld chars, shown=%lld chars (head %lld + tail %lld) — additional "
                       "retrieval required]\n",
                       static_cast<long long>(len), static_cast<long long>(cap.head + cap.tail),
                       static_cast<long long>(cap.head), static_cast<long long>(cap.tail)) +
         text.substr(0, head) +
         core::Sprintf("\n...(중간 %lld chars 생략)...\n", static_cast<long long>(len - cap.head - cap.tail)) +
         text.substr(text.size() - tail);
}

// Keeps only "## " file headers and "> " match lines, dropping everything else. A header is
// written once, before the first kept match under it. Collection stops at the first piece that
// would pass kGrepCap; the reported count covers matches up to and including that piece.
std::string capGrep(const std::string& text) {
  if (text.size() <= kGrepCap) return text;
  std::string collected;
  std::string pending_header;
  bool has_header = false;
  int matches = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (core::StartsWith(line, "## ")) {
      pending_header = std::string(line);
      has_header = true;
    } else if (core::StartsWith(line, "> ")) {
      ++matches;
      std::string piece = has_header ? pending_header + "\n" + std::string(line) + "\n" : std::string(line) + "\n";
      if (collected.size() + piece.size() > kGrepCap) break;
      collected += piece;
      has_header = false;
    }
  }
  // When no match line fits, or there are none, the output falls back to a head-and-tail cut.
  if (collected.empty()) return capResult(text);
  return collected + core::Sprintf("\n[매치 %d건 중 일부만 표시됨. 컨텍스트는 Read로 확인하세요.]", matches);
}

// Grep and GitDiff are matched by exact name. The document tools are matched by name suffix;
// GitDiff keeps head and tail, while the three document tools keep only the head with a hint for
// fetching more. Every other tool gets capResult.
std::string capResultForTool(const std::string& tool, const std::string& result) {
  const long long len = static_cast<long long>(result.size());
  if (tool == "Grep") return capGrep(result);
  if (tool == "GitDiff") {
    if (result.size() <= kGitDiffCap) return result;
    return core::Sprintf("[TRUNCATED: original=%lld chars, shown=%lld chars — additional retrieval required]\n", len,
                         static_cast<long long>(kGitDiffHead + kGitDiffTail)) +
           result.substr(0, kGitDiffHead) + "\n...(중간 생략)...\n" + result.substr(result.size() - kGitDiffTail);
  }
  if (core::EndsWith(tool, "__box_get_as_markdown")) {
    if (result.size() <= kMarkdownDocumentCap) return result;
    return core::Sprintf("[TRUNCATED: original=%lld chars, shown=%lld chars — 더 뒤의 블록을 찾으려면 "
                         "find_in_document를 사용하세요.]\n",
                         len, static_cast<long long>(kMarkdownDocumentCap)) +
           result.substr(0, kMarkdownDocumentCap);
  }
  if (core::EndsWith(tool, "__read_document_outline")) {
    if (result.size() <= kDocumentBlockCap) return result;
    return core::Sprintf("[TRUNCATED: original=%lld chars, shown=%lld chars — 잘린 블록은 "
                         "find_in_document(query={type:\"structural\"})로 보완하세요.]\n",
                         len, static_cast<long long>(kDocumentBlockCap)) +
           result.substr(0, kDocumentBlockCap);
  }
  if (core::EndsWith(tool, "__get_blocks")) {
    if (result.size() <= kDocumentBlockCap) return result;
    return core::Sprintf("[TRUNCATED: original=%lld chars, shown=%lld chars — 잘린 블록은 block_ids를 나눠 "
                         "재호출하세요.]\n",
                         len, static_cast<long long>(kDocumentBlockCap)) +
           result.substr(0, kDocumentBlockCap);
  }
  return capResult(result);
}

// When the working folder cannot be read or is empty, the user's home folder is used instead.
std::string offloadDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::current_path(ec);
  if (ec || base.empty()) base = platform::UserHomeDir();
  return core::PathText(base / ".tavrune" / "task-output");
}

// Each byte outside [A-Za-z0-9_.-] becomes '_'. A multi-byte UTF-8 character therefore becomes
// several underscores, and an empty name becomes "_".
std::string OffloadFileStem(const std::string& tool) {
  std::string out = tool;
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    if (!keep) c = '_';
  }
  return out.empty() ? "_" : out;
}

core::Result<std::string> saveOffload(const std::string& tool, const std::string& text) {
  return saveOffload(tool, text, std::chrono::system_clock::now());
}

// Taking the time as a parameter lets the file name be derived from a given moment. On a failed
// write or close, NewFile has already removed the file.
core::Result<std::string> saveOffload(const std::string& tool, const std::string& text,
                                      std::chrono::system_clock::time_point now) {
  NewFile file;
  auto path = CreateOffloadFile(tool, now, file);
  if (!path.ok()) return path.error();
  if (auto st = file.Write(text); !st.ok()) return core::Wrap("save offload", st.error());
  if (auto st = file.Close(); !st.ok()) return core::Wrap("save offload", st.error());
  return path;
}

std::string maybeOffloadResult(const tools::ToolDef& tool, const std::string& result) {
  // A limit of 0 or less turns offloading off, and results at or under the limit pass unchanged.
  if (tool.MaxResultChars <= 0 || static_cast<std::int64_t>(result.size()) <= tool.MaxResultChars) return result;
  auto path = saveOffload(tool.Name, result);
  // When saving fails, the full result is returned as it is.
  if (!path.ok()) return result;
  // substr clamps, so the preview is shorter when the result is shorter than kOffloadPreview.
  return OffloadPointer(result.size(), *path, std::string_view(result).substr(0, kOffloadPreview));
}

// --- OffloadSink ---------------------------------------------------------------------

std::unique_ptr<tools::ResultSink> MakeOffloadSink(const tools::ToolDef& tool) {
  // No sink for a tool without a positive limit.
  if (tool.MaxResultChars <= 0) return nullptr;
  return std::make_unique<OffloadSink>(tool.Name, tool.MaxResultChars);
}

namespace {
// Bytes gathered before a write to the offload file.
constexpr std::size_t kOffloadWriteChunk = 256 * 1024;
}  // namespace

OffloadSink::OffloadSink(std::string tool, std::int64_t max_chars) : tool_(std::move(tool)), max_(max_chars) {}

OffloadSink::~OffloadSink() = default;

// Before a file exists, pieces gather in text_. Once past max_, everything moves to pending_ and
// text_ keeps only the preview. in_memory_ marks a failed file creation, after which pieces stay
// in memory with no retry. After a write failure, later pieces are dropped.
void OffloadSink::Append(std::string_view piece) {
  if (failed_ || piece.empty()) return;
  total_ += piece.size();
  if (!file_) {
    text_.append(piece);
    if (max_ <= 0 || in_memory_ || static_cast<std::int64_t>(text_.size()) <= max_) return;
    // Past the limit the result is going to be offloaded: keep only the preview and send
    // the rest to the file from here on.
    auto file = std::make_unique<NewFile>();
    auto path = CreateOffloadFile(tool_, std::chrono::system_clock::now(), *file);
    if (!path.ok()) {
      // As when saving a whole result fails: the result is answered as it is.
      in_memory_ = true;
      return;
    }
    file_ = std::move(file);
    path_ = std::move(*path);
    pending_ = std::move(text_);
    text_ = pending_.substr(0, kOffloadPreview);
    // Writes now only when pending_ has reached a full chunk.
    Flush(false);
    return;
  }
  pending_.append(piece);
  Flush(false);
}

// With all set, any remainder is written. pending_ is cleared even when the write fails, and by
// then NewFile has already removed the file.
void OffloadSink::Flush(bool all) {
  if (pending_.empty() || (!all && pending_.size() < kOffloadWriteChunk)) return;
  if (!file_->Write(pending_).ok()) failed_ = true;
  pending_.clear();
  // Gives back buffers that grew past 1 MiB.
  if (pending_.capacity() > 4 * kOffloadWriteChunk) pending_.shrink_to_fit();
}

// Destroying the NewFile removes a file that was not closed.
void OffloadSink::Reset() {
  file_.reset();  // removes a file begun
  path_.clear();
  text_.clear();
  pending_.clear();
  total_ = 0;
  in_memory_ = false;
  failed_ = false;
}

// Without a file the whole gathered text is returned, even above the limit after a failed file
// creation. With a file, the remainder is written and the file closed. Any failure yields nullopt,
// and the file is removed.
std::optional<std::string> OffloadSink::Finish() {
  if (!file_) {
    if (failed_) return std::nullopt;
    std::string text = std::move(text_);
    Reset();
    return text;
  }
  if (!failed_) Flush(true);
  if (failed_ || !file_->Close().ok()) {
    Reset();
    return std::nullopt;
  }
  // total_ counts every byte appended, not only the preview kept in text_.
  std::string pointer = OffloadPointer(total_, path_, text_);
  file_.reset();
  Reset();
  return pointer;
}

// Pads the message with 0x80, then zeros to 56 mod 64, then the 64-bit big-endian bit length, and
// returns 20 raw bytes. For example, 55 input bytes fill one 64-byte block, while 56 bytes need
// two.
std::string Sha1(const std::string& data) {
  std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg = data;
  const std::uint64_t bit_len = static_cast<std::uint64_t>(data.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bit_len >> (i * 8)) & 0xFF);

  for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
    std::array<std::uint32_t, 80> w{};
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + chunk + static_cast<std::size_t>(i) * 4);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    // Widens the 16 block words to 80 by rotating XORs of earlier words.
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0, k = 0;
      // Runs four stages of 20 steps, each with its own mixing function and constant.
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out;
  // Words are written big-endian; names use only the first 4 bytes.
  for (std::uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (i * 8)) & 0xFF);
  }
  return out;
}

}  // namespace tavrune::agent

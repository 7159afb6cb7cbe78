/*
 * Turns source text into highlighted lines by sending it to a separate helper process, and caches
 * the answers. HighlightLines cleans the text with ShowControls and looks in a process-wide cache
 * keyed by path and content hash. On a miss it asks the current HighlightHelper, which starts its
 * process on the first request and keeps it for later ones. An answer is used only if it has
 * exactly as many lines as the plain text. A start failure, timeout or malformed answer makes the
 * helper give up for good, and every later call yields plain lines.
 */
#include "render/highlight.h"

#include <charconv>
#include <filesystem>
#include <unordered_map>

#include "core/context.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"
#include "platform/process.h"
#include "render/controls.h"

namespace tavrune::render {

namespace {

// Each full reset in the helper's answer becomes this foreground-only reset, and every line is
// made to end with it.
constexpr std::string_view kFgReset = "\033[39m";
constexpr std::string_view kFullReset = "\033[0m";
// Texts larger than this are shown plain: highlighting them would take longer than the
// view is worth.
constexpr std::size_t kMaxHighlightBytes = 4u << 20;
constexpr std::size_t kCacheLimit = 32;

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::string>> entries;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

struct HelperSlot {
  std::mutex mu;
  std::shared_ptr<HighlightHelper> helper;
};

HelperSlot& helperSlot() {
  static HelperSlot* s = new HelperSlot();
  return *s;
}

std::vector<std::string> linesOf(std::string_view text) {
  auto lines = core::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

}  // namespace

// Only an explicit off value disables highlighting; case and surrounding spaces are ignored, so "
// FALSE " counts.
bool highlightDisabled() {
  auto v = platform::GetEnv("TAVRUNE_SYNTAX_HIGHLIGHT");
  if (!v) return false;
  std::string s = core::ToLower(core::TrimSpace(*v));
  return s == "false" || s == "0" || s == "off" || s == "no";
}

std::string quickHash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  if (h == 0) return "0";
  std::string out;
  // Digits come out least significant first and are reversed at the end.
  while (h > 0) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[h % 36];
    h /= 36;
  }
  return std::string(out.rbegin(), out.rend());
}

std::size_t HighlightCacheSize() {
  std::lock_guard lock(cache().mu);
  return cache().entries.size();
}

std::string DefaultHighlightHelperPath() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return "";
#ifdef _WIN32
  const char* name = "tvr-highlight.exe";
#else
  const char* name = "tvr-highlight";
#endif
  return core::PathText(core::U8Path(*exe).parent_path() / name);
}

// The cache is emptied after the swap because its lines came from the previous helper.
void UseHighlightHelper(std::shared_ptr<HighlightHelper> helper) {
  {
    std::lock_guard lock(helperSlot().mu);
    helperSlot().helper = std::move(helper);
  }
  std::lock_guard lock(cache().mu);
  cache().entries.clear();
}

std::shared_ptr<HighlightHelper> CurrentHighlightHelper() {
  std::lock_guard lock(helperSlot().mu);
  if (!helperSlot().helper) {
    helperSlot().helper = std::make_shared<HighlightHelper>(DefaultHighlightHelperPath(), std::chrono::seconds(3));
  }
  return helperSlot().helper;
}

std::vector<std::string> HighlightLines(std::string_view text, std::string_view path) {
  std::string clean = ShowControls(text);
  std::vector<std::string> plain = linesOf(clean);
  // Empty, disabled or oversize text returns plain lines without touching the cache or the helper.
  if (text.empty() || highlightDisabled() || clean.size() > kMaxHighlightBytes) return plain;
  // The key hashes the raw text rather than the cleaned one, and includes the path because the
  // file type decides the colouring.
  std::string key = std::string(path) + "|" + quickHash(text);
  {
    std::lock_guard lock(cache().mu);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end()) return it->second;
  }
  // The cache lock is released during the helper call, so two callers may highlight the same text;
  // emplace then keeps the first entry.
  auto helper = CurrentHighlightHelper();
  std::optional<std::string> out = helper->Highlight(path, clean);
  if (!out) return plain;
  std::vector<std::string> lines = linesOf(*out);
  // A different line count cannot be laid over the plain lines, so plain lines are returned and
  // nothing is cached.
  if (lines.size() != plain.size()) return plain;
  for (auto& l : lines) {
    l = replaceAll(std::move(l), kFullReset, kFgReset);
    if (!core::EndsWith(l, kFgReset)) l += kFgReset;
  }
  std::lock_guard lock(cache().mu);
  // Example: with 33 entries, 33 > 32 empties the map before the insert, leaving one entry.
  if (cache().entries.size() > kCacheLimit) cache().entries.clear();
  cache().entries.emplace(std::move(key), lines);
  return lines;
}

HighlightHelper::HighlightHelper(std::string program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

HighlightHelper::~HighlightHelper() {
  std::lock_guard lock(mu_);
  if (proc_) {
    proc_->CloseStdin();
    proc_->Kill(std::chrono::milliseconds(100));
  }
}

bool HighlightHelper::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool HighlightHelper::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

// The caller holds mu_. failed_ stays set, so Highlight returns nullopt at once from then on, and
// the process is dropped for good.
void HighlightHelper::giveUp() {
  failed_ = true;
  if (proc_) {
    proc_->Kill(std::chrono::milliseconds(0));
    proc_->Close();
    proc_.reset();
  }
}

std::optional<std::string> HighlightHelper::Highlight(std::string_view path, std::string_view text) {
#ifdef _WIN32
  (void)path;
  (void)text;
  return std::nullopt;
#else
  std::lock_guard lock(mu_);
  if (failed_) return std::nullopt;
  auto out = request(path, text);
  if (!out && !failed_) {
    // nullopt without giving up means "no highlighter for this type".
    return std::nullopt;
  }
  return out;
#endif
}

std::optional<std::string> HighlightHelper::request(std::string_view path, std::string_view text) {
  // One deadline covers the write and every read of this request, so a slow helper is abandoned
  // after limit_.
  auto deadline = core::WithTimeout(core::Background(), limit_);
  const core::Ctx& ctx = deadline.ctx;
  if (!proc_) {
    // A missing program fails before started_ is set, which is how Started() tells a missing
    // helper from one that ran.
    if (program_.empty() || !std::filesystem::exists(core::U8Path(program_))) {
      failed_ = true;
      return std::nullopt;
    }
    platform::ProcessSpec spec;
    spec.program = program_;
    spec.stderr_mode = platform::StderrMode::kDiscard;
    started_ = true;
    auto p = platform::Process::Start(spec);
    if (!p.ok()) {
      failed_ = true;
      return std::nullopt;
    }
    proc_ = std::move(*p);
  }
  // Example: path "a.c" and text "x\n" give "HL1 3 2\na.cx\n".
  std::string req = core::Sprintf("HL1 %zu %zu\n", path.size(), text.size());
  req.append(path);
  req.append(text);
  if (!proc_->Write(ctx, req).ok()) {
    giveUp();
    return std::nullopt;
  }
  std::string buf;
  char chunk[65536];
  std::size_t headerEnd = std::string::npos;
  std::size_t want = 0;
  bool have = false;
  // At most 32 bytes per input byte plus 1 MiB; a larger announced size counts as garbage.
  const std::size_t maxAnswer = 32 * text.size() + (1u << 20);
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = buf.find('\n');
      if (headerEnd != std::string::npos) {
        std::string_view header(buf.data(), headerEnd);
        if (header == "NO") {
          if (buf.size() != headerEnd + 1) break;  // more than the answer: out of step
          return std::nullopt;
        }
        // A header longer than 24 bytes is rejected, as is one with no newline within the first 64
        // bytes.
        if (!core::StartsWith(header, "OK ") || header.size() > 24) break;
        std::string_view n = header.substr(3);
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), want);
        // Example: "OK 99999999999999999999" is 23 bytes, within the limit, but overflows size_t,
        // so from_chars fails and the helper is given up.
        if (n.empty() || ec != std::errc() || end != n.data() + n.size() || want > maxAnswer) break;
        have = true;
      } else if (buf.size() > 64) {
        break;
      }
    }
    if (have && buf.size() >= headerEnd + 1 + want) {
      // More bytes than announced also means out of step; only the exact length is accepted.
      if (buf.size() != headerEnd + 1 + want) break;
      return buf.substr(headerEnd + 1);
    }
    auto n = proc_->Read(ctx, chunk, sizeof chunk);
    if (!n.ok() || *n == 0) break;
    buf.append(chunk, *n);
  }
  giveUp();
  return std::nullopt;
}

}  // namespace tavrune::render

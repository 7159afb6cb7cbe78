/*
 * Chooses tab-completion candidates for the word before the cursor and matches slash-command
 * queries. Complete splits the line at the cursor, then picks one source in a fixed order: slash
 * commands, file paths, git branches, file names filtered by extension, or entered history. Git
 * branches come from one git run cached for kGitCacheFor under gitMu_. History is a newest-last
 * list under histMu_ that AddHistory keeps deduplicated and bounded. The matching helpers decode
 * UTF-8 to code points so that Hangul syllables can be reduced to their initial consonants.
 */
#include "tui/completer.h"

#include <algorithm>
#include <filesystem>

#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"
#include "platform/process.h"
#include "tui/commands.h"
#include "tui/keys.h"

namespace tavrune::tui {

namespace {

// The code points of UTF-8 text; a broken sequence becomes U+FFFD.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits set the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
    // 3 and 11110xxx is 4. Any other lead byte, or a sequence running past the end, yields U+FFFD
    // and skips one byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F for two-byte sequences, 0x0F
    // for three and 0x07 for four.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // On a bad continuation byte only the lead byte is consumed, so the following bytes are
    // decoded afresh rather than swallowed.
    i += ok ? n : 1;
  }
  return out;
}

std::string Encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += EncodeUTF8(c);
  return out;
}

// The initial consonants in syllable order, as compatibility jamo.
constexpr char32_t kChoseong[19] = {0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141, 0x3142, 0x3143, 0x3145,
                                    0x3146, 0x3147, 0x3148, 0x3149, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E};

// Covers the compatibility consonants and vowels, U+3131 through U+3163.
bool IsJamo(char32_t c) { return c >= 0x3131 && c <= 0x3163; }

const std::vector<std::string>& GitWords() {
  static const std::vector<std::string> w = {"checkout", "switch", "merge", "rebase", "branch",
                                             "브랜치",   "체크아웃", "머지",  "리베이스", "스위치"};
  return w;
}
const std::vector<std::string>& FileWords() {
  static const std::vector<std::string> w = {"read", "open", "edit", "view", "show", "cat", "diff",
                                             "파일", "열어", "수정", "읽어", "보여", "편집"};
  return w;
}
const std::vector<std::string>& FileExtensions() {
  static const std::vector<std::string> w = {".go",  ".ts",  ".tsx",  ".js",   ".jsx",  ".py",  ".rb",  ".rs",
                                             ".java", ".c",  ".cpp",  ".h",    ".md",   ".txt", ".json", ".yaml",
                                             ".yml", ".toml", ".env", ".html", ".css",  ".sh",  ".sql"};
  return w;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of ASCII whitespace, so leading, trailing and repeated spaces produce no empty
// fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Lower-cases the word and tests each list entry as a substring, so "Checkout-main" counts as
// containing "checkout".
bool ContainsAny(const std::string& word, const std::vector<std::string>& list) {
  const std::string lower = core::ToLower(word);
  return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return core::Contains(lower, w); });
}

// Any word holding a slash is path-like, wherever the slash sits.
bool isPathLike(const std::string& w) {
  return core::StartsWith(w, "./") || core::StartsWith(w, "../") || core::StartsWith(w, "/") ||
         core::StartsWith(w, "~/") || core::Contains(w, "/");
}

}  // namespace

std::string decomposeChosung(std::string_view text) {
  std::u32string cps = Decode(text);
  for (char32_t& c : cps) {
    // A syllable's offset from U+AC00 is (initial × 21 + medial) × 28 + final, so dividing by 588
    // (21 × 28) gives the initial. For example, 초 is U+CD08, 8456 / 588 = 14, and kChoseong[14] is
    // ㅊ.
    if (c >= 0xAC00 && c <= 0xD7A3) c = kChoseong[(c - 0xAC00) / 588];
  }
  return Encode(cps);
}

bool matchFuzzy(std::string_view query, std::string_view target) {
  const std::u32string q = Decode(core::ToLower(query));
  const std::u32string t = Decode(core::ToLower(target));
  std::size_t i = 0;
  // Greedy subsequence scan: each target character advances the query position when it equals the
  // next query character, so "clr" matches "clear". An empty query always matches.
  for (char32_t c : t) {
    if (i < q.size() && c == q[i]) ++i;
  }
  return i == q.size();
}

bool matchJamo(std::string_view query, std::string_view target) {
  if (query.empty()) return true;
  const std::u32string q = Decode(query);
  // A query made only of jamo is compared only against the consonant-reduced target and never
  // falls through to fuzzy matching. "ㅊㄱ" matches "/초기화" because that reduces to "/ㅊㄱㅎ".
  if (std::all_of(q.begin(), q.end(), IsJamo)) return core::Contains(decomposeChosung(target), query);
  if (core::Contains(core::ToLower(target), core::ToLower(query))) return true;
  return matchFuzzy(query, target);
}

std::vector<std::string> CompletionCandidates(std::string_view query) {
  std::vector<std::string> out;
  for (const SlashCommand* c : searchCommands(query)) {
    out.push_back(c->Korean);
    out.push_back(c->Name);
  }
  return out;
}

Completer SmartCompleter::AsCompleter() {
  // The lambda captures this, so the SmartCompleter must outlive every Completer returned.
  return [this](const std::string& line, std::size_t cursor) { return Complete(line, cursor); };
}

Completion SmartCompleter::Complete(const std::string& line, std::size_t cursor) {
  // The cursor is clamped to the line, and the word is the run of non-whitespace just before it.
  // For "./sr and more" at cursor 4 the word is "./sr", head is "" and tail is " and more".
  cursor = std::min(cursor, line.size());
  std::size_t start = cursor;
  while (start > 0 && !IsSpace(line[start - 1])) --start;
  const std::string word = line.substr(start, cursor - start);
  Completion c;
  c.head = line.substr(0, start);
  c.tail = line.substr(cursor);
  const std::vector<std::string> fields = Fields(c.head);
  // previous is the last whole word before the one being completed; it is used for the exact
  // git-word check.
  const std::string previous = fields.empty() ? "" : fields.back();

  // The slash test comes before the path test because isPathLike accepts any word with a slash, so
  // "/ㅊㄱ" would otherwise be completed as a path.
  if (core::StartsWith(word, "/")) {
    c.candidates = CompletionCandidates(std::string_view(word).substr(1));
  } else if (isPathLike(word)) {
    // A path-like word wins over the git and file contexts, so "git checkout ./sr" completes
    // files.
    c.candidates = completePath(word, false);
  } else if (std::find(GitWords().begin(), GitWords().end(), previous) != GitWords().end() ||
             std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return ContainsAny(f, GitWords()); })) {
    // Git context applies when the previous word is exactly a git word, or when any earlier word
    // contains one, as "브랜치" does in "브랜치 바꿔 fi".
    c.candidates = completeGitRef(word);
  } else if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return ContainsAny(f, FileWords()); })) {
    // After a file word such as "open", bare names complete from the folder, filtered to the
    // listed extensions.
    c.candidates = completePath(word, true);
  } else {
    // With no context, entered history offers the completions.
    c.candidates = completeHistory(word);
  }
  return c;
}

std::vector<std::string> SmartCompleter::completePath(const std::string& word, bool filter_extensions) const {
  namespace fs = std::filesystem;
  std::string pattern = word;
  // A leading "~/" is replaced by the home folder, and the expanded text is what the candidates
  // then start with.
  if (core::StartsWith(pattern, "~/")) pattern = platform::UserHomeDir() + pattern.substr(1);
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  // The text is split at the last slash. "./sr" gives shown_dir "./", which is kept on each
  // candidate as typed, and prefix "sr", which is matched case-sensitively against entry names.
  const std::size_t slash = pattern.rfind('/');
  const std::string shown_dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  fs::path dir = shown_dir.empty() ? fs::path(".") : core::U8Path(shown_dir);
  // A relative folder is resolved against dir_ when one was given, otherwise against the process's
  // working folder.
  if (dir.is_relative() && !dir_.empty()) dir = core::U8Path(dir_) / dir;

  std::vector<std::string> out;
  std::error_code ec;
  // Errors go to ec instead of throwing: a folder that cannot be opened, or a failed step, ends
  // the listing with whatever was collected so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::PathText(it->path().filename());
    if (!core::StartsWith(name, prefix)) continue;
    std::error_code st_ec;
    const bool is_dir = fs::is_directory(it->path(), st_ec);
    if (st_ec) continue;  // cannot be examined
    std::string cand = shown_dir + name;
    std::replace(cand.begin(), cand.end(), '\\', '/');
    // Folders get a trailing slash and are never filtered by extension, so completion can keep
    // descending.
    if (is_dir) {
      out.push_back(cand + "/");
      continue;
    }
    if (filter_extensions) {
      // The extension is lower-cased before lookup, so "MAIN.GO" is accepted as ".go".
      const std::string ext = core::ToLower(core::PathText(it->path().extension()));
      if (std::find(FileExtensions().begin(), FileExtensions().end(), ext) == FileExtensions().end()) continue;
    }
    out.push_back(cand);
  }
  // Sorting makes the order independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SmartCompleter::completeGitRef(const std::string& word) {
  // gitMu_ covers the whole call, so concurrent completions share one git run and one cache.
  std::lock_guard lock(gitMu_);
  const auto now = std::chrono::steady_clock::now();
  // The list is refreshed on first use or once the last query is older than kGitCacheFor. gitAt_
  // is updated even when git fails, so a failure keeps the previous list and is not retried until
  // the period passes.
  if (!gitQueried_ || now - gitAt_ > kGitCacheFor) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"branch", "--format=%(refname:short)", "-a"};
    spec.dir = dir_;
    spec.timeout = std::chrono::seconds(10);
    auto res = platform::Run(core::Background(), spec);
    // Each line holds one ref; the empty piece after the final newline is skipped below.
    if (res.ok() && res->status.ok()) gitRef_ = core::Split(res->out, "\n");
    gitAt_ = now;
    gitQueried_ = true;
  }
  std::vector<std::string> out;
  for (const std::string& raw : gitRef_) {
    std::string ref(core::TrimSpace(raw));
    // Lines are trimmed and a leading "* " marker is dropped before matching.
    if (core::StartsWith(ref, "* ")) ref = ref.substr(2);
    if (ref.empty()) continue;
    // A remote-tracking branch ("origin/feature") is offered for its branch name too.
    const std::size_t slash = ref.find('/');
    // The part after the first slash is matched too. For "fe", "origin/feature-remote" qualifies
    // through "feature-remote" and is offered whole. A ref whose tail is HEAD is never offered
    // this way.
    const bool remote_match = slash != std::string::npos && core::StartsWith(ref.substr(slash + 1), word) &&
                              ref.substr(slash + 1) != "HEAD";
    if (core::StartsWith(ref, word) || remote_match) {
      // Duplicates are dropped; otherwise git's output order is kept.
      if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
    }
  }
  return out;
}

std::vector<std::string> SmartCompleter::completeHistory(const std::string& word) const {
  // Words under two code points get nothing, so a single typed letter does not pull up history.
  if (core::RuneCount(word) < 2) return {};
  std::shared_lock lock(histMu_);
  std::vector<std::string> out;
  // Walks from newest to oldest and stops at kHistoryOffered distinct prefix matches.
  for (auto it = history_.rbegin(); it != history_.rend() && out.size() < kHistoryOffered; ++it) {
    if (core::StartsWith(*it, word) && std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  }
  return out;
}

void SmartCompleter::AddHistory(const std::string& entry) {
  if (entry.empty()) return;
  std::unique_lock lock(histMu_);
  // Any earlier copy is removed before appending, so a re-entered line moves to the newest end and
  // appears only once.
  history_.erase(std::remove(history_.begin(), history_.end(), entry), history_.end());
  history_.push_back(entry);
  // The oldest entries beyond kHistoryMax are dropped: after 600 additions, the first 100 are
  // gone.
  if (history_.size() > kHistoryMax) history_.erase(history_.begin(), history_.end() - kHistoryMax);
}

}  // namespace tavrune::tui

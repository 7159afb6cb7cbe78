/*
 * Serialises and measures conversation messages and trims a Session's history. EncodeMessages
 * writes a JSON array of content/role objects straight into a string. EstimateTextTokens guesses
 * token counts from byte and character counts. Truncate keeps the last N non-system messages.
 * TruncateToTokenBudget first compresses older tool results, then drops the oldest messages until
 * the estimate fits the budget, and returns what it dropped. InsertSummary keeps a single summary
 * system message after the system messages. The contradiction list and the lazily made MCP read
 * cache are further per-session state.
 */
#include "agent/session.h"

#include "agent/compaction.h"
#include "core/strings.h"

namespace tavrune::agent {

core::Json MessagesToJson(const std::vector<Message>& messages) {
  core::Json out = core::Json::array();
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

std::string EncodeMessages(const std::vector<Message>& messages) {
  // Capacity guess: 2 for the brackets and 24 per message for keys, quotes, colons and comma, plus
  // a sixteenth extra for escapes. A wrong guess only costs a reallocation.
  std::size_t size = 2;
  for (const auto& m : messages) size += m.role.size() + m.content.size() + 24;
  std::string out;
  out.reserve(size + size / 16);
  out += '[';
  for (const auto& m : messages) {
    // A size above 1 means an element already follows '[', so a comma is needed.
    if (out.size() > 1) out += ',';
    // The keys in the order the document keeps them.
    out += "{\"content\":";
    core::AppendJsonString(out, m.content);
    out += ",\"role\":";
    core::AppendJsonString(out, m.role);
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

// The system prompt is measured several times a round, unchanged: the character count of
// the last long text measured on this thread is kept, and an equal text reuses it.
std::size_t CountRunes(const std::string& text) {
  // Short texts are counted directly. The single thread_local entry needs no locking, but
  // alternating between two long texts recounts each time.
  constexpr std::size_t kLong = 4096;
  if (text.size() < kLong) return core::RuneCount(text);
  struct Memo {
    std::string text;
    std::size_t runes = 0;
  };
  thread_local Memo memo;
  if (text != memo.text) {
    memo.runes = core::RuneCount(text);
    memo.text = text;
  }
  return memo.runes;
}

}  // namespace

std::int64_t EstimateTextTokens(const std::string& text) {
  auto bytes = static_cast<std::int64_t>(text.size());
  auto runes = static_cast<std::int64_t>(CountRunes(text));
  // Fewer than 3 bytes per character (mostly ASCII) uses bytes / 3.5; otherwise characters × 1.3.
  // For example, 700 ASCII bytes give 200, and 100 Hangul syllables (300 bytes, ratio 3) give 130.
  // An empty text gives 0.
  if (runes == 0 || bytes / runes < 3) return static_cast<std::int64_t>(static_cast<double>(bytes) / 3.5);
  return static_cast<std::int64_t>(static_cast<double>(runes) * 1.3);
}

std::string Session::LastAssistant() const {
  for (auto it = Messages.rbegin(); it != Messages.rend(); ++it) {
    // Returns the newest assistant message, trimmed, or "" when there is none.
    if (it->role == "assistant") return std::string(core::TrimSpace(it->content));
  }
  return "";
}

std::int64_t Session::EstimateTokens() const {
  std::int64_t total = 0;
  for (const auto& m : Messages) total += EstimateTextTokens(m.content);
  return total;
}

void Session::Truncate(std::size_t keep) {
  // Only a system message in first place is protected. keep counts the other messages, so
  // [sys,a,b,c] with keep 2 becomes [sys,b,c], and keep 0 leaves only sys.
  bool has_system = !Messages.empty() && Messages.front().role == "system";
  std::size_t others = Messages.size() - (has_system ? 1 : 0);
  if (others <= keep) return;
  std::vector<Message> out;
  out.reserve(keep + 1);
  if (has_system) out.push_back(Messages.front());
  out.insert(out.end(), Messages.end() - static_cast<std::ptrdiff_t>(keep), Messages.end());
  Messages = std::move(out);
}

std::vector<Message> Session::TruncateToTokenBudget() {
  std::vector<Message> system;
  std::vector<Message> others;
  // Every system message, wherever it was, ends up at the front in its original order. Messages
  // holds moved-from entries until it is reassigned below.
  for (auto& m : Messages) (m.role == "system" ? system : others).push_back(std::move(m));

  if (others.size() >= kKeptTurns + 1) {
    // Only tool results older than the newest kKeptTurns non-system messages are compressed.
    for (std::size_t i = 0; i + kKeptTurns < others.size(); ++i) {
      std::string& content = others[i].content;
      // An already compressed result stays as it is: compressing it again would describe
      // the summary instead of the original result.
      if (core::StartsWith(content, "[Tool: ") && content.size() >= kCompressMinBytes && !isCompressed(content)) {
        content = compressToolResult(content);
      }
    }
  }

  std::int64_t total = 0;
  for (const auto& m : system) total += EstimateTextTokens(m.content);
  std::vector<std::int64_t> estimates;
  estimates.reserve(others.size());
  for (const auto& m : others) {
    estimates.push_back(EstimateTextTokens(m.content));
    total += estimates.back();
  }
  const std::int64_t budget = TokenBudget();
  std::size_t first = 0;  // the oldest other message still kept
  // System messages are never dropped and at least kKeptTurns others always stay, so the result
  // can still exceed the budget.
  while (total > budget && others.size() - first >= kKeptTurns + 1) {
    total -= estimates[first];
    ++first;
  }

  // The dropped messages come back oldest first and already compressed, because compression ran
  // before dropping.
  std::vector<Message> dropped(std::make_move_iterator(others.begin()),
                               std::make_move_iterator(others.begin() + static_cast<std::ptrdiff_t>(first)));
  Messages = std::move(system);
  Messages.insert(Messages.end(), std::make_move_iterator(others.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(others.end()));
  return dropped;
}

void Session::InsertSummary(const std::string& summary) {
  // An existing summary is replaced in place. Otherwise the summary goes after the last system
  // message: [sys,u,sys2,u] puts it at index 3, and with no system message it goes first.
  Message msg{"system", std::string(kSummaryHeader) + "\n" + summary};
  for (auto& m : Messages) {
    if (m.role == "system" && core::StartsWith(m.content, kSummaryHeader)) {
      m = std::move(msg);
      return;
    }
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < Messages.size(); ++i) {
    if (Messages[i].role == "system") at = i + 1;
  }
  Messages.insert(Messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(msg));
}

namespace {
// The first n characters of s, with "…" when it was longer.
std::string CutChars(const std::string& s, std::size_t n) {
  if (core::RuneCount(s) <= n) return s;
  std::size_t i = 0;
  // Continuation bytes (10xxxxxx) are skipped, so a cut never splits a UTF-8 character: "가나다" with
  // n 2 gives "가나…".
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i) + "…";
}
}  // namespace

void Session::RecordContradiction(const std::string& claim, const std::string& evidence) {
  // The claim is cut to 60 characters and the evidence to 80 before the record is stored.
  contradictions_.push_back("주장: \"" + CutChars(claim, 60) + "\" → 반박: " + CutChars(evidence, 80));
}

std::string Session::ContradictionContext() const {
  // Without records the result is empty. Otherwise it is the header, one "- " line per record and
  // a closing instruction with no final newline.
  if (contradictions_.empty()) return "";
  std::string out = "[반박된 주장 기록]\n";
  for (const auto& entry : contradictions_) out += "- " + entry + "\n";
  out += "위 주장들은 이미 도구 결과로 반박되었습니다. 동일 논리를 반복하지 마세요.";
  return out;
}

std::map<std::string, std::string>& Session::EnsureMCPReadCache() {
  // The map is created empty on first use, and later calls return that same map.
  if (!mcp_read_cache_) mcp_read_cache_.emplace();
  return *mcp_read_cache_;
}

}  // namespace tavrune::agent

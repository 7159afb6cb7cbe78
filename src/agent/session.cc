#include "agent/session.h"

#include "core/strings.h"

namespace tavrune::agent {

core::Json MessagesToJson(const std::vector<Message>& messages) {
  core::Json out = core::Json::array();
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

std::int64_t EstimateTextTokens(const std::string& text) {
  auto bytes = static_cast<std::int64_t>(text.size());
  auto runes = static_cast<std::int64_t>(core::RuneCount(text));
  if (runes == 0 || bytes / runes < 3) return static_cast<std::int64_t>(static_cast<double>(bytes) / 3.5);
  return static_cast<std::int64_t>(static_cast<double>(runes) * 1.3);
}

std::string Session::LastAssistant() const {
  for (auto it = Messages.rbegin(); it != Messages.rend(); ++it) {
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
  bool has_system = !Messages.empty() && Messages.front().role == "system";
  std::size_t others = Messages.size() - (has_system ? 1 : 0);
  if (others <= keep) return;
  std::vector<Message> out;
  out.reserve(keep + 1);
  if (has_system) out.push_back(Messages.front());
  out.insert(out.end(), Messages.end() - static_cast<std::ptrdiff_t>(keep), Messages.end());
  Messages = std::move(out);
}

namespace {
// The first n characters of s, with "…" when it was longer.
std::string CutChars(const std::string& s, std::size_t n) {
  if (core::RuneCount(s) <= n) return s;
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i) + "…";
}
}  // namespace

void Session::RecordContradiction(const std::string& claim, const std::string& evidence) {
  contradictions_.push_back("주장: \"" + CutChars(claim, 60) + "\" → 반박: " + CutChars(evidence, 80));
}

std::string Session::ContradictionContext() const {
  if (contradictions_.empty()) return "";
  std::string out = "[반박된 주장 기록]\n";
  for (const auto& entry : contradictions_) out += "- " + entry + "\n";
  out += "위 주장들은 이미 도구 결과로 반박되었습니다. 동일 논리를 반복하지 마세요.";
  return out;
}

std::map<std::string, std::string>& Session::EnsureMCPReadCache() {
  if (!mcp_read_cache_) mcp_read_cache_.emplace();
  return *mcp_read_cache_;
}

}  // namespace tavrune::agent

// Session: one conversation. It outlives runs: the interactive loop and the serve
// mode run request after request on the same session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "mcp/manager.h"

namespace tavrune::agent {

inline constexpr std::int64_t kDefaultTokenBudget = 28000;

// One message of the conversation: {"role": ..., "content": ...}.
struct Message {
  std::string role;
  std::string content;
};

core::Json MessagesToJson(const std::vector<Message>& messages);
// The compact encoding of MessagesToJson(messages), byte for byte, written without building it.
std::string EncodeMessages(const std::vector<Message>& messages);

// Token estimate of one text: bytes / 3.5 for mostly single-byte text, characters x 1.3
// when the text averages three or more bytes per character.
std::int64_t EstimateTextTokens(const std::string& text);

class Session {
 public:
  std::vector<Message> Messages;
  std::string ExtraSystem;
  std::int64_t ConsecutiveFailures = 0;
  std::int64_t MutationCount = 0;
  // MCP connections; made on first use and kept across runs.
  std::shared_ptr<mcp::Manager> MCPManager;
  std::optional<core::Json> LastHwpConnection;
  std::chrono::system_clock::time_point LastLLMCall{};

  void AddUser(const std::string& text) { Messages.push_back({"user", text}); }
  void AddAssistant(const std::string& text) { Messages.push_back({"assistant", text}); }
  void AddSystem(const std::string& text) { Messages.push_back({"system", text}); }
  void AddToolResult(const std::string& tool, const std::string& result) {
    Messages.push_back({"user", "[Tool: " + tool + "]\n" + result});
  }
  std::string LastAssistant() const;
  std::int64_t EstimateTokens() const;
  std::int64_t TokenBudget() const { return token_budget_ > 0 ? token_budget_ : kDefaultTokenBudget; }
  void SetTokenBudget(std::int64_t n) { token_budget_ = n; }
  // Keeps a leading system message and the last `keep` of the others.
  void Truncate(std::size_t keep);
  // Fits the conversation to the token budget: tool results older than the last three
  // non-system messages are compressed (on every call), then the oldest non-system
  // messages are dropped until the estimate is within the budget or fewer than four are
  // left. System messages move to the front. Returns the dropped messages in order.
  std::vector<Message> TruncateToTokenBudget();
  // Puts "[이전 대화 요약]\n" + summary in the conversation as a system message: in place of
  // an earlier summary, else right after the last system message (first when none).
  void InsertSummary(const std::string& summary);

  void InterruptStream() { stream_interrupt_.store(true); }
  void ResetStreamInterrupt() { stream_interrupt_.store(false); }
  bool StreamInterrupted() const { return stream_interrupt_.load(); }

  void RecordMutation() { ++MutationCount; }
  void ResetMutations() { MutationCount = 0; }
  void ConfirmGitPreCheck() { git_pre_checks_confirmed_ = true; }
  void ClearGitPreCheck() { git_pre_checks_confirmed_ = false; }
  bool GitPreChecksOK() const { return git_pre_checks_confirmed_; }
  void SetCompletionClaim(std::string s) { active_completion_claim_ = std::move(s); }
  void ClearCompletionClaim() { active_completion_claim_.clear(); }
  bool HasActiveClaim() const { return !active_completion_claim_.empty(); }
  const std::string& ActiveClaim() const { return active_completion_claim_; }
  void RecordContradiction(const std::string& claim, const std::string& evidence);
  std::string ContradictionContext() const;
  void SetPendingSuggestion(std::string s) { pending_suggestion_ = std::move(s); }
  std::string PopPendingSuggestion() { return std::exchange(pending_suggestion_, std::string()); }

  // Results of read-only MCP calls, keyed by tool name + "|" + arguments as JSON.
  std::map<std::string, std::string>* MCPReadCache() { return mcp_read_cache_ ? &*mcp_read_cache_ : nullptr; }
  std::map<std::string, std::string>& EnsureMCPReadCache();
  void MCPReadCacheClear() { mcp_read_cache_.reset(); }

 private:
  std::int64_t token_budget_ = 0;
  std::atomic<bool> stream_interrupt_{false};
  bool git_pre_checks_confirmed_ = false;
  std::string active_completion_claim_;
  std::vector<std::string> contradictions_;
  std::string pending_suggestion_;
  std::optional<std::map<std::string, std::string>> mcp_read_cache_;
};

}  // namespace tavrune::agent

#include "agent/guards.h"

#include "core/strings.h"

namespace tavrune::agent {

namespace {

std::size_t CountOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

constexpr std::size_t kTailBytes = 60;

}  // namespace

bool CheckStreamGuards(const std::string& t, StreamGuardState& state) {
  const std::size_t n = t.size();
  if (n < 150 || n - state.check_pos < 30) return false;
  state.check_pos = n;

  // An open code block that runs past 30 lines.
  if (CountOccurrences(t, "```") % 2 == 1) {
    std::size_t last = t.rfind("```");
    std::size_t newlines = 0;
    for (std::size_t i = last; i < n; ++i) newlines += t[i] == '\n';
    if (newlines > 30) {
      state.code_block = true;
      return true;
    }
    return false;
  }

  // The same non-empty line eight times in a row at the end.
  std::string body = core::TrimRight(t, "\n");
  auto lines = core::Split(body, "\n");
  if (lines.size() >= 8) {
    std::string_view anchor = core::TrimSpace(lines[lines.size() - 8]);
    if (!anchor.empty()) {
      bool all_same = true;
      for (std::size_t i = lines.size() - 7; i < lines.size(); ++i) {
        if (core::TrimSpace(lines[i]) != anchor) {
          all_same = false;
          break;
        }
      }
      if (all_same) {
        state.repetition = true;
        return true;
      }
    }
  }

  // The last 60 bytes seen five times or more.
  if (CountOccurrences(t, t.substr(n - kTailBytes)) >= 5) {
    state.repetition = true;
    return true;
  }
  return false;
}

std::string CutRepetition(const std::string& text) {
  if (text.size() <= kTailBytes) return text;
  std::string tail = text.substr(text.size() - kTailBytes);
  std::size_t first = text.find(tail);
  if (first < text.size() - kTailBytes) return text.substr(0, first);
  return text;
}

std::string CutCodeBlock(const std::string& text) {
  std::size_t last = text.rfind("```");
  if (last == std::string::npos || last == 0) return text;
  return core::TrimRight(text.substr(0, last), " \t\r\n");
}

std::string ExtractCompletionClaim(const std::string& answer) {
  static const char* const kPhrases[] = {
      "완료됐습니다", "완료되었습니다", "완료했습니다", "복구되었습니다", "복구됐습니다", "복구했습니다",
      "해결되었습니다", "해결됐습니다", "해결했습니다", "성공했습니다", "성공적으로 완료", "최신 상태입니다",
      "이미 최신", "정상입니다", "정상화되었습니다", "모두 완료", "작업이 완료"};
  for (const char* phrase : kPhrases) {
    if (core::Contains(answer, phrase)) return phrase;
  }
  return "";
}

RunGuards::RunGuards(const std::string&, const tools::Registry&) {}

InterruptAction RunGuards::OnInterrupted(Session& session, const std::string& cut_text) {
  ++interrupt_run_;
  bool has_fence = core::Contains(cut_text, "```");
  bool has_tool = core::Contains(cut_text, "{\"tool\"");
  if (interrupt_run_ >= 3 || (!has_fence && !has_tool)) return InterruptAction::kSummaryEnd;
  session.AddAssistant(cut_text);
  session.AddSystem(has_tool ? kRepetitionPrompt : kCodeTooLongPrompt);
  return InterruptAction::kNextRound;
}

// The remaining guards (read streaks, failure escalation, contradictions, progress
// tracking, no-call nudges, code-block fallback, pending suggestions) plug in here;
// without them every call is dispatched and an answer without calls ends the run.
DispatchAction RunGuards::BeforeDispatch(Session&, std::vector<ToolCall>&, const OnEvent&) {
  return DispatchAction::kDispatch;
}

void RunGuards::AfterDispatch(Session&, const std::vector<ToolCall>&, const std::vector<CallResult>&, const OnEvent&) {}

FallbackAction RunGuards::NoCallFallback(Session&, const std::string&, const std::string&) {
  return FallbackAction::kNone;
}

void RunGuards::LeavePendingSuggestion(Session&) {}

}  // namespace tavrune::agent

// Round guards: stream guards that cut runaway answers, the interrupt handling, the
// completion-claim check, and the per-run guard state the loop consults around dispatch.
#pragma once

#include <string>
#include <vector>

#include "agent/dispatch.h"
#include "agent/event.h"
#include "agent/parser.h"
#include "agent/session.h"
#include "tools/registry.h"

namespace tavrune::agent {

struct StreamGuardState {
  std::size_t check_pos = 0;
  bool repetition = false;
  bool code_block = false;
  bool Tripped() const { return repetition || code_block; }
};

// Runs the stream guards on the text so far; true when one tripped (its flag is set).
bool CheckStreamGuards(const std::string& text, StreamGuardState& state);
std::string CutRepetition(const std::string& text);
std::string CutCodeBlock(const std::string& text);

// The first completion phrase the answer contains, or empty.
std::string ExtractCompletionClaim(const std::string& answer);

enum class InterruptAction { kNextRound, kSummaryEnd };
enum class DispatchAction { kDispatch, kEndRound };
enum class FallbackAction { kNone, kNextRound };

inline constexpr const char* kCodeTooLongPrompt =
    "코드가 길어져 중단되었습니다. 지금 바로 Write 도구를 호출하여 전체 코드를 파일로 저장하세요.\n\n규칙:\n- 텍스트 출력 "
    "금지. Write 도구 호출만 하세요.\n- 설명, 완료 메시지, 코드 블록 모두 금지.\n- 오직 Write JSON만 출력하세요.";
inline constexpr const char* kRepetitionPrompt =
    "반복 출력이 감지되었습니다. 설명이나 계획을 반복하지 마세요.\n\n지금 바로 다음 도구를 호출하세요. 텍스트 출력 금지.";

// Guard state of one run.
class RunGuards {
 public:
  RunGuards(const std::string& request, const tools::Registry& registry);

  // An answer cut by a stream guard: either a correction and the next round, or the summary end.
  InterruptAction OnInterrupted(Session& session, const std::string& cut_text);
  // Every answer that was not interrupted.
  void OnAnswer() { interrupt_run_ = 0; }
  // Pre-dispatch guards (read-streak filter, failure escalation); may drop calls.
  DispatchAction BeforeDispatch(Session& session, std::vector<ToolCall>& calls, const OnEvent& on_event);
  // Post-dispatch guards (claims, failures, progress).
  void AfterDispatch(Session& session, const std::vector<ToolCall>& calls, const std::vector<CallResult>& results,
                     const OnEvent& on_event);
  // The no-call branches (continuation, parse nudges, code-block fallback, plan nudge).
  FallbackAction NoCallFallback(Session& session, const std::string& answer, const std::string& request);
  void LeavePendingSuggestion(Session& session);

 private:
  int interrupt_run_ = 0;
};

}  // namespace tavrune::agent

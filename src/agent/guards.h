// Round guards: stream guards that cut runaway answers, the interrupt handling, the
// completion-claim check, and the per-run guard state the loop consults around dispatch:
// read streaks, failure escalation, refuted claims, repeated failures and results,
// re-reads, bulk progress of MCP jobs, and the branches taken when an answer has no calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/codeblock.h"
#include "agent/dispatch.h"
#include "agent/event.h"
#include "agent/parser.h"
#include "agent/session.h"
#include "core/context.h"
#include "tools/registry.h"

namespace tavrune::agent {

struct StreamGuardState {
  std::size_t check_pos = 0;
  bool repetition = false;
  bool code_block = false;
  bool too_long = false;  // the answer passed llm::kMaxAnswerBytes
  bool Tripped() const { return repetition || code_block || too_long; }
  // Code fences counted so far (left to right, without overlap), the end of the last one,
  // and where counting goes on at the next check.
  std::size_t fences = 0;
  std::size_t fence_end = 0;
  std::size_t fence_scan = 0;
};

// Runs the stream guards on the text so far; true when one tripped (its flag is set). Between
// calls with one state the text only grows (the answer as it streams in): the work of a check
// is the new text and the last lines, plus one fast search of the whole for its last 60 bytes.
bool CheckStreamGuards(const std::string& text, StreamGuardState& state);
std::string CutRepetition(const std::string& text);
// A runaway answer past the size limit: its repetition cut, and at most the limit kept.
std::string CutTooLong(const std::string& text);
std::string CutCodeBlock(const std::string& text);

// The first completion phrase the answer contains, or empty.
std::string ExtractCompletionClaim(const std::string& answer);

// The first line of an error, trimmed, UUIDs replaced by "<uuid>", at most 60 bytes + "…".
std::string normalizeErrorSignature(const std::string& text);

enum class InterruptAction { kNextRound, kSummaryEnd };
enum class DispatchAction { kDispatch, kEndRound };
enum class FallbackAction { kNone, kNextRound };

inline constexpr const char* kCodeTooLongPrompt =
    "코드가 길어져 중단되었습니다. 지금 바로 Write 도구를 호출하여 전체 코드를 파일로 저장하세요.\n\n규칙:\n- 텍스트 출력 "
    "금지. Write 도구 호출만 하세요.\n- 설명, 완료 메시지, 코드 블록 모두 금지.\n- 오직 Write JSON만 출력하세요.";
inline constexpr const char* kRepetitionPrompt =
    "반복 출력이 감지되었습니다. 설명이나 계획을 반복하지 마세요.\n\n지금 바로 다음 도구를 호출하세요. 텍스트 출력 금지.";
inline constexpr const char* kContinuePrompt = "계속해줘";
inline constexpr const char* kReadLimitError = "Error: 읽기 반복 한도 도달 — 탐색 루프를 중단하세요.\n";
inline constexpr const char* kPlanWithoutWritePrompt =
    "앞 응답은 계획/설명만 있고 Write 도구를 호출하지 않았습니다. 지금 바로 Write 도구로 파일을 작성하세요. 설명 없이 "
    "Write 호출만 하세요.";
inline constexpr const char* kParseNudgeDocFirst =
    "도구 호출 JSON이 파싱되지 않았습니다. 도구 이름과 args 구조를 확인하고 다시 올바른 JSON으로 작성해 주세요.";
inline constexpr const char* kParseNudgeDocLater =
    "도구 호출 JSON 파싱이 또 실패했습니다. 더 단순한 형태로 JSON을 작성하거나 다른 도구를 사용해 주세요.";
inline constexpr const char* kParseNudgeFirst =
    "도구 호출 JSON이 파싱되지 않았습니다. old_string / new_string에 큰따옴표나 이스케이프 문자가 포함된 경우 Edit 대신 "
    "Write로 파일 전체를 작성해 주세요. 도구 호출 JSON을 다시 올바르게 작성해 주세요.";
inline constexpr const char* kParseNudgeLater =
    "도구 호출 JSON 파싱이 또 실패했습니다. Write 도구를 사용하고 content 필드에 파일 전체 내용을 올바른 JSON 문자열로 "
    "작성해 주세요.";

// Read streaks and the progress of a bulk MCP job.
struct ProgressTracker {
  static constexpr std::size_t kWindow = 20;
  static constexpr std::size_t kMaxItems = 200;

  int streak = 0;              // calls in a row that did not write
  std::deque<bool> window;     // did each of the latest calls write
  bool document_mode = false;  // a writable document-service tool is registered
  std::string bulk_tool;
  std::vector<std::string> done_items;
  std::set<std::string> seen_items;

  // 16 with a writing call in the window; else 10 in document mode, 6 otherwise.
  int Threshold() const;
  // "[작업 진행] NAME — N개 완료 (최근: ...)" once three items are done; empty before.
  std::string bulkProgressMsg() const;
};

// Summarises messages dropped from the conversation ("" when no summary is to be had).
using SummarizeFunc = std::function<std::string(const std::vector<Message>& dropped)>;

// Guard state of one run.
class RunGuards {
 public:
  // The registry must outlive the guards (it is the run's).
  RunGuards(const std::string& request, const tools::Registry& registry);

  // An answer cut by a stream guard: either a correction and the next round, or the summary
  // end. `code_block`: the open-code-block guard cut it (the cut removed the fence itself).
  InterruptAction OnInterrupted(Session& session, const std::string& cut_text, bool code_block = false);
  // Every answer that was not interrupted.
  void OnAnswer() { interrupt_run_ = 0; }
  // Pre-dispatch guards (read-streak filter, failure escalation); drops calls in place and
  // gives the dropped ones their refusal as a result message. kEndRound: nothing is left.
  DispatchAction BeforeDispatch(Session& session, std::vector<ToolCall>& calls, const OnEvent& on_event);
  // Post-dispatch guards, up to the final budget step (the loop applies that). `calls` are
  // the calls dispatched, `results` theirs in the same order. Stops early when ctx is done.
  void AfterDispatch(const core::Ctx& ctx, Session& session, const std::vector<ToolCall>& calls,
                     const std::vector<CallResult>& results, const OnEvent& on_event,
                     const SummarizeFunc& summarize = nullptr);
  // The no-call branches (continuation, parse nudges, code-block fallback, plan nudge).
  // The answer is already in the conversation; `dispatch` runs the harness's own writes.
  FallbackAction NoCallFallback(const core::Ctx& ctx, int round, Session& session, const std::string& answer,
                                const std::string& request, const DispatchFunc& dispatch);
  // Just before the final "done": a bulk job under way leaves "계속해줘" for the caller.
  void LeavePendingSuggestion(Session& session);

  // A call writes: Edit, Write, InsertAfter, InsertBefore, or a registered tool that is
  // not read-only.
  bool Writes(const std::string& tool) const;
  const ProgressTracker& Progress() const { return progress_; }

 private:
  void TrackProgress(const ToolCall& call, const std::string& result, Session& session);

  const tools::Registry* registry_;
  bool pontiq_ = false;  // a companion word-processor tool is registered
  int interrupt_run_ = 0;
  std::map<std::string, int> read_counts_;
  ProgressTracker progress_;
  int code_block_misses_ = 0;
  int parse_nudges_ = 0;
  int plan_nudges_ = 0;
  std::string feedback_signature_;
  std::string failure_tool_;
  std::string failure_signature_;
  int failure_count_ = 0;
  std::string watchdog_tool_;
  std::string watchdog_fingerprint_;
  int watchdog_count_ = 0;
  PivotDetector pivot_;
};

}  // namespace tavrune::agent

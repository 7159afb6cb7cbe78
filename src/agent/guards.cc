/*
 * Guards a run at two levels. CheckStreamGuards runs on every streamed delta, keeping incremental
 * positions and counts in a StreamGuardState, and the Cut functions trim the text once a guard has
 * tripped. RunGuards keeps per-run counters and trackers: OnInterrupted decides after a cut,
 * BeforeDispatch filters calls, AfterDispatch adds system notes and updates its trackers, and
 * NoCallFallback nudges an answer that called nothing. Some state lives in the session instead,
 * such as ConsecutiveFailures and the completion claim, so it carries over into later runs.
 */
#include "agent/guards.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "agent/compaction.h"
#include "agent/prepare.h"
#include "agent/prompt.h"
#include "core/strings.h"
#include "diag/log.h"
#include "llm/client.h"
#include "tools/args.h"

namespace tavrune::agent {

namespace {

// The repetition check and CutRepetition both work on this same tail length.
constexpr std::size_t kTailBytes = 60;
constexpr std::string_view kFence = "```";

// Non-overlapping occurrences of a long needle, up to `enough`: Boyer-Moore-Horspool skips
// most of the text, so the whole answer can be searched at every check.
std::size_t CountUpTo(std::string_view text, std::string_view needle, std::size_t enough) {
  const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
  std::size_t count = 0;
  for (auto from = text.begin(); count < enough;) {
    auto found = search(from, text.end()).first;
    if (found == text.end()) break;
    ++count;
    // The next search resumes after the whole match, so occurrences never overlap: "aaaa" holds
    // "aa" twice.
    from = found + static_cast<std::ptrdiff_t>(needle.size());
  }
  return count;
}

// The same non-empty line (spaces aside) eight times in a row at the end, trailing newlines
// aside: only the last eight lines are looked at.
bool EndsWithEightSameLines(std::string_view t) {
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::string_view lines[8];  // from the last one back
  std::size_t found = 0;
  std::size_t end = t.size();
  while (found < 8) {
    // Lines are collected backwards from the end. When no newline is left, the text's first line
    // is the last one taken.
    const std::size_t newline = end == 0 ? std::string_view::npos : t.rfind('\n', end - 1);
    if (newline == std::string_view::npos) {
      lines[found++] = t.substr(0, end);
      break;
    }
    lines[found++] = t.substr(newline + 1, end - newline - 1);
    end = newline;
  }
  // Fewer than eight lines can never count as repetition.
  if (found < 8) return false;
  const std::string_view anchor = core::TrimSpace(lines[7]);
  // The eighth line from the end is the anchor. A blank anchor returns false, so runs of empty
  // lines never trip this check.
  if (anchor.empty()) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    if (core::TrimSpace(lines[i]) != anchor) return false;
  }
  return true;
}

}  // namespace

bool CheckStreamGuards(const std::string& t, StreamGuardState& state) {
  const std::size_t n = t.size();
  // An answer that never ends (a broken gateway, a model in a loop the checks below miss).
  if (n > llm::kMaxAnswerBytes) {
    state.too_long = true;
    return true;
  }
  if (n < 150 || n - state.check_pos < 30) return false;
  state.check_pos = n;

  // Fences in the new text. No fence lies wholly before fence_scan that was not counted; one
  // may begin in the last two bytes seen before.
  for (std::size_t pos = t.find(kFence, state.fence_scan); pos != std::string::npos;
       pos = t.find(kFence, pos + kFence.size())) {
    ++state.fences;
    state.fence_end = pos + kFence.size();
  }
  // The next scan starts at the later of the last fence's end and n - 2. A fence whose first
  // backticks arrive now is still found next time, and a counted fence is never counted twice.
  // Example: 200 bytes ending in "``" give a scan start of 198.
  state.fence_scan = std::max(state.fence_end, n - (kFence.size() - 1));

  // An open code block that runs past 30 lines.
  if (state.fences % 2 == 1) {
    // An odd fence count means a block is still open. Only newlines after the last fence count,
    // and while a block is open the repetition checks are skipped.
    std::size_t last = t.rfind(kFence);
    std::size_t newlines = 0;
    for (std::size_t i = last; i < n; ++i) newlines += t[i] == '\n';
    if (newlines > 30) {
      state.code_block = true;
      return true;
    }
    return false;
  }

  if (EndsWithEightSameLines(t)) {
    state.repetition = true;
    return true;
  }

  // The last 60 bytes seen five times or more.
  const std::string_view text(t);
  // Counts the final 60 bytes across the whole text, stopping at five; n is at least 150, so the
  // substring is always in range.
  if (CountUpTo(text, text.substr(n - kTailBytes), 5) >= 5) {
    state.repetition = true;
    return true;
  }
  return false;
}

std::string CutRepetition(const std::string& text) {
  // The cut point is the first copy of the final 60 bytes, keeping the text from before the loop
  // began. If the only copy is the tail itself, the text is returned whole.
  if (text.size() <= kTailBytes) return text;
  std::string tail = text.substr(text.size() - kTailBytes);
  std::size_t first = text.find(tail);
  if (first >= text.size() - kTailBytes) return text;
  // The tail may start inside a character; the cut text keeps whole characters only.
  while (first > 0 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
  // Walks back over UTF-8 continuation bytes (10xxxxxx) so the cut starts on a character boundary.
  return text.substr(0, first);
}

std::string CutTooLong(const std::string& text) {
  // The repetition cut comes first, then a byte cap that respects UTF-8 boundaries.
  return std::string(core::TruncateUTF8(CutRepetition(text), llm::kMaxAnswerBytes));
}

std::string CutCodeBlock(const std::string& text) {
  std::size_t last = text.rfind("```");
  // Drops everything from the last, still open fence onward, plus trailing whitespace. With no
  // fence, or a fence at the very start, the text is returned unchanged.
  if (last == std::string::npos || last == 0) return text;
  return core::TrimRight(text.substr(0, last), " \t\r\n");
}

std::string ExtractCompletionClaim(const std::string& answer) {
  // Phrases are tried in list order, and the matched phrase is returned, not the sentence around
  // it.
  static const char* const kPhrases[] = {
      "완료됐습니다", "완료되었습니다", "완료했습니다", "복구되었습니다", "복구됐습니다", "복구했습니다",
      "해결되었습니다", "해결됐습니다", "해결했습니다", "성공했습니다", "성공적으로 완료", "최신 상태입니다",
      "이미 최신", "정상입니다", "정상화되었습니다", "모두 완료", "작업이 완료"};
  for (const char* phrase : kPhrases) {
    if (core::Contains(answer, phrase)) return phrase;
  }
  return "";
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUUIDAt(std::string_view s, std::size_t at) {
  // The caller keeps at at or below the size. The check is for 8-4-4-4-12 hex digits of either
  // case, with dashes at 8, 13, 18 and 23.
  if (s.size() - at < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[at + i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!IsHex(c)) {
      return false;
    }
  }
  return true;
}

// At most max_bytes, never ending inside a character (the text goes to the model).
std::string CutBytes(std::string_view s, std::size_t max_bytes) { return std::string(core::TruncateUTF8(s, max_bytes)); }

bool IsFileWriteTool(const std::string& tool) {
  // These four count as writes whatever the registry says about them.
  return tool == "Edit" || tool == "Write" || tool == "InsertAfter" || tool == "InsertBefore";
}

}  // namespace

// Keeps the first non-blank line, replaces UUIDs with <uuid> and caps the result at 60 bytes plus
// an ellipsis. Errors that differ only in an id then compare equal. Example: "Error: block
// 123e4567-e89b-12d3-a456-426614174000 missing\n..." becomes "Error: block <uuid> missing".
std::string normalizeErrorSignature(const std::string& text) {
  std::string_view s = text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (IsUUIDAt(s, i)) {
      out += "<uuid>";
      i += 36;
    } else {
      out += s[i++];
    }
  }
  if (out.size() > 60) out = CutBytes(out, 60) + "…";
  return out;
}

int ProgressTracker::Threshold() const {
  // Any write in the recent window raises the threshold to 16. Otherwise it is 10 in document mode
  // and 6 elsewhere.
  if (std::find(window.begin(), window.end(), true) != window.end()) return 16;
  return document_mode ? 10 : 6;
}

std::string ProgressTracker::bulkProgressMsg() const {
  // A message needs at least three items. The tool name is taken after the second "__", so
  // "mcp__pontiq__batch_update" shows as "batch_update". Only the last four items are listed.
  if (done_items.size() < 3) return "";
  std::string short_name = bulk_tool;
  auto first = bulk_tool.find("__");
  if (first != std::string::npos) {
    auto second = bulk_tool.find("__", first + 2);
    if (second != std::string::npos) short_name = bulk_tool.substr(second + 2);
  }
  std::string msg = core::Sprintf("[작업 진행] %s — %d개 완료", short_name.c_str(), static_cast<int>(done_items.size()));
  std::size_t from = done_items.size() > 4 ? done_items.size() - 4 : 0;
  std::vector<std::string> recent(done_items.begin() + static_cast<std::ptrdiff_t>(from), done_items.end());
  msg += " (최근: " + core::Join(recent, ", ") + ")";
  if (done_items.size() >= kMaxItems) msg += " [추적 한도 도달 — 계속 진행]";
  return msg;
}

RunGuards::RunGuards(const std::string& request, const tools::Registry& registry)
    : registry_(&registry), pivot_(newPivotDetector(request)) {
  // Document mode comes from the registry; pontiq_ is set when any registered tool carries that
  // prefix.
  progress_.document_mode = HasQuillpadSession(registry);
  for (const auto& tool : registry.All()) {
    if (core::StartsWith(tool->Name, "mcp__pontiq__")) pontiq_ = true;
  }
}

bool RunGuards::Writes(const std::string& tool) const {
  if (IsFileWriteTool(tool)) return true;
  auto def = registry_->Get(tool);
  // Any registered tool not marked ReadOnly also writes; an unknown tool counts as a read.
  return def && !def->ReadOnly;
}

InterruptAction RunGuards::OnInterrupted(Session& session, const std::string& cut_text, bool code_block) {
  // interrupt_run_ is never reset here, so a third cut in the run ends it. A cut with neither a
  // fence nor tool JSON also ends it.
  ++interrupt_run_;
  // A code block cut at its fence still counts as code: the model gets the Write request.
  bool has_fence = code_block || core::Contains(cut_text, "```");
  bool has_tool = core::Contains(cut_text, "{\"tool\"");
  if (interrupt_run_ >= 3 || (!has_fence && !has_tool)) return InterruptAction::kSummaryEnd;
  session.AddAssistant(cut_text);
  // The cut text stays as the assistant's message. Tool JSON selects the repetition prompt;
  // otherwise the code-too-long prompt is used.
  session.AddSystem(has_tool ? kRepetitionPrompt : kCodeTooLongPrompt);
  return InterruptAction::kNextRound;
}

DispatchAction RunGuards::BeforeDispatch(Session& session, std::vector<ToolCall>& calls, const OnEvent&) {
  // An answer that produced calls clears the code-block and parse-nudge counters.
  code_block_misses_ = 0;
  parse_nudges_ = 0;

  // 1. Read-streak filter: only writes and shell commands get through.
  if (progress_.streak >= progress_.Threshold()) {
    const std::string suggestion = buildWriteSuggestion(*registry_);
    std::vector<ToolCall> kept;
    for (auto& call : calls) {
      if (Writes(call.Tool) || call.Tool == "Bash") {
        kept.push_back(std::move(call));
      } else {
        // Each dropped call still gets a tool result explaining the block, so the model sees why
        // it was refused.
        session.AddToolResult(call.Tool, std::string(kReadLimitError) + suggestion);
      }
    }
    calls = std::move(kept);
    if (calls.empty()) return DispatchAction::kEndRound;
  }

  // 2. Failure escalation.
  const int failures = static_cast<int>(session.ConsecutiveFailures);
  // The level is capped at 3. Level 1 only warns and lets every call through. Level 2 allows Read,
  // Grep and Glob. Level 3 and above allows Read alone; for example, five failures give level 3.
  const int level = std::min(failures, 3);
  if (level == 1) {
    session.AddSystem(core::Sprintf(
        "[주의] 연속 실패 %d회. 수정 전 상태 확인 도구(Read/Grep/git status)를 먼저 실행하세요.", failures));
  } else if (level >= 2) {
    const std::string prefix = core::Sprintf("[에스컬레이션 레벨 %d] 연속 실패 %d회. ", level, failures);
    auto allowed = [&](const std::string& tool) {
      if (level == 2) return tool == "Read" || tool == "Grep" || tool == "Glob";
      return tool == "Read";
    };
    std::vector<ToolCall> kept;
    for (auto& call : calls) {
      if (allowed(call.Tool)) {
        kept.push_back(std::move(call));
      } else {
        session.AddToolResult(call.Tool, "Error: " + prefix +
                                             "현재 수정 도구가 차단됩니다. 읽기 도구로 상태를 파악하고 사용자에게 "
                                             "상황을 보고하세요.");
      }
    }
    calls = std::move(kept);
    if (calls.empty()) {
      // When nothing is left to run, the model is told to report to the user and the round ends.
      session.AddSystem(prefix + "사용자에게 현재까지 확인된 사실과 실패 원인을 명확히 보고하고, 추가 지시를 기다리세요.");
      return DispatchAction::kEndRound;
    }
  }
  return DispatchAction::kDispatch;
}

void RunGuards::AfterDispatch(const core::Ctx& ctx, Session& session, const std::vector<ToolCall>& calls,
                              const std::vector<CallResult>& results, const OnEvent& on_event,
                              const SummarizeFunc& summarize) {
  // Empty results never count as all failed.
  const bool all_failed =
      !results.empty() && std::all_of(results.begin(), results.end(), [](const CallResult& r) {
        return looksLikeError(r.Result);
      });

  // 1. Pivot detector.
  for (const auto& call : calls) {
    if (auto warning = pivot_.recordTool(call.Tool); warning && on_event) on_event(*warning);
  }

  // 2. A completion claim that every tool result contradicts.
  if (session.HasActiveClaim()) {
    // The contradiction is recorded only when every result failed, using the first result's text.
    // The claim is cleared either way, so it is judged only once.
    if (all_failed) session.RecordContradiction(session.ActiveClaim(), results.front().Result);
    session.ClearCompletionClaim();
  }

  // 3. Mutation budget.
  if (session.MutationCount == 4) {
    // Fires only while the count equals exactly 4.
    session.AddSystem(core::Sprintf(
        "[변경 예산 경고] 이 태스크에서 이미 %d회 상태 변경이 발생했습니다.\n계속 진행하기 전에 현재까지의 변경을 "
        "검토하고, 꼭 필요한 변경만 추가하세요.",
        4));
  }

  // 4. Proactive compaction.
  const std::int64_t budget = session.TokenBudget();
  // Compacts when the estimate exceeds 70 percent of the budget, for example more than 19600
  // tokens of a 28000 budget. Dropped messages are summarized only when a summarizer is given.
  const std::int64_t tokens = session.EstimateTokens();
  if (tokens > budget * 70 / 100) {
    diag::Printf("[tavrune/graph] proactive compact: %lld tokens > 70%% of %lld budget", static_cast<long long>(tokens),
                 static_cast<long long>(budget));
    auto dropped = session.TruncateToTokenBudget();
    if (!dropped.empty() && summarize) {
      std::string summary = summarize(dropped);
      if (!summary.empty()) session.InsertSummary(summary);
    }
  }

  // 5. Cancellation: the loop ends the run.
  if (ctx && ctx->Done()) return;

  // 6. Post-tool hook feedback, once per distinct text.
  std::vector<std::string> feedback;
  // Identical feedback is added once, keyed by its normalized first line. Empty feedback clears
  // the key so the same text can be reported again later.
  for (const auto& r : results) {
    if (!r.PostMsg.empty()) feedback.push_back("[after " + r.Tool + "]\n" + r.PostMsg);
  }
  const std::string joined = core::Join(feedback, "\n\n");
  if (joined.empty()) {
    feedback_signature_.clear();
  } else if (std::string sig = normalizeErrorSignature(joined); sig != feedback_signature_) {
    session.AddUser("[Post-tool feedback]\n" + joined +
                    "\n\nFix any issues before continuing. If the feedback is a warning you can safely ignore, "
                    "state why.");
    feedback_signature_ = sig;
  }

  // 7. The same tool failing the same way round after round.
  const bool same_tool = !calls.empty() && std::all_of(calls.begin(), calls.end(), [&](const ToolCall& c) {
    return c.Tool == calls.front().Tool;
  });
  if (same_tool && all_failed) {
    const std::string& tool = calls.front().Tool;
    std::string sig = normalizeErrorSignature(results.front().Result);
    // The count is kept per tool and error signature. The first failure may add a hint for Edit or
    // MCP tools. The third identical failure tells the model to stop and resets the count to 0, so
    // the next one starts at 1 again.
    if (tool == failure_tool_ && sig == failure_signature_ && failure_count_ > 0) {
      ++failure_count_;
    } else {
      failure_tool_ = tool;
      failure_signature_ = sig;
      failure_count_ = 1;
    }
    if (failure_count_ == 1) {
      std::string hint;
      if (tool == "Edit") {
        hint = editFailureHint(sig);
      } else if (core::StartsWith(tool, "mcp__")) {
        hint = mcpFailureHint(tool, sig);
      }
      if (!hint.empty()) session.AddSystem(hint);
    }
    if (failure_count_ > 2) {
      session.AddSystem(core::Sprintf(
          "같은 도구(%s)가 %d회 연속 같은 오류(%s)로 실패했습니다. 다른 접근이 필요합니다 — 사용자에게 상황을 "
          "설명하고 작업을 중단하세요. 재시도는 금지합니다.",
          tool.c_str(), failure_count_, sig.c_str()));
      failure_count_ = 0;
    }
  } else {
    failure_tool_.clear();
    failure_signature_.clear();
    failure_count_ = 0;
  }

  // 8. Progress watchdog: one call returning the same result round after round.
  if (results.size() == 1 && !looksLikeError(results.front().Result)) {
    const CallResult& r = results.front();
    // The fingerprint is the tool, the first 80 bytes of the result and its size. A third
    // identical success warns and resets the count.
    std::string fingerprint =
        r.Tool + "|" + r.Result.substr(0, std::min<std::size_t>(80, r.Result.size())) + "|" + std::to_string(r.Result.size());
    if (r.Tool == watchdog_tool_ && fingerprint == watchdog_fingerprint_ && watchdog_count_ > 0) {
      if (++watchdog_count_ > 2) {
        session.AddSystem(core::Sprintf(
            "[Progress Watchdog] 도구 '%s'가 %d회 연속 동일한 결과를 반환했습니다.\n같은 인자로 반복 호출하지 마세요. "
            "대신:\n  · 다른 파라미터(다른 블록 범위, 다른 섹션)로 호출\n  · 대안 도구로 전환 (get_blocks, "
            "find_in_document 등)\n  · 지금까지 확보한 데이터로 작업을 진행",
            r.Tool.c_str(), watchdog_count_));
        watchdog_count_ = 0;
      }
    } else {
      watchdog_tool_ = r.Tool;
      watchdog_fingerprint_ = fingerprint;
      watchdog_count_ = 1;
    }
  } else {
    watchdog_tool_.clear();
    watchdog_fingerprint_.clear();
    watchdog_count_ = 0;
  }

  // 9. Consecutive failures (kept in the session across runs).
  session.ConsecutiveFailures = all_failed ? session.ConsecutiveFailures + 1 : 0;

  // 10. Re-reads of the same file.
  for (const auto& call : calls) {
    if (call.Tool != "Read") continue;
    // Counted per path for the whole run, warning exactly on the third read.
    std::string path = tools::strArg(call.Args, "path");
    if (path.empty()) continue;
    if (++read_counts_[path] == 3) {
      session.AddSystem(core::Sprintf(
          "같은 파일(%s)을 %d번째 읽고 있습니다. 이미 읽은 내용을 활용하세요.\n추가 Read 금지. 바로 수정을 시작하세요.",
          path.c_str(), 3));
    }
  }

  // 11. Read streaks and bulk progress.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A call without a matching result is tracked with an empty result.
    TrackProgress(calls[i], i < results.size() ? results[i].Result : std::string(), session);
  }

  // 12. Forced write.
  if (progress_.streak >= progress_.Threshold()) {
    // Runs after TrackProgress, so the next BeforeDispatch filter applies from the next round.
    session.AddSystem(core::Sprintf(
        "[강제] 읽기만 %d회 연속 — 지금 바로 쓰기 도구를 호출하세요.\n⚠ 쓰기 도구(batch_update, update_table_cells 등)는 "
        "차단되지 않습니다 — 즉시 호출 가능.\n읽기 전용 MCP 도구(read_context_window 등)만 다음 라운드부터 자동 "
        "거부됩니다.\n%s",
        progress_.streak, buildWriteSuggestion(*registry_).c_str()));
  }
}

void RunGuards::TrackProgress(const ToolCall& call, const std::string& result, Session& session) {
  const bool writes = Writes(call.Tool);
  // A write resets the streak. The window keeps only the newest kWindow entries and feeds
  // Threshold.
  progress_.streak = writes ? 0 : progress_.streak + 1;
  progress_.window.push_back(writes);
  while (progress_.window.size() > ProgressTracker::kWindow) progress_.window.pop_front();

  if (!writes || !core::StartsWith(call.Tool, "mcp__")) return;
  std::string item;
  // The item is the first non-empty of these arguments, cut to 16 bytes; otherwise it is the start
  // of the result.
  for (const char* key : {"id", "block_id", "paragraph_id", "name", "path"}) {
    std::string value = tools::strArg(call.Args, key);
    if (!value.empty()) {
      item = CutBytes(value, 16);
      break;
    }
  }
  if (item.empty() && !result.empty()) item = CutBytes(result, 16);
  if (!item.empty()) {
    // Switching to another bulk tool starts a new list. Duplicates are skipped, and the list stops
    // growing at kMaxItems.
    if (!progress_.bulk_tool.empty() && progress_.bulk_tool != call.Tool) {
      progress_.bulk_tool.clear();
      progress_.done_items.clear();
      progress_.seen_items.clear();
    }
    progress_.bulk_tool = call.Tool;
    if (progress_.seen_items.count(item) == 0 && progress_.done_items.size() < ProgressTracker::kMaxItems) {
      progress_.done_items.push_back(item);
      progress_.seen_items.insert(item);
    }
  }
  // With three or more items, a progress note is added after each tracked call.
  if (progress_.done_items.size() > 2) session.AddSystem(progress_.bulkProgressMsg());
}

FallbackAction RunGuards::NoCallFallback(const core::Ctx& ctx, int round, Session& session, const std::string& answer,
                                         const std::string& request, const DispatchFunc& dispatch) {
  // 1. An answer that was cut off mid-call.
  if (looksLikeTruncated(answer)) {
    session.AddUser(kContinuePrompt);
    return FallbackAction::kNextRound;
  }

  // 2. A tool call that could not be read.
  if (looksLikeFailedToolCall(answer)) {
    // Two nudges at most, first and then later. After that the counter resets and the code-block
    // check runs instead. Document mode or pontiq tools choose the document prompts.
    if (parse_nudges_ < 2) {
      const bool document_mode = progress_.document_mode || pontiq_;
      const bool first = parse_nudges_ == 0;
      if (document_mode) {
        session.AddUser(first ? kParseNudgeDocFirst : kParseNudgeDocLater);
      } else {
        session.AddUser(first ? kParseNudgeFirst : kParseNudgeLater);
      }
      ++parse_nudges_;
      return FallbackAction::kNextRound;
    }
    parse_nudges_ = 0;
  }

  // 3. Code pasted as large fenced blocks instead of a Write call.
  auto blocks = extractCodeBlocks(answer);
  std::vector<CodeBlock> large;
  for (auto& b : blocks) {
    if (b.Lines >= kLargeBlockLines) large.push_back(b);
  }
  diag::Printf("[tavrune/graph] round=%d extractCodeBlocks raw=%zu filtered=%zu missCount=%d", round, blocks.size(),
               large.size(), code_block_misses_);
  if (!large.empty()) {
    ++code_block_misses_;
    // The first miss asks the model to write the file. The second writes the blocks through
    // dispatch itself and reports how many were saved.
    if (code_block_misses_ == 1) {
      session.AddUser(simulatesStowbinTools(large) ? std::string(kSimulatedToolPrompt)
                                                   : PasteOnlyPrompt(static_cast<int>(large.size())));
    } else {
      int saved = forceWriteFromBlocks(ctx, large, dispatch, request);
      diag::Printf("[tavrune/graph] forceWriteFromBlocks saved=%d/%zu", saved, large.size());
      session.AddUser(HarnessSavedPrompt(saved));
      code_block_misses_ = 0;
    }
    return FallbackAction::kNextRound;
  }

  // 4. A plan announced without writing anything, once per run.
  if (plan_nudges_ == 0 && (core::Contains(answer, "구현 계획") || core::Contains(answer, "작성을 시작합니다") ||
                            core::Contains(answer, "만들겠습니다"))) {
    // plan_nudges_ is never reset here, so this nudge happens once per run.
    session.AddUser(kPlanWithoutWritePrompt);
    diag::Printf("[tavrune/graph] round=%d plan-without-write detected, nudging LLM to write", round);
    ++plan_nudges_;
    return FallbackAction::kNextRound;
  }
  // kNone lets RunGraph end the run with the answer.
  return FallbackAction::kNone;
}

void RunGuards::LeavePendingSuggestion(Session& session) {
  // Offered only while bulk work with at least three items was in progress.
  if (!progress_.bulk_tool.empty() && progress_.done_items.size() > 2) session.SetPendingSuggestion(kContinuePrompt);
}

}  // namespace tavrune::agent

/*
 * Runs one user request as a loop of model rounds over a shared Session. Setup builds the tool
 * registry, installs or replaces the system prompt, lets the prompt hook block the request, and
 * then appends the request. Each round, streamRound streams one answer, retrying on failure and
 * cutting it when a stream guard trips. RunGraph then shrinks the history on context overflow, or
 * feeds the answer's tool calls through RunGuards and the dispatch lambda. A round that makes no
 * calls and that no fallback extends ends the run with a done event. Every exit after the hook
 * check runs the session-end hook through finish.
 */
#include "agent/graph.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "agent/dispatch.h"
#include "agent/parser.h"
#include "agent/guards.h"
#include "agent/offload.h"
#include "agent/prepare.h"
#include "agent/subagent.h"
#include "core/strings.h"
#include "diag/log.h"
#include "llm/client.h"
#include "llm/pricing.h"
#include "llm/retry.h"
#include "tools/context_keys.h"
#include "tools/builtins.h"
#include "tools/registry.h"

namespace tavrune::agent {

namespace {

// on_event may be empty because RunGraph defaults it to nullptr, so every event goes out through
// this check.
void Emit(const OnEvent& on_event, Event ev) {
  if (on_event) on_event(ev);
}

void EmitDone(const OnEvent& on_event, const std::string& message) {
  Emit(on_event, Event{events::kDone, message, core::Json::object()});
}

// Sums the byte sizes of all message contents; it is used only for the usage fallback, divided by
// 4.
std::int64_t ContentBytes(const Session& session) {
  std::int64_t total = 0;
  for (const auto& m : session.Messages) total += static_cast<std::int64_t>(m.content.size());
  return total;
}

}  // namespace

int RoundLimit(bool has_quillpad_session) { return has_quillpad_session ? 40 : 10; }

std::size_t OverflowKeep(std::size_t conversation_length, int attempt) {
  // The floor of 4 keeps a few messages however small the history gets. Examples: 30 messages on
  // attempt 1 keep 15; 16 on attempt 2 keep 5; 6 on attempt 3 give max(4, 1) = 4. Callers pass
  // attempt from 1, so the divisor is at least 2.
  return std::max<std::size_t>(4, conversation_length / static_cast<std::size_t>(attempt + 1));
}

bool isContextOverflow(const core::Error& err) {
  // Matches either the typed error kind or the message text, so a gateway error that only says
  // "maximum context length" in its body still counts as an overflow.
  return err.Is(core::ErrorKind::kContextOverflow) || core::Contains(err.message(), "maximum context length");
}

std::string StripToolBlocks(const std::string& text) {
  // Text with no fence at all skips the regex and is only trimmed.
  if (text.find("```") == std::string::npos) return std::string(core::TrimSpace(text));
  // Compiled once. The block must open with ```json, hold an object whose first key is "tool", and
  // contain no backtick before the closing fence.
  static const re2::RE2 kToolBlock(R"((?s)```json\s*\{\s*"tool"[^`]*```)");
  std::string out = text;
  re2::RE2::GlobalReplace(&out, kToolBlock, "");
  return std::string(core::TrimSpace(out));
}

// Each attempt gets its own cancel scope derived from ctx, so a stream guard or an interrupt can
// stop that stream without cancelling the run.
core::Result<StreamOutcome> streamRound(const core::Ctx& ctx, llm::Client& client, Session& session,
                                        const OnEvent& on_event) {
  core::Error last_error;
  for (int attempt = 1; attempt <= kMaxStreamAttempts; ++attempt) {
    // Parent cancellation is checked before every attempt and again after a failed stream.
    if (ctx->Done()) return ctx->Err();
    // Named, not a structured binding: the lambdas below capture them (clang before 16
    // cannot capture structured bindings, and the fuzz targets build with clang).
    core::CancelCtx attempt_scope = core::WithCancel(ctx);
    const core::Ctx& attempt_ctx = attempt_scope.ctx;
    const std::function<void()>& cancel_attempt = attempt_scope.cancel;
    // The interrupt flag and the guard state are reset per attempt, so an earlier interrupt or
    // trip cannot cut a fresh stream.
    session.ResetStreamInterrupt();
    StreamGuardState guard;

    // The cold-start detector is stopped at the first delta, and again after the stream returns in
    // case no delta ever arrived.
    auto detector = StartColdStartDetector(attempt_ctx, client, session, on_event);

    // OnWarming is set on the client for this attempt only and cleared after the stream, because
    // the lambda captures on_event by reference.
    client.OnWarming = [&](const llm::WarmingMeta& meta) {
      Emit(on_event, Event{events::kLLMWarming, "",
                           core::Json{{"state", meta.state}, {"role", meta.role}, {"elapsed_sec", 0}, {"phase", "early"}}});
    };

    std::string text;
    bool first_piece = true;
    auto on_delta = [&](const std::string& piece) {
      // The detector stops on the first piece even when a guard has already tripped. After a trip,
      // further pieces are dropped while the cancelled stream winds down.
      if (first_piece) {
        first_piece = false;
        detector.Stop();
      }
      if (guard.Tripped()) return;
      // An interrupt raised on the session during the stream cancels only this attempt; the text
      // gathered so far is kept.
      if (session.StreamInterrupted()) {
        cancel_attempt();
        return;
      }
      text += piece;
      Emit(on_event, Event{events::kChunk, piece, core::Json::object()});
      // Every piece is appended and emitted before the guards look at the whole text. A trip
      // cancels the stream, and the failed status then selects the matching cut below.
      if (CheckStreamGuards(text, guard)) cancel_attempt();
    };
    auto on_usage_delta = [&](std::int64_t est, double elapsed) {
      Emit(on_event, Event{events::kTokenDelta, "", core::Json{{"output_tokens_est", est}, {"elapsed_s", elapsed}}});
    };

    auto result = client.StreamEncoded(attempt_ctx, EncodeMessages(session.Messages), on_delta, on_usage_delta);
    // Cancels the attempt scope once the stream has returned on any path, releasing it before the
    // result is inspected.
    cancel_attempt();
    detector.Stop();
    client.OnWarming = nullptr;
    core::Json tokens = result.pieces;

    // The order of the checks matters. A user interrupt is tested first and returns
    // interrupted=false, so the partial text is treated as an ordinary answer. Each guard cut
    // returns interrupted=true along with a stream event carrying the kept text. Only the
    // open-code-block cut also sets code_block.
    if (!result.status.ok()) {
      if (session.StreamInterrupted()) {
        Emit(on_event, Event{events::kError, "stream_interrupted", core::Json::object()});
        Emit(on_event, Event{events::kStream, text, core::Json{{"tokens", tokens}}});
        return StreamOutcome{text, false};
      }
      if (guard.repetition) {
        std::string cut = CutRepetition(text);
        Emit(on_event, Event{events::kError, "repetition_detected", core::Json::object()});
        Emit(on_event, Event{events::kStream, cut, core::Json{{"tokens", tokens}}});
        return StreamOutcome{cut, true};
      }
      if (guard.too_long) {
        std::string cut = CutTooLong(text);
        Emit(on_event, Event{events::kError, "answer_too_long", core::Json::object()});
        Emit(on_event, Event{events::kStream, cut, core::Json{{"tokens", tokens}}});
        return StreamOutcome{cut, true};
      }
      if (guard.code_block) {
        std::string cut = CutCodeBlock(text);
        Emit(on_event, Event{events::kError, "code_block_aborted", core::Json::object()});
        Emit(on_event, Event{events::kStream, cut, core::Json{{"tokens", tokens}}});
        return StreamOutcome{cut, true, true};
      }
      // Any other error is kept. A cancelled parent returns its own error. An overflow returns at
      // once so that RunGraph can shrink the history instead of resending the same size.
      // Everything else retries.
      last_error = result.status.error();
      if (ctx->Done()) return ctx->Err();
      if (isContextOverflow(last_error)) return last_error;
      continue;
    }

    llm::Usage usage = client.LastUsage();
    // With no usage reported, tokens are estimated as bytes / 4. The answer is not yet in the
    // session, so input covers only the earlier messages. In the test, "hello world" has 11 bytes,
    // giving 2 output tokens.
    if (usage.InputTokens == 0 && usage.OutputTokens == 0) {
      usage.InputTokens = ContentBytes(session) / 4;
      usage.OutputTokens = static_cast<std::int64_t>(text.size()) / 4;
      if (usage.Model.empty()) usage.Model = client.LastModel();
    }
    // Stamped only after a successful stream.
    session.LastLLMCall = std::chrono::system_clock::now();
    Emit(on_event, Event{events::kStream, text,
                         core::Json{{"tokens", tokens}, {"usage", core::Json(usage)}, {"cost_estimate", llm::EstimatedCost(usage)}}});
    return StreamOutcome{text, false};
  }
  // Reached after kMaxStreamAttempts failed attempts that were neither guard cuts nor overflows.
  return last_error;
}

void RunGraph(const core::Ctx& parent_ctx, const std::string& request, Session& session, const OnEvent& on_event) {
  // Installed before the run starts; the sub-agent runner itself is not shown here.
  InstallSubAgentRunner();
  // The request id only tags the diagnostic log lines; it is empty when the context has none.
  const std::string req_id = parent_ctx->ValueOr(diag::kRequestID, std::string());

  // 1. A fresh registry of the built-in tools.
  auto registry = tools::NewBuiltinRegistry();
  // Removed before setup and before the prompt is built, so in sandbox mode neither the system
  // prompt nor dispatch can reach Bash or WebFetch.
  if (tools::ModeFrom(parent_ctx) == policy::Mode::kSandbox) {
    registry->Remove("Bash");
    registry->Remove("WebFetch");
  }
  // 2-5. Settings, permission engine, MCP servers and hooks.
  RunSetup setup = PrepareRun(parent_ctx, request, session, *registry);

  // 6. The registry goes into the context; the system prompt is built from it.
  core::Ctx ctx = core::WithValue(parent_ctx, tools::registryKeyType, registry);
  // Built from ctx after the registry is stored in it.
  std::string prompt = buildSystemPrompt(ctx, *registry, request);

  // 7-8. System prompt and one-shot extra system text.
  if (session.Messages.empty()) {
    // An empty session starts with the prompt. A first system message is replaced in place. If the
    // first message is not a system message, no prompt is inserted.
    session.Messages.push_back({"system", prompt});
  } else if (session.Messages.front().role == "system") {
    session.Messages.front().content = prompt;
  }
  // Appended once and cleared, so the next run on this session does not add it again.
  if (!session.ExtraSystem.empty()) {
    session.AddSystem(session.ExtraSystem);
    session.ExtraSystem.clear();
  }

  // 9. A fresh gateway client for this run.
  auto client = llm::Client::NewFromContext(ctx);

  // 10. The prompt hook may block the request.
  auto hook = setup.Hook(ctx, policy::kHookUserPromptSubmit, request);
  // A blocked request ends with a done event made of the prefix and the hook's message. The
  // session-end hook still runs, and the request is never added to the session.
  if (hook.block) {
    EmitDone(on_event, std::string(kHookBlockedPrefix) + hook.message);
    setup.Hook(ctx, policy::kHookSessionEnd, request);
    return;
  }
  if (!hook.system_message.empty()) session.AddSystem(hook.system_message);

  // 11. The request itself.
  session.AddUser(request);
  // Mutation counts and the MCP read cache are reset per request, before the first round. The
  // history is then cut to the token budget.
  session.ResetMutations();
  session.MCPReadCacheClear();
  session.TruncateToTokenBudget();

  // 12. Per-run guard state.
  RunGuards guards(request, *registry);
  // 40 rounds when the registry holds a writable document-service tool, otherwise 10.
  const int limit = RoundLimit(HasQuillpadSession(*registry));
  // The categories are computed once and repeated in every thinking event.
  const std::vector<std::string> categories = RouteCategories(request);

  // Each exit after the hook check returns through finish, so the session-end hook runs exactly
  // once per run.
  auto finish = [&] { setup.Hook(ctx, policy::kHookSessionEnd, request); };

  for (int round = 1;; ++round) {
    if (round > limit) {
      // Past the limit, the last assistant text is sent without its tool blocks, or the notice
      // when nothing is left of it.
      std::string last = StripToolBlocks(session.LastAssistant());
      EmitDone(on_event, last.empty() ? kRoundLimitNotice : last);
      return finish();
    }
    Emit(on_event, Event{events::kThinking, "", core::Json{{"categories", categories}, {"round", round}}});
    diag::Event("llm_call", "round start",
                          {{"req_id", req_id},
                           {"round", round},
                           {"messages", session.Messages.size()},
                           {"token_budget", session.TokenBudget()}});

    // The reminder is compared only with the latest system message, so it is not stacked again
    // when it is already the most recent one.
    std::string reminder = session.ContradictionContext();
    if (!reminder.empty()) {
      const Message* latest_system = nullptr;
      for (auto it = session.Messages.rbegin(); it != session.Messages.rend(); ++it) {
        if (it->role == "system") {
          latest_system = &*it;
          break;
        }
      }
      if (!latest_system || latest_system->content != reminder) session.AddSystem(reminder);
    }

    // The latency covers only the first stream of the round, not the overflow retries.
    auto started = std::chrono::steady_clock::now();
    auto outcome = streamRound(ctx, client, session, on_event);
    auto latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!outcome.ok()) {
      diag::Warn("llm_call_error", "round failed",
                           {{"req_id", req_id}, {"round", round}, {"latency_ms", latency_ms},
                            {"err", outcome.error().message()}});
    } else {
      diag::Event("llm_call_done", "round ok",
                            {{"req_id", req_id}, {"round", round}, {"latency_ms", latency_ms},
                             {"response_len", outcome->text.size()}});
    }

    // 5. The budget follows the model's context window after the first answer.
    if (session.TokenBudget() <= kDefaultTokenBudget && !client.LastModel().empty()) {
      // This runs once the model name is known, even after a failed stream, and then lifts the
      // budget above the default, so it happens only once. For example, a 200000-token window
      // gives 170000.
      session.SetTokenBudget(llm::ContextWindow(client.LastModel()) * 85 / 100);
    }

    // 6. Context overflow: shrink the history and try again.
    for (int attempt = 1; !outcome.ok() && isContextOverflow(outcome.error()) && attempt <= kMaxOverflowRetries;
         ++attempt) {
      // Each retry truncates from the current size. In the test, 30 messages become 15 plus the
      // system prompt, then 16 / 3 = 5 plus one, then max(4, 6 / 4) = 4 plus one.
      session.Truncate(OverflowKeep(session.Messages.size(), attempt));
      diag::Printf("[tavrune/graph] overflow retry %d/%d: trimmed to %zu messages", attempt, kMaxOverflowRetries,
                   session.Messages.size());
      // The retried outcome replaces the old one; a non-overflow failure stops the loop.
      outcome = streamRound(ctx, client, session, on_event);
    }

    // 7. Failure ends the run.
    if (!outcome.ok()) {
      // A cancelled run ends with the done notice. Any other failure ends with an error event
      // carrying its class and no done event.
      if (ctx->Done()) {
        EmitDone(on_event, kCancelledNotice);
      } else {
        Emit(on_event, Event{events::kError, outcome.error().message(),
                             core::Json{{"kind", llm::ClassifyError(outcome.error())}}});
      }
      return finish();
    }

    // 8. An answer cut by a stream guard.
    if (outcome->interrupted) {
      // OnInterrupted either schedules another round, after adding the cut text and a prompt, or
      // ends the run. Ending the run costs one more stream to get a summary, which is kept only if
      // that stream succeeds.
      if (guards.OnInterrupted(session, outcome->text, outcome->code_block) == InterruptAction::kNextRound) continue;
      session.AddSystem(kSummaryEndPrompt);
      auto summary = streamRound(ctx, client, session, on_event);
      if (summary.ok()) session.AddAssistant(summary->text);
      EmitDone(on_event, "");
      return finish();
    }
    guards.OnAnswer();

    // 9. The answer and its tool calls.
    const std::string& answer = outcome->text;
    // The answer is stored before its calls run, so the tool results follow it in the history.
    session.AddAssistant(answer);
    // A completion phrase is stored so that AfterDispatch can record a contradiction if every tool
    // result then fails.
    if (std::string claim = ExtractCompletionClaim(answer); !claim.empty()) session.SetCompletionClaim(claim);
    auto calls = parseToolCalls(answer);
    diag::Printf("[tavrune/graph] round=%d response_len=%zu tool_calls=%zu", round, answer.size(), calls.size());

    // 10. Write and Edit without a path get a name guessed from the content.
    FillMissingPaths(ctx, calls, request);

    // Runs calls with the run's engine, hooks, preflight, offload and capping (the round's
    // own calls and the code-block fallback's writes alike).
    auto dispatch = [&](const std::vector<ToolCall>& batch) {
      // The permission engine goes into the context only when setup has one. The setup's hook
      // runner fills in only when the dispatch options have no hooks. Offload, sink and capping
      // are always set.
      core::Ctx dispatch_ctx = setup.engine ? core::WithValue(ctx, tools::engineKeyType, setup.engine) : ctx;
      DispatchOptions dispatch_opts = setup.dispatch;
      if (!dispatch_opts.hooks) dispatch_opts.hooks = setup.hook_runner;
      dispatch_opts.offload = maybeOffloadResult;
      dispatch_opts.resultSink = MakeOffloadSink;
      dispatch_opts.cap = capResultForTool;
      return dispatchCalls(dispatch_ctx, session, batch, on_event, dispatch_opts);
    };

    // BeforeDispatch may drop every call, having recorded their tool results, and move straight to
    // the next round. After dispatch, AfterDispatch can compact the history and summarize the
    // dropped messages through the client. A cancelled context ends the run before the token
    // budget is applied.
    if (!calls.empty()) {
      // 11. Pre-dispatch guards, dispatch, post-dispatch guards.
      if (guards.BeforeDispatch(session, calls, on_event) == DispatchAction::kEndRound) continue;
      auto results = dispatch(calls);
      guards.AfterDispatch(ctx, session, calls, results, on_event,
                           [&](const std::vector<Message>& dropped) { return summarizeDropped(ctx, client, dropped); });
      if (ctx->Done()) {
        EmitDone(on_event, kCancelledNotice);
        return finish();
      }
      ApplyTokenBudget(ctx, client, session);
      continue;
    }

    // 12. No calls: the fallbacks may ask for another round; otherwise the run is done.
    if (guards.NoCallFallback(ctx, round, session, answer, request, dispatch) == FallbackAction::kNextRound) continue;
    // Reached only when the answer had no calls and no fallback asked for another round.
    diag::Printf("[tavrune/graph] round=%d terminal: no tool calls and no code blocks — EventDone", round);
    // May leave a continue suggestion on the session for bulk work that was in progress.
    guards.LeavePendingSuggestion(session);
    EmitDone(on_event, answer);
    return finish();
  }
}

}  // namespace tavrune::agent

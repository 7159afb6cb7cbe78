/*
 * Implements the sub-agent runner. runAgentTask builds a system prompt into a new Session, runs it
 * through RunGraph and collects the texts of its stream and done events. DetachedAgentContext
 * gives a background agent a context that starts from core::Background and copies over selected
 * values from the caller. InstallSubAgentRunner hands both functions to the tools layer, and only
 * the first call does so.
 */
#include "agent/subagent.h"

#include <mutex>
#include <vector>

#include "agent/event.h"
#include "agent/graph.h"
#include "agent/prompt.h"
#include "agent/session.h"
#include "core/strings.h"
#include "diag/log.h"
#include "llm/context_keys.h"
#include "tools/context_keys.h"
#include "tools/registry.h"
#include "tools/tasks.h"

namespace tavrune::agent {

namespace {

// Returns `to` with the caller's value for `key` added when `from` has one; otherwise `to` is
// returned unchanged, so an absent key stays absent.
template <class T>
core::Ctx CopyValue(const core::Ctx& from, core::Ctx to, const core::ValueKey<T>& key) {
  if (const T* v = from->Value(key)) return core::WithValue(to, key, *v);
  return to;
}

}  // namespace

std::string runAgentTask(const core::Ctx& ctx, const std::string& prompt, std::int64_t) {
  // The registry only feeds the first system prompt; the run builds its own.
  auto registry = tools::NewBuiltinRegistry();
  Session session;
  std::string system = buildSystemPrompt(ctx, *registry, prompt);
  // An empty prompt adds no message, so the session then starts with none.
  if (!system.empty()) session.Messages.push_back({"system", system});

  std::mutex mu;
  std::vector<std::string> kept;
  RunGraph(ctx, prompt, session, [&](const Event& ev) {
    // Both kinds are kept, so a one-round answer "X" usually arrives twice and the result is
    // "X\n\nX", as the tests expect.
    if (ev.Type != events::kStream && ev.Type != events::kDone) return;
    if (core::TrimSpace(ev.Message).empty()) return;
    std::lock_guard lock(mu);
    kept.push_back(ev.Message);
  });
  // Reads `kept` under the same mutex the callback locks while appending.
  std::lock_guard lock(mu);
  return std::string(core::TrimSpace(core::Join(kept, "\n\n")));
}

// Starting from Background drops the caller's cancellation; a null ctx yields a bare background
// context with none of the values below.
core::Ctx DetachedAgentContext(const core::Ctx& ctx) {
  core::Ctx out = core::Background();
  if (!ctx) return out;
  out = CopyValue(ctx, out, llm::kModelKey);
  out = CopyValue(ctx, out, llm::kCredentialsKey);
  out = CopyValue(ctx, out, diag::kRequestID);
  out = CopyValue(ctx, out, tools::modeKeyType);
  out = CopyValue(ctx, out, tools::workdirKey);
  out = CopyValue(ctx, out, tools::cwdKeyType);
  out = CopyValue(ctx, out, tools::autoVersionKey);
  out = CopyValue(ctx, out, tools::agentDepthKey);
  return out;
}

void InstallSubAgentRunner() {
  static std::once_flag once;
  // call_once makes the fixture's SetUp and RunGraph safe to call this repeatedly; only the first
  // call registers.
  std::call_once(once, [] { tools::SetAgentRunner(runAgentTask, DetachedAgentContext); });
}

}  // namespace tavrune::agent

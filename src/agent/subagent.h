// The sub-agent runner behind the Agent tool: a second, independent run of the loop with
// a conversation of its own, whose streamed and final texts come back as one result. The
// tools layer cannot see the loop, so the runner is registered with it (InstallSubAgentRunner).
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"

namespace tavrune::agent {

// Runs `prompt` in a fresh session (its only message the system prompt) and returns the
// non-blank texts of its "stream" and "done" events joined by a blank line, trimmed.
// `depth` is the caller's bookkeeping; the context already carries it.
std::string runAgentTask(const core::Ctx& ctx, const std::string& prompt, std::int64_t depth);

// The values a background agent keeps from the call that started it (model, gateway
// credentials, request id, permission mode, working folders), without its cancellation.
// It gets no input function: a background agent cannot ask the user anything.
core::Ctx DetachedAgentContext(const core::Ctx& ctx);

// Makes runAgentTask the tools layer's agent runner. Idempotent; RunGraph calls it too.
void InstallSubAgentRunner();

}  // namespace tavrune::agent

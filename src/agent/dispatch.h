// Tool dispatch: runs the calls of one answer. Consecutive concurrency-safe calls run
// as a parallel batch (at most 4 at once, results in call order); every other call runs
// alone. Each run is checked: permission engine (with a question where a rule asks for
// one), pre-tool hook, the tool's own confirmation, a snapshot for file writes, then the
// tool, result offload and the post-tool hook. Every call yields "tool_start" and
// "tool_end" events and one result message in the conversation. Failures are result
// texts; nothing is thrown to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/event.h"
#include "agent/parser.h"
#include "agent/session.h"
#include "core/context.h"
#include "core/json.h"
#include "policy/hooks.h"
#include "tools/result_sink.h"
#include "tools/tool_def.h"

namespace tavrune::agent {

// One call's outcome, in call order.
struct CallResult {
  std::string Tool;
  core::Json Args;       // the call's arguments as parsed
  std::string Result;    // what the tool answered (after offload, before capping)
  std::string PostMsg;   // the post-tool hook's system message
  core::Json Meta;       // file-write metadata, null when none
  std::string CallID;
  bool IsError = false;  // looksLikeError(Result)
  bool Ran = false;      // false for calls skipped because the context was cancelled
};

// Collaborators the dispatcher calls when they are given.
struct DispatchOptions {
  // Refusal text for a risky call run alone, or "" to let it run.
  std::function<std::string(const std::string& tool, const core::Json& args, Session& session)> preflight;
  // Replaces a result too large for the tool by a pointer to a file holding it.
  std::function<std::string(const tools::ToolDef& tool, const std::string& result)> offload;
  // The sink a tool that writes its result in pieces (Grep) writes into (handed over as
  // tools::resultSinkKey); it answers with the text `offload` would make of the whole
  // result, so a large result is never held in memory. Null, or a null sink: none.
  std::function<std::unique_ptr<tools::ResultSink>(const tools::ToolDef& tool)> resultSink;
  // Caps the result as it enters the conversation.
  std::function<std::string(const std::string& tool, const std::string& result)> cap;
  // Overrides the hook runner of the context (policy::hookRunnerKey).
  std::shared_ptr<policy::Runner> hooks;
};

// Runs the calls. The registry, the permission engine, the hook runner and the user-input
// function are taken from the context (tools::registryKeyType, tools::engineKeyType,
// policy::hookRunnerKey, tools::inputKeyType); an absent engine or hook runner checks nothing.
std::vector<CallResult> dispatchCalls(const core::Ctx& ctx, Session& session, const std::vector<ToolCall>& calls,
                                      const OnEvent& onEvent, const DispatchOptions& opts = {});

// Mutation and git pre-check bookkeeping after a successful call run alone.
void trackPostExecution(const std::string& tool, const core::Json& args, Session& session);

// The one test of whether a tool result is a failure: begins with "error" (any case),
// "오류" or "실패", or with an HTTP-style status 4xx/5xx.
bool looksLikeError(const std::string& text);

// Hints that steer the model away from repeating a failing Edit or MCP call ("" when none).
std::string editFailureHint(const std::string& errorSignature);
std::string mcpFailureHint(const std::string& tool, const std::string& errorSignature);

// Drops the read cache's content entries (all but document outlines and descriptions).
void mcpReadCacheInvalidateContent(Session& session);

// The next value of the process-wide call counter, as a call id (base 36) and as a
// question id ("ask-N").
std::string NextCallID();
std::string NextAskID();

}  // namespace tavrune::agent

// The hook runner of a run: the user's commands from the settings' "hooks", run at the
// start and end of a run, when the request is submitted, and before and after each tool
// call. A hook gets the moment as JSON on its standard input (and nothing else) and may
// answer with a JSON object or with plain text. Hooks run one after another; a failing
// hook (start failure, non-zero exit, time-out, oversized output) is skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "policy/hooks.h"

namespace tavrune::policy {

using HookEntry = config::HookEntry;

// A hook's time-out when its entry gives none (0 or less).
inline constexpr std::chrono::seconds kDefaultHookTimeout{30};
// SessionEnd hooks run under a fresh context of their own, however the run ended.
inline constexpr std::chrono::seconds kSessionEndBudget{10};
// The most of a hook's standard output that is read; a hook that prints more is skipped.
inline constexpr std::size_t kHookOutputCap = 1u << 20;

class HookRunner : public Runner {
 public:
  explicit HookRunner(std::map<std::string, std::vector<HookEntry>> hooks) : hooks_(std::move(hooks)) {}

  Response Dispatch(const core::Ctx& ctx, const std::string& event, HookContext hook_ctx) override;

  const std::map<std::string, std::vector<HookEntry>>& Hooks() const { return hooks_; }

 private:
  std::map<std::string, std::vector<HookEntry>> hooks_;
};

std::shared_ptr<HookRunner> NewHookRunner(std::map<std::string, std::vector<HookEntry>> hooks);

// Runs one hook command with the hook context on its standard input.
core::Result<Response> Run(const core::Ctx& ctx, const std::string& command, std::int64_t timeout_seconds,
                           const HookContext& hook_ctx);

// The JSON written to a hook: event, tool, args, result, failed, prompt, timestamp, cwd,
// in that order, empty values left out (event, timestamp and cwd always present).
core::OrderedJson HookContextToJson(const HookContext& hook_ctx);

// What a hook printed: nothing is {continue: true}; a JSON object that decodes as a
// response is that response ("continue" false unless it says true); anything else is
// {continue: true} with the text as the system message.
Response ParseHookOutput(std::string_view output);

// A file-name pattern of a hook's matcher: "*", "?", "[...]" (with "^" to negate and
// ranges), "\" escaping. "*" and "?" do not match "/". A malformed pattern matches nothing.
bool MatchHookPattern(std::string_view pattern, std::string_view name);

// The current time in RFC 3339 with seconds and the local zone offset ("Z" in UTC).
std::string HookTimestamp();

}  // namespace tavrune::policy

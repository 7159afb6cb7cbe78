// The task tools (TaskCreate, TaskGet, TaskUpdate, TaskList, TaskOutput, TaskStop) over one
// process-wide task store, and the Agent tool, which hands a sub-task to a nested agent in
// the foreground or in a background thread whose result lands in the store.
//
// The tools layer cannot see the agent loop: the loop registers its runner here at start-up
// (SetAgentRunner). Background agents run on threads of their own with a context that
// carries the call's values but not its cancellation; TaskStop cancels one (ending its
// child processes with it), and StopBackgroundAgents ends them all before the program exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// One task of the store.
struct taskEntry {
  std::string ID;  // "task-N"
  std::string Title;
  std::string Description;
  std::string Status;  // "pending", "in_progress", "completed" or "cancelled"
  std::string Output;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};
};

inline constexpr std::int64_t kMaxAgentDepth = 3;

// Runs a nested agent on `prompt` and returns its text; `depth` is the nested agent's level.
using AgentRunner = std::function<std::string(const core::Ctx& ctx, const std::string& prompt, std::int64_t depth)>;
// The context a background agent runs under: the call context's values without its
// cancellation (the background agent outlives the call that started it).
using ContextDetacher = std::function<core::Ctx(const core::Ctx& ctx)>;

// Registers the runner (the agent loop does this at start-up). Without a detacher a
// background agent keeps only the tools layer's own context values.
void SetAgentRunner(AgentRunner runner, ContextDetacher detach = nullptr);
bool HasAgentRunner();

// The store, for the task tools and tests. Tasks are listed in creation order.
std::optional<taskEntry> GetTask(const std::string& id);
std::vector<taskEntry> ListTasks();

// RFC 3339 with seconds and the local zone offset ("Z" for UTC).
std::string FormatTaskTime(std::chrono::system_clock::time_point t);

// The handlers.
std::string taskCreate(const core::Ctx& ctx, const Args& args);
std::string taskGet(const core::Ctx& ctx, const Args& args);
std::string taskUpdate(const core::Ctx& ctx, const Args& args);
std::string taskList(const core::Ctx& ctx, const Args& args);
std::string taskOutput(const core::Ctx& ctx, const Args& args);
std::string taskStop(const core::Ctx& ctx, const Args& args);
std::string runAgent(const core::Ctx& ctx, const Args& args);

// Cancels every background agent and waits up to `budget` for their threads to end. True
// when every thread ended (and was joined). Also runs by itself at normal process exit.
bool StopBackgroundAgents(std::chrono::milliseconds budget = std::chrono::seconds(3));
// Background agents whose runner has not returned yet.
std::size_t RunningBackgroundAgents();

// Binds the task tools and Agent to their built-in definitions.
void BindTaskTools();

}  // namespace tavrune::tools

/*
 * Keeps a process-wide list of tasks that the model creates, reads, updates and stops, and runs
 * nested agents either inline or on a background thread. Entries live in one store keyed by id,
 * with creation order kept and every access under its mutex; ids come from one atomic counter
 * shared by tasks and background agents. The agent runner and context detacher are registered
 * through SetAgentRunner and copied out on each Agent call. A background agent gets an in_progress
 * task, a cancellable context detached from the caller and a thread tracked by BackgroundAgents;
 * it writes its output into the task when done, and TaskStop or StopBackgroundAgents reach it
 * through the stored cancel function.
 */
#include "tools/tasks.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/strings.h"
#include "tools/args.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"

namespace tavrune::tools {

namespace {

using Clock = std::chrono::system_clock;

// The process-wide task store; entries are replaced whole under the lock.
class TaskStore {
 public:
  // A new id is appended to the order once; storing an existing id replaces the entry but keeps
  // its first position.
  void Put(const taskEntry& entry) {
    std::lock_guard lock(mu_);
    if (tasks_.count(entry.ID) == 0) order_.push_back(entry.ID);
    tasks_[entry.ID] = entry;
  }
  std::optional<taskEntry> Get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    // A copy, so the caller reads it after the lock is released.
    return it->second;
  }
  // Applies fn to the entry under the lock; false when there is none.
  template <class Fn>
  bool Update(const std::string& id, Fn&& fn) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    // fn runs with the store locked and must not call back into the store, since std::mutex is not
    // recursive.
    fn(it->second);
    return true;
  }
  std::vector<taskEntry> All() const {
    std::lock_guard lock(mu_);
    std::vector<taskEntry> out;
    out.reserve(order_.size());
    // at() finds every id, because each id in order_ was put in tasks_ and no method removes
    // entries.
    for (const auto& id : order_) out.push_back(tasks_.at(id));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, taskEntry> tasks_;
  std::vector<std::string> order_;
};

// Never destroyed: background threads may still reach it while statics go away.
TaskStore& Store() {
  static auto* store = new TaskStore();
  return *store;
}

std::atomic<std::int64_t> g_task_counter{0};

// Pre-increment makes the first id task-1; TaskCreate and background agents draw from this one
// sequence.
std::string NextTaskID() { return "task-" + std::to_string(++g_task_counter); }

// Runner and detacher are replaced together and read together under mu, so a caller never sees one
// from an old registration and one from a new.
struct RunnerSlot {
  std::mutex mu;
  AgentRunner runner;
  ContextDetacher detach;
};

RunnerSlot& Runner() {
  static auto* slot = new RunnerSlot();
  return *slot;
}

// The background agents and their threads.
class BackgroundAgents {
 public:
  // Shared between runs_ and the thread's lambda, so the finished flag stays valid for whichever
  // outlives the other.
  struct Run {
    std::string task_id;
    std::function<void()> cancel;
    bool finished = false;  // under mu_
  };

  // Starts fn on a thread of its own; false when no thread can be had.
  bool Start(const std::string& task_id, std::function<void()> cancel, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Finished threads are joined and dropped before each start, so runs_ does not grow with many
    // completed agents.
    ReapLocked();
    auto run = std::make_shared<Run>();
    run->task_id = task_id;
    run->cancel = std::move(cancel);
    try {
      // The thread blocks on mu_ until Start returns; after fn it marks the run finished and wakes
      // StopAll.
      std::thread thread([this, run, fn = std::move(fn)] {
        fn();
        std::lock_guard done_lock(mu_);
        run->finished = true;
        cv_.notify_all();
      });
      runs_.push_back({run, std::move(thread)});
    } catch (const std::system_error&) {
      // std::thread reports a failed start with std::system_error; nothing was added to runs_
      // then.
      return false;
    }
    // Registered once, on the first successful start, so process exit calls StopBackgroundAgents
    // with its default budget.
    if (!exit_hook_) {
      exit_hook_ = true;
      std::atexit([] { StopBackgroundAgents(); });
    }
    return true;
  }

  // Cancel functions are collected under the lock but called after it is released; runs already
  // finished are skipped.
  void Cancel(const std::string& task_id) {
    std::vector<std::function<void()>> cancels;
    {
      std::lock_guard lock(mu_);
      for (auto& [run, thread] : runs_) {
        if (run->task_id == task_id && !run->finished) cancels.push_back(run->cancel);
      }
    }
    for (auto& cancel : cancels) cancel();
  }

  // Cancels every unfinished run, waits up to budget for all of them, joins those that finished
  // and detaches the rest. True only when every run ended in time; runs_ is emptied either way.
  bool StopAll(std::chrono::milliseconds budget) {
    std::vector<std::function<void()>> cancels;
    {
      std::lock_guard lock(mu_);
      for (auto& [run, thread] : runs_) {
        if (!run->finished) cancels.push_back(run->cancel);
      }
    }
    for (auto& cancel : cancels) cancel();
    std::unique_lock lock(mu_);
    // The predicate is checked again on each notify from a finishing thread, so the wait ends as
    // soon as the last run finishes.
    cv_.wait_for(lock, budget, [&] {
      for (auto& [run, thread] : runs_) {
        if (!run->finished) return false;
      }
      return true;
    });
    bool all_ended = true;
    for (auto& [run, thread] : runs_) {
      if (run->finished) {
        if (thread.joinable()) thread.join();
      } else {
        // Still running after its cancellation: let it go rather than hang the exit.
        all_ended = false;
        if (thread.joinable()) thread.detach();
      }
    }
    runs_.clear();
    return all_ended;
  }

  // Finished runs not yet reaped are not counted.
  std::size_t Running() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& [run, thread] : runs_) n += run->finished ? 0 : 1;
    return n;
  }

 private:
  // Joins the threads that are done (they only have the last unlock left).
  void ReapLocked() {
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (it->first->finished) {
        if (it->second.joinable()) it->second.join();
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> runs_;
  bool exit_hook_ = false;
};

BackgroundAgents& Background() {
  static auto* agents = new BackgroundAgents();
  return *agents;
}

// The only four statuses TaskUpdate accepts.
bool ValidStatus(const std::string& s) {
  return s == "pending" || s == "in_progress" || s == "completed" || s == "cancelled";
}

// The tools layer's own values, for a background agent when no detacher is registered.
core::Ctx CopyToolValues(const core::Ctx& from) {
  // Starting from Background means the agent does not end when the caller's context is cancelled;
  // a null source yields that bare context.
  core::Ctx out = core::Background();
  if (!from) return out;
  if (const auto* v = from->Value(modeKeyType)) out = core::WithValue(out, modeKeyType, *v);
  if (const auto* v = from->Value(workdirKey)) out = core::WithValue(out, workdirKey, *v);
  if (const auto* v = from->Value(cwdKeyType)) out = core::WithValue(out, cwdKeyType, *v);
  if (const auto* v = from->Value(autoVersionKey)) out = core::WithValue(out, autoVersionKey, *v);
  return out;
}

// The nested agent's context: one level deeper, and the permission mode the calling run has
// now (a run that entered plan mode hands plan mode down, so a sub-agent cannot write on
// its behalf).
core::Ctx SubAgentContext(const core::Ctx& base, const core::Ctx& call_ctx, std::int64_t depth) {
  core::Ctx ctx = core::WithValue(base, agentDepthKey, depth);
  // The engine's mode at call time overrides any mode the base carried; without an engine the
  // base's mode stays.
  if (auto engine = EngineFrom(call_ctx)) ctx = core::WithValue(ctx, modeKeyType, engine->GetMode());
  return ctx;
}

std::string NotFound(const std::string& id) { return "Error: task '" + id + "' not found"; }

}  // namespace

void SetAgentRunner(AgentRunner runner, ContextDetacher detach) {
  auto& slot = Runner();
  std::lock_guard lock(slot.mu);
  slot.runner = std::move(runner);
  slot.detach = std::move(detach);
}

bool HasAgentRunner() {
  auto& slot = Runner();
  std::lock_guard lock(slot.mu);
  return static_cast<bool>(slot.runner);
}

std::optional<taskEntry> GetTask(const std::string& id) { return Store().Get(id); }
std::vector<taskEntry> ListTasks() { return Store().All(); }

// Local time as ISO 8601 with its zone offset, or an empty string when conversion fails.
std::string FormatTaskTime(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0 || gmtime_s(&utc, &secs) != 0) return "";
#else
  if (::localtime_r(&secs, &local) == nullptr || ::gmtime_r(&secs, &utc) == nullptr) return "";
#endif
  // The zone offset from the two broken-down times (no tm_gmtoff on every platform).
  long days = local.tm_yday - utc.tm_yday;
  // Across a year boundary the day-of-year difference would be about 364, so it is clamped to one
  // day. Example: local 08:00 on day 0 and UTC 23:00 on the last day of the prior year give 86400
  // − 15·3600 = 32400, which is +09:00.
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  long offset = days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L +
                (local.tm_sec - utc.tm_sec);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  if (offset == 0) return std::string(date) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Example: offset 19800 prints +05:30 (19800/3600 = 5, 1800/60 = 30).
  return core::Sprintf("%s%c%02ld:%02ld", date, sign, offset / 3600, (offset % 3600) / 60);
}

// A title is required; a new task starts pending.
std::string taskCreate(const core::Ctx&, const Args& args) {
  std::string title = strArg(args, "title");
  if (title.empty()) return "Error: title is required";
  taskEntry entry;
  entry.ID = NextTaskID();
  entry.Title = title;
  entry.Description = strArg(args, "description");
  entry.Status = "pending";
  entry.CreatedAt = entry.UpdatedAt = Clock::now();
  Store().Put(entry);
  return "Task created: " + title + " (id: " + entry.ID + ")";
}

std::string taskGet(const core::Ctx&, const Args& args) {
  std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  auto task = Store().Get(id);
  if (!task) return NotFound(id);
  std::string out = "ID: " + task->ID + "\nTitle: " + task->Title + "\nStatus: " + task->Status +
                    "\nCreated: " + FormatTaskTime(task->CreatedAt) + "\n";
  if (!task->Description.empty()) out += "Description: " + task->Description + "\n";
  if (!task->Output.empty()) out += "Output: " + task->Output + "\n";
  // Trimming drops the final line end.
  return std::string(core::TrimSpace(out));
}

std::string taskUpdate(const core::Ctx&, const Args& args) {
  std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  // Existence is checked first, so an unknown id reports not found even with an invalid status.
  if (!Store().Get(id)) return NotFound(id);
  std::string status = strArg(args, "status");
  std::string title = strArg(args, "title");
  std::string description = strArg(args, "description");
  if (!status.empty() && !ValidStatus(status)) {
    return "Error: invalid status '" + status + "'; use pending, in_progress, completed, or cancelled";
  }
  // Empty arguments count as absent, so no field can be set to an empty string.
  if (status.empty() && title.empty() && description.empty()) return "No changes applied";
  std::string new_status;
  bool found = Store().Update(id, [&](taskEntry& t) {
    if (!status.empty()) t.Status = status;
    if (!title.empty()) t.Title = title;
    if (!description.empty()) t.Description = description;
    t.UpdatedAt = Clock::now();
    new_status = t.Status;
  });
  if (!found) return NotFound(id);
  return "Task " + id + " updated: status=" + new_status;
}

std::string taskList(const core::Ctx&, const Args& args) {
  std::string filter = strArg(args, "status");
  std::string out;
  for (const auto& t : Store().All()) {
    if (!filter.empty() && t.Status != filter) continue;
    // Listed in creation order; the filter must match a status exactly, so an unknown filter gives
    // "No tasks found."
    out += "[" + t.Status + "] " + t.Title + " — " + t.ID + "\n";
  }
  if (out.empty()) return "No tasks found.";
  return std::string(core::TrimSpace(out));
}

std::string taskOutput(const core::Ctx&, const Args& args) {
  std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  auto task = Store().Get(id);
  if (!task) return NotFound(id);
  if (!task->Output.empty()) return task->Output;
  return "Task " + id + " has no output yet (status: " + task->Status + ")";
}

std::string taskStop(const core::Ctx&, const Args& args) {
  std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  std::string previous;
  bool cancelled = false;
  // Only pending or in_progress tasks become cancelled; a completed or cancelled task is reported
  // as already in that state.
  bool found = Store().Update(id, [&](taskEntry& t) {
    previous = t.Status;
    if (t.Status == "in_progress" || t.Status == "pending") {
      t.Status = "cancelled";
      t.UpdatedAt = Clock::now();
      cancelled = true;
    }
  });
  if (!found) return NotFound(id);
  if (!cancelled) return "Task " + id + " is already " + previous;
  // A background agent behind the task stops too, and its child processes with it.
  Background().Cancel(id);
  return "Task " + id + " cancelled";
}

std::string runAgent(const core::Ctx& ctx, const Args& args) {
  std::string prompt = strArg(args, "prompt");
  if (prompt.empty()) return "Error: prompt is required";
  std::string description = strArg(args, "description");
  if (description.empty()) description = "agent task";
  const bool background = boolArg(args, "run_in_background");

  AgentRunner runner;
  ContextDetacher detach;
  {
    auto& slot = Runner();
    std::lock_guard lock(slot.mu);
    // Copied out so the runner is called without holding the slot lock.
    runner = slot.runner;
    detach = slot.detach;
  }
  if (!runner) return "Error: agent runner not registered";

  // The depth is 0 when there is no context or no depth value; each nested agent runs one level
  // deeper.
  const std::int64_t depth = ctx ? ctx->ValueOr(agentDepthKey, std::int64_t{0}) : 0;
  if (depth > kMaxAgentDepth - 1) return "Error: maximum agent recursion depth (3) reached";

  if (!background) {
    // An inline agent runs on the caller's context, so cancelling the call also cancels the agent.
    std::string text = runner(SubAgentContext(ctx, ctx, depth + 1), prompt, depth + 1);
    return text.empty() ? "(agent returned no output)" : text;
  }

  taskEntry entry;
  entry.ID = NextTaskID();
  entry.Title = description;
  entry.Status = "in_progress";
  entry.CreatedAt = entry.UpdatedAt = Clock::now();
  Store().Put(entry);

  // Without a registered detacher, the agent carries only the four tool values copied from the
  // caller.
  core::Ctx detached = detach ? detach(ctx) : CopyToolValues(ctx);
  // The same cancel is kept by BackgroundAgents for TaskStop and shutdown, and by the thread,
  // which calls it when the run ends.
  auto [bg_ctx, cancel] = core::WithCancel(SubAgentContext(detached, ctx, depth + 1));
  const std::string id = entry.ID;
  // Everything is captured by value because runAgent returns before the thread finishes.
  bool started = Background().Start(id, cancel, [runner, bg_ctx = bg_ctx, cancel = cancel, prompt, depth, id] {
    std::string out = runner(bg_ctx, prompt, depth + 1);
    cancel();  // releases the context's hooks
    Store().Update(id, [&](taskEntry& t) {
      // A task stopped with TaskStop stays cancelled; what the agent said is kept.
      if (t.Status != "cancelled") t.Status = "completed";
      t.Output = out;
      t.UpdatedAt = Clock::now();
    });
  });
  // Marked cancelled so that a task whose thread never started does not stay in_progress.
  if (!started) {
    Store().Update(id, [](taskEntry& t) {
      t.Status = "cancelled";
      t.UpdatedAt = Clock::now();
    });
    return "Error: background agent could not be started";
  }
  return "Agent started in background (task id: " + id + "). Use TaskGet to check status.";
}

bool StopBackgroundAgents(std::chrono::milliseconds budget) { return Background().StopAll(budget); }

std::size_t RunningBackgroundAgents() { return Background().Running(); }

void BindTaskTools() {
  // Each task tool and Agent binds only a plain handler; the other two slots stay empty.
  BindBuiltin("TaskCreate", BuiltinBinding{taskCreate, nullptr, nullptr});
  BindBuiltin("TaskGet", BuiltinBinding{taskGet, nullptr, nullptr});
  BindBuiltin("TaskUpdate", BuiltinBinding{taskUpdate, nullptr, nullptr});
  BindBuiltin("TaskList", BuiltinBinding{taskList, nullptr, nullptr});
  BindBuiltin("TaskOutput", BuiltinBinding{taskOutput, nullptr, nullptr});
  BindBuiltin("TaskStop", BuiltinBinding{taskStop, nullptr, nullptr});
  BindBuiltin("Agent", BuiltinBinding{runAgent, nullptr, nullptr});
}

}  // namespace tavrune::tools

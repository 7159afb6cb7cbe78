// Orderly shutdown: on a termination signal, a second Ctrl+C while idle, or a normal end,
// the running agent task is cancelled, registered clean-up work gets a bounded time, the
// debug trace is closed and the process exits with a known status even if something hangs.
#pragma once

#include <functional>

#include "core/context.h"

namespace tavrune::app {

// Routes the termination signals to GracefulShutdown: SIGTERM ends with 143, SIGHUP with
// 129. Call it first thing in main, before any other thread starts (the signals are
// blocked in every thread and taken by one watcher thread).
void SetupSignals();

// A context that ends when the shutdown starts: every agent run derives from it, so a
// termination cancels whatever runs (tools, gateway reads, sub-agents) in any mode.
core::Ctx ShutdownContext();

// Appends fn to the clean-up list (run in order at shutdown; never removed).
void RegisterCleanup(std::function<void()> fn);

// Sets the function that cancels the agent task now running, or clears it (empty fn).
void setShutdownTaskCancel(std::function<void()> fn);

// Ends the process with the exit status code; never returns. The first call runs the
// sequence: a 5 s watchdog, the task cancel and the shutdown context's end, 50 ms for the
// task to unwind, the process groups of every child ended (tools, hooks, MCP servers),
// the background agents stopped and the clean-up functions run (at most 2 s in all), any
// child started meanwhile ended, the debug trace closed, standard streams flushed, exit.
// Later or concurrent calls block until the process is gone.
[[noreturn]] void GracefulShutdown(int code);

// Whether GracefulShutdown has begun. A command that returns while it runs (its task was
// cancelled) must not end the process itself: main then waits for the shutdown's exit.
bool ShutdownStarted();

// Closes the debug trace; main calls it after a normal end.
void Shutdown();

}  // namespace tavrune::app

// Orderly shutdown: on a termination signal, a second Ctrl+C while idle, or a normal end,
// the running agent task is cancelled, registered clean-up work gets a bounded time, the
// debug trace is closed and the process exits with a known status even if something hangs.
#pragma once

#include <functional>

namespace tavrune::app {

// Routes the termination signal (SIGTERM) to GracefulShutdown(143). Call it first thing
// in main, before any other thread starts (the signal is blocked in every thread and
// taken by one watcher thread).
void SetupSignals();

// Appends fn to the clean-up list (run in order at shutdown; never removed).
void RegisterCleanup(std::function<void()> fn);

// Sets the function that cancels the agent task now running, or clears it (empty fn).
void setShutdownTaskCancel(std::function<void()> fn);

// Ends the process with the exit status code; never returns. The first call runs the
// sequence: a 5 s watchdog, the task cancel, 50 ms for the task to unwind, the clean-up
// functions (at most 2 s in all), the debug trace closed, standard streams flushed, exit.
// Later or concurrent calls block until the process is gone.
[[noreturn]] void GracefulShutdown(int code);

// Closes the debug trace; main calls it after a normal end.
void Shutdown();

}  // namespace tavrune::app

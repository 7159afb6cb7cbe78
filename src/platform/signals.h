// Waiting for the termination signal (SIGTERM on POSIX) on a dedicated thread.
//
// The signal is blocked in the process and taken with sigwait by one thread, so it never
// interrupts other code. Threads inherit the signal mask of the thread that creates them:
// block the signal in main before any other thread starts. Child processes started
// through process.h get an empty mask and default dispositions back.
#pragma once

#include <functional>

namespace tavrune::platform {

// Blocks the termination signal in the calling thread (and the threads it creates later).
void BlockTerminationSignal();

// Blocks the termination signal in the calling thread and starts a detached thread that
// waits for it and calls on_signal once per signal received. Call it once, early in main.
void WatchTerminationSignal(std::function<void()> on_signal);

}  // namespace tavrune::platform

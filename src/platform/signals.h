// Waiting for the termination signals (SIGTERM and SIGHUP on POSIX) on a dedicated thread.
//
// The signals are blocked in the process and taken with sigwait by one thread, so it never
// interrupts other code. Threads inherit the signal mask of the thread that creates them:
// block the signal in main before any other thread starts. Child processes started
// through process.h get an empty mask and default dispositions back.
#pragma once

#include <functional>

namespace tavrune::platform {

// Blocks the termination signals in the calling thread (and the threads it creates later).
void BlockTerminationSignal();

// Blocks the termination signals in the calling thread and starts a detached thread that
// waits for them and calls on_signal once per signal received, with the exit status that
// tells the signal: 128 + its number (143 for SIGTERM, 129 for SIGHUP). On Windows the
// console's close is the hang-up (129); log-off and system shutdown terminate (143).
// Call it once, early in main.
void WatchTerminationSignal(std::function<void(int status)> on_signal);

}  // namespace tavrune::platform

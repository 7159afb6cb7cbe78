// Every child process this process started, for the orderly shutdown.
#pragma once

#include <chrono>

namespace tavrune::platform {

// Ends the process group (Windows: the job object) of every child started through
// process.h, Run's and Process's alike, including what a child left behind in its group:
// the polite signal, up to grace for the children to go, then a forced kill. The
// children's owners are not told and may still wait on them.
void EndAllChildGroups(std::chrono::milliseconds grace = std::chrono::milliseconds(300));

}  // namespace tavrune::platform

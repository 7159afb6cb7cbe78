// Opening a URL or file with the user's default application (the browser for web
// addresses). POSIX: xdg-open (open on macOS); Windows: the shell's open-document service.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrune::platform {

// Starts the system's opener for the URL and returns without waiting for it; the opener's
// exit is collected in the background. The URL reaches the opener as one argument and
// never passes through a command interpreter. The opener gets no standard streams of
// ours, so an application it starts outlives us without writing into our pipes.
// The error is for an opener that could not be started (none installed: kNotFound).
core::Status OpenURL(const std::string& url);

}  // namespace tavrune::platform

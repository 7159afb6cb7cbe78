// The console behind the standard streams: whether a stream is one, its width, switching
// on escape-sequence processing, and writing UTF-8 text to it.
//
// Windows: a redirected stream (a file or a pipe) is not a console, and neither is any
// stream of a process that has no console at all: that is an answer, not an error.
// Text reaches a console through WriteConsoleW (so UTF-8 shows right whatever the code
// page), and anything else as the UTF-8 bytes themselves.
#pragma once

#include <string_view>

#include "core/error.h"

namespace tavrune::platform {

enum class StdStream { kIn, kOut, kErr };

// True when the stream is an interactive console (a terminal on POSIX).
bool IsConsole(StdStream stream);

// Columns of the console on standard output; -1 when it is not a console.
int ConsoleColumns();

// Lets the console on standard output interpret ANSI escape sequences (colours, cursor
// moves). True when it does; false when standard output is not a console or the console
// cannot (old Windows consoles).
bool EnableConsoleEscapes();

// Writes all of the UTF-8 text to standard output or error (after flushing the C stream
// of the same name, so that earlier printf output stays in order). A multi-byte character
// split across two calls is put together before it reaches a console.
core::Status WriteStd(StdStream stream, std::string_view utf8);

}  // namespace tavrune::platform

// The raw capture: while it is open, every byte written through the terminal writer also
// goes to <workdir>/.tavrune/logs/<stamp>_<pid>.raw (escape sequences included), which the
// last-session replay plays back. The file is written and synced by a thread of its own,
// within about 100 ms of the print; closing writes and syncs the rest. A folder or file that
// cannot be made leaves the output on standard output only.
#pragma once

#include <string>

#include "tui/log_files.h"

namespace tavrune::tui {

// The tag names the run for the caller's benefit; it is not part of the file name.
void InitRawCapture(const std::string& tag);
void InitRawCapture(const std::string& tag, const LogPlace& place);
// Standard output becomes the terminal writer again and the file is closed.
void CloseRawCapture();
// The open capture file's path; empty when none is open.
std::string RawCapturePath();

}  // namespace tavrune::tui

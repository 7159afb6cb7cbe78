// `--printlastsession`: the newest raw capture of the working folder played back as it was
// printed, escape sequences included.
#pragma once

#include <string>

#include "core/error.h"
#include "tui/log_files.h"

namespace tavrune::tui {

// "[Replay] <file>  (Tavrune <version>)", a rule of 44 "─", then the file's bytes.
// Errors: "No session found." (no log folder or no .raw file), "세션 파일 열기 실패: ...".
core::Status PrintLastSession(const std::string& version);
core::Status PrintLastSession(const std::string& version, const LogPlace& place);

}  // namespace tavrune::tui

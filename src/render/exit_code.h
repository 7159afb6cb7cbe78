// Reading the exit code out of a shell tool's result text, for one-line summaries.
#pragma once

#include <string_view>
#include <utility>

namespace tavrune::render {

// The first "exit code: N" (any case; blanks and colons between the words and the number)
// gives (N, true); no such phrase gives (0, false).
std::pair<int, bool> parseExitCode(std::string_view text);

}  // namespace tavrune::render

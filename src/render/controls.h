// File contents and model text are outside input: before any styling, their control
// characters become visible stand-ins, so that a file or an answer cannot set the window
// title, write the clipboard, forge a link or clear the screen through what we draw.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::render {

// Newline and tab stay. A carriage return right before a newline or at the end of the text
// is dropped (a CRLF text shows as its lines). Every other C0 character and DEL becomes
// its control picture (U+2400 + code, U+2421 for DEL: ESC shows as "␛"); a C1 character
// (U+0080 to U+009F, as UTF-8) becomes "␦" (the substitute picture). Bytes that are not
// valid UTF-8 pass unchanged: a terminal shows them as replacement characters.
std::string ShowControls(std::string_view text);

// True when ShowControls would change the text.
bool HasControls(std::string_view text);

}  // namespace tavrune::render

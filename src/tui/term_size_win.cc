/*
 * Terminal width from the console's column count, with termWidthFrom's fallback to 80.
 */
#include "platform/console.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

int termWidth() { return termWidthFrom(platform::ConsoleColumns()); }

}  // namespace tavrune::tui

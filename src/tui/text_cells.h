// Cells of text on a terminal: characters as the user sees them (a base with its combining
// marks, a Hangul syllable of conjoining letters, an emoji sequence) and the columns they
// take. The editor moves the cursor and deletes by these, never by bytes or code points.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrune::tui {

// The byte offset of the next character boundary after pos (text.size() at the end).
std::size_t NextCluster(std::string_view text, std::size_t pos);
// The byte offset of the character boundary before pos (0 at the start).
std::size_t PrevCluster(std::string_view text, std::size_t pos);
// Columns of one character (a cluster): 0, 1 or 2. Hangul and other wide characters 2.
int ClusterWidth(std::string_view cluster);

}  // namespace tavrune::tui

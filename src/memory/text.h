// Text helpers of the memory and session store: Unicode lower-casing for searches and
// cutting text to a byte limit on a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrune::memory {

// The text with every letter in lower case (simple Unicode mapping, one character for
// one). ASCII and the scripts without case (Hangul, CJK) are copied as they are; a byte
// that starts no well-formed character is kept unchanged.
std::string LowerText(std::string_view s);
// Appends LowerText(s) to out.
void AppendLower(std::string& out, std::string_view s);

// s when it has at most max_bytes bytes, else its longest prefix of at most max_bytes that
// ends on a character boundary, followed by suffix.
std::string CutText(std::string_view s, std::size_t max_bytes, std::string_view suffix);

}  // namespace tavrune::memory

// File-name patterns: "*" any run of characters within one path element, "?" one
// character, "[...]" a character class ("[^...]" negated, ranges "a-z"), and on POSIX a
// backslash escaping the next character. Glob expands a pattern against the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrune::tools {

// The error text of a malformed pattern.
inline constexpr const char* kBadPattern = "syntax error in pattern";

// Whether name matches pattern as a whole. A malformed pattern is an error; the whole
// pattern is checked, also when an earlier part already failed to match.
core::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// The files and folders that match pattern, sorted by name within each folder. A
// pattern without special characters gives itself when it exists. Unreadable folders
// are skipped; only a malformed pattern is an error.
core::Result<std::vector<std::string>> Glob(const std::string& pattern);

// Whether a slash-separated relative path matches a pattern whose elements are matched
// one by one; an element "**" stands for any number of path elements (none included).
// A malformed pattern matches nothing.
bool MatchPathPattern(std::string_view pattern, std::string_view path);

// Expands "{a,b}" alternatives (nested ones too) into plain patterns; a pattern without
// a complete brace group is returned alone.
std::vector<std::string> ExpandBraces(std::string_view pattern);

// Lexical clean-up of a path: repeated separators, "." and ".." elements resolved where
// possible; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tavrune::tools

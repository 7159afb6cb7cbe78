#pragma once
// Regular-expression matchers that mean the same on every platform. GoogleTest's own
// (MatchesRegex, ContainsRegex, the message of a death test) fall back to a tiny subset
// without [], {} or | where the C library has no <regex.h>, as in the Windows build.
#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace tavrune::testing {

// The whole text matches `pattern` (ECMAScript syntax).
MATCHER_P(FullyMatches, pattern, "matches regular expression \"" + std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// Some part of the text matches `pattern`; ^ and $ anchor at the ends of the whole text.
MATCHER_P(ContainsMatch, pattern, "contains regular expression \"" + std::string(pattern) + "\"") {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace tavrune::testing

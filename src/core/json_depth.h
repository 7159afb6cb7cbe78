// The nesting limit of JSON documents read from outside.
#pragma once

#include <string_view>

namespace tavrune::core {

// The deepest nesting of arrays and objects ParseJson accepts. Copying, encoding and
// comparing a document recurse once per level, so a document from outside (a model's
// answer, a server's message, a file) must not choose the depth: 128 levels is far more
// than any real message holds and far less than any thread's stack can take.
inline constexpr int kMaxJsonDepth = 128;

// Whether the arrays and objects of the text (strings aside) nest deeper than max_depth.
// Looks at brackets only: the text need not be valid JSON.
bool NestsDeeperThan(std::string_view text, int max_depth);

}  // namespace tavrune::core

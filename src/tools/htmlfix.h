// Repair of HTML pages written by a model in one go (used by Write for ".html" files):
// escape sequences sent instead of real line breaks and tabs are undone, and HTML
// closing tags left inside inline JavaScript are removed, a stray tag that stands where
// an open brace block should end becoming "}". Text in, text out; never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrune::tools {

// The page as Write stores it. The escape normalisation runs only on a page that has no
// real line feed at all: that is the page sent escaped as a whole, while a page with
// real lines keeps its "\n" and "\t" (script strings, regular expressions, paths).
std::string Repair(std::string_view content);

// Backslash-n to a line feed, backslash-t to a tab, then "-->n<" to "-->", line feed, "<".
std::string NormalizeEscapes(std::string_view content);

// Removes stray closing tags from every inline JavaScript block; the content comes back
// unchanged when nothing was removed.
std::string RepairJS(std::string_view content);

// Position of the next "<script" opening (followed by white space or ">") at or after from.
std::optional<std::size_t> findScriptOpen(std::string_view text, std::size_t from);
// An opening tag with a src attribute, or a type that is not JavaScript.
bool isExternalOrNonJSScript(std::string_view open_tag);
// The closing "</script...>" of a script whose text starts at from, outside strings and
// comments: (start of the tag, position after its ">").
std::optional<std::pair<std::size_t, std::size_t>> findScriptClose(std::string_view text, std::size_t from);
// The script text with stray closing tags removed, and how many were removed.
std::pair<std::string, int> repairJSBody(std::string_view script);

}  // namespace tavrune::tools

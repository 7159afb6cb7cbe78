// JSON as people write it by hand in settings files: "//" and "/* */" comments and a comma
// after the last member or element are accepted. A document that still does not parse
// says where: line and column (counted in characters, from 1) and the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavrune::config {

struct JsonTextError {
  int line = 0;
  int column = 0;
  std::string reason;
  std::string Text() const;  // "line 3, column 7: <reason>"
};

// The text with comments and trailing commas blanked out (same length, line breaks kept).
std::string StripJsonExtras(std::string_view text);

std::optional<core::Json> ParseLenientJson(std::string_view text, JsonTextError* error = nullptr);
std::optional<core::OrderedJson> ParseLenientOrderedJson(std::string_view text, JsonTextError* error = nullptr);

// Writes "[tavrune/config] PATH: line L, column C: REASON" and what it means to standard
// error, once per path and process.
void ReportBrokenSettingsFile(const std::string& path, const JsonTextError& error);

}  // namespace tavrune::config

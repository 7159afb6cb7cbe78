/*
 * Accepts hand-written JSON with comments and trailing commas by overwriting those extras with
 * spaces and then handing the text to the JSON library. The cleaned text keeps every byte position
 * and line break. A parse failure's byte offset therefore maps straight onto the original text,
 * and WhereIs turns it into a line, a character column and the library's reason.
 * ReportBrokenSettingsFile prints such an error to standard error at most once per path.
 */
#include "config/jsonc.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "core/strings.h"

namespace tavrune::config {

namespace {

// Blanks [from, to) except line breaks, so positions stay where they were.
void Blank(std::string& s, std::size_t from, std::size_t to) {
  // The i < s.size() guard lets a caller pass an end past the text.
  for (std::size_t i = from; i < to && i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') s[i] = ' ';
  }
}

JsonTextError WhereIs(std::string_view text, std::size_t offset, const std::string& what) {
  JsonTextError e;
  if (offset > text.size()) offset = text.size();
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++e.column;
  }
  // The library's message: "[json.exception.parse_error.101] parse error at line 1,
  // column 2: syntax error while parsing ...": keep the reason only.
  std::size_t colon = what.find(": ", what.find("column"));
  e.reason = colon == std::string::npos ? what : what.substr(colon + 2);
  return e;
}

template <class J>
std::optional<J> Parse(std::string_view text, JsonTextError* error) {
  const std::string clean = StripJsonExtras(text);
  try {
    return J::parse(clean);
  } catch (const core::Json::parse_error& e) {
    // The library's byte position is treated as counting from 1, so it is turned into a 0-based
    // offset; 0 stays 0.
    if (error) *error = WhereIs(text, e.byte == 0 ? 0 : e.byte - 1, e.what());
  } catch (const std::exception& e) {
    // Other failures carry no position, so they are placed at the end of the text.
    if (error) *error = WhereIs(text, text.size(), e.what());
  }
  return std::nullopt;
}

}  // namespace

std::string JsonTextError::Text() const { return core::Sprintf("line %d, column %d: %s", line, column, reason.c_str()); }

std::string StripJsonExtras(std::string_view text) {
  std::string s(text);
  // Comments first (outside strings).
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping the escaped character keeps \" from ending the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      std::size_t end = s.find('\n', i);
      if (end == std::string::npos) end = s.size();
      Blank(s, i, end);
      // The line comment is blanked up to its newline; the loop's ++i then steps past that
      // newline.
      i = end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      // The break ends only this pass; the trailing-comma pass below still runs over the whole
      // text.
      if (end == std::string::npos) break;  // unterminated: the parser reports it here
      Blank(s, i, end + 2);
      i = end + 1;
    }
  }
  // Then a comma that only white space separates from "}" or "]".
  in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
      // Comments are already spaces here, so "[1, // x\n]" has become "[1,      \n]" and its comma
      // is blanked too.
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) s[i] = ' ';
    }
  }
  return s;
}

std::optional<core::Json> ParseLenientJson(std::string_view text, JsonTextError* error) {
  return Parse<core::Json>(text, error);
}

std::optional<core::OrderedJson> ParseLenientOrderedJson(std::string_view text, JsonTextError* error) {
  return Parse<core::OrderedJson>(text, error);
}

void ReportBrokenSettingsFile(const std::string& path, const JsonTextError& error) {
  static std::mutex mu;
  // Allocated and never destroyed, so calls made during program exit still find it.
  static std::set<std::string>* reported = new std::set<std::string>();
  {
    std::lock_guard lock(mu);
    if (!reported->insert(path).second) return;
  }
  const std::string text =
      core::Sprintf("[tavrune/config] %s: %s\n  이 파일을 읽지 못해 그 설정(거부 규칙 포함)이 적용되지 않습니다. 파일을 고쳐 주세요.\n",
                    path.c_str(), error.Text().c_str());
  // Flushing stdout first keeps earlier stdout output ahead of this report when both reach the
  // same terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tavrune::config

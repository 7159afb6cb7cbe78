#include "render/exit_code.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace tavrune::render {

std::pair<int, bool> parseExitCode(std::string_view text) {
  static const RE2 re(R"((?i)exit\s*code[:\s]+(\d+))");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &digits)) return {0, false};
  int code = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  (void)ptr;
  // A number too large for an int still says a code was there; report it as the largest.
  if (ec == std::errc::result_out_of_range) code = INT32_MAX;
  return {code, true};
}

}  // namespace tavrune::render

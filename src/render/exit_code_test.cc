/*
 * Checks parseExitCode against a table of texts, comparing both the found flag and the code, and
 * naming the failing text in each message.
 */
#include "render/exit_code.h"

#include <gtest/gtest.h>

namespace tavrune::render {
namespace {

TEST(ParseExitCode, Cases) {
  struct Case {
    const char* text;
    int code;
    bool found;
  };
  // The first phrase wins (3, not 4); an underscore or a missing number is no match.
  const Case cases[] = {
      {"Exit Code: 2", 2, true},
      {"stderr...\nexit code 127\n", 127, true},
      {"EXITCODE:: 3 then exit code: 4", 3, true},
      {"exit_code: 1", 0, false},
      {"(no output)", 0, false},
      {"Exit code: ", 0, false},
  };
  for (const auto& c : cases) {
    auto [code, found] = parseExitCode(c.text);
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
}

}  // namespace
}  // namespace tavrune::render

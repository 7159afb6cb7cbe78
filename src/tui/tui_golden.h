// Golden files of the console tests: compiled into the test binary, rewritten in the source
// folder when TVR_UPDATE_GOLDEN is set.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrune::tui::testing {

inline const std::map<std::string, std::string>& TuiGoldens() {
  static const std::map<std::string, std::string> files = {
#include "tui_goldens.inc"
  };
  return files;
}

// Escape bytes as "\e" and the bell as "\a", so that the golden files are plain text.
inline std::string ShowEscapes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

inline void ExpectTuiGolden(const std::string& name, const std::string& actual) {
  if (std::getenv("TVR_UPDATE_GOLDEN")) {
    std::ofstream(std::string(TVR_TUI_TESTDATA) + "/" + name, std::ios::binary) << actual;
    return;
  }
  auto it = TuiGoldens().find(name);
  ASSERT_NE(it, TuiGoldens().end()) << "no golden file " << name << "; actual output:\n" << actual;
  EXPECT_EQ(it->second, actual) << "golden file " << name;
}

}  // namespace tavrune::tui::testing

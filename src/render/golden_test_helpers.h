// Golden files of the render tests: compiled into the test binary, rewritten in the source
// folder when TVR_UPDATE_GOLDEN is set.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrune::render::testing {

inline const std::map<std::string, std::string>& Goldens() {
  static const std::map<std::string, std::string> files = {
#include "render_goldens.inc"
  };
  return files;
}

inline std::string GoldenFile(const std::string& name) {
  auto it = Goldens().find(name);
  return it == Goldens().end() ? std::string() : it->second;
}

// Escape bytes shown as "\e", so that the golden files are plain text.
inline std::string Visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

inline void ExpectGolden(const std::string& name, const std::string& actual) {
  if (std::getenv("TVR_UPDATE_GOLDEN")) {
    std::ofstream(std::string(TVR_RENDER_TESTDATA) + "/" + name, std::ios::binary) << actual;
    return;
  }
  auto it = Goldens().find(name);
  ASSERT_NE(it, Goldens().end()) << "no golden file " << name << "; actual output:\n" << actual;
  EXPECT_EQ(it->second, actual) << "golden file " << name;
}

}  // namespace tavrune::render::testing

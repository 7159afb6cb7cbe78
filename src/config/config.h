// The read-only configuration file "config.json" and the home folder.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tavrune::config {

struct UIConfig {
  bool verbose = false;
  bool color = true;
  bool debug = false;
};

struct ToolsConfig {
  bool auto_approve = false;
  std::int64_t max_parallel = 3;
};

struct LLMConfig {
  std::string model = "code";
};

struct Config {
  std::string provider = "marlox";
  UIConfig ui;
  ToolsConfig tools;
  LLMConfig llm;
};

// The user's home folder joined with ".tavrune" ("." stands in for a home that cannot be found).
std::string HomeDir();
// Creates the home folder (0700) and its memory, logs and sessions subfolders.
core::Status EnsureDir();
// config.json with defaults applied; never fails. A missing or malformed file gives
// all defaults; keys missing from the file or of another type keep theirs.
Config LoadConfig();
// The path of config.json under the home folder.
std::string ConfigPath();

}  // namespace tavrune::config

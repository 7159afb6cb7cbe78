/*
 * Finds the program's home folder and reads its settings file into a Config. HomeDir builds the
 * folder path, and ConfigPath and EnsureDir both start from it. LoadConfig reads the file
 * leniently and copies each recognized key over the struct's defaults. It then replaces an empty
 * or former provider name and an empty model.
 */
#include "config/config.h"

#include <cstdlib>

#include "config/file_io.h"
#include "config/json_fields.h"
#include "config/jsonc.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/home.h"

namespace tavrune::config {

std::string HomeDir() {
  std::string home = platform::UserHomeDir();
  // An empty home turns the result into "./.tavrune", which CleanPath reduces to the relative
  // ".tavrune".
  if (home.empty()) home = ".";
  return CleanPath(JoinPath(home, ".tavrune"));
}

std::string ConfigPath() { return JoinPath(HomeDir(), "config.json"); }

core::Status EnsureDir() {
  const std::string home = HomeDir();
  // Only a failure to create the home folder itself reaches the caller.
  if (core::Status s = core::MakeDirs(home, core::kPrivateDirMode); !s.ok()) return s;
  // The subfolders are conveniences; their users create them again when needed.
  for (const char* sub : {"memory", "logs", "sessions"}) {
    (void)core::MakeDirs(JoinPath(home, sub), core::kPrivateDirMode);
  }
  return core::Ok();
}

Config LoadConfig() {
  Config cfg;
  auto bytes = ReadFileBytes(ConfigPath());
  if (bytes.ok()) {
    JsonTextError where;
    auto j = ParseLenientJson(*bytes, &where);
    // A parse failure is reported only when the file holds more than whitespace, so an empty or
    // blank file quietly gives the defaults.
    if (!j && !core::TrimSpace(*bytes).empty()) ReportBrokenSettingsFile(ConfigPath(), where);
    if (j && j->is_object()) {
      // ReadField leaves the field untouched when its key is missing, null or of another type, so
      // each key falls back on its own default.
      ReadField(*j, "provider", &cfg.provider);
      if (const core::Json* ui = ObjectField(*j, "ui")) {
        ReadField(*ui, "verbose", &cfg.ui.verbose);
        ReadField(*ui, "color", &cfg.ui.color);
        ReadField(*ui, "debug", &cfg.ui.debug);
      }
      if (const core::Json* tools = ObjectField(*j, "tools")) {
        ReadField(*tools, "auto_approve", &cfg.tools.auto_approve);
        ReadField(*tools, "max_parallel", &cfg.tools.max_parallel);
      }
      if (const core::Json* llm = ObjectField(*j, "llm")) ReadField(*llm, "model", &cfg.llm.model);
    }
  }
  // "stowbin" was the provider's former name for the same account.
  if (cfg.provider.empty() || cfg.provider == "stowbin") cfg.provider = "marlox";
  if (cfg.llm.model.empty()) cfg.llm.model = "code";
  return cfg;
}

}  // namespace tavrune::config

// Helpers shared by the tests of the tool families.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/tool_def.h"

namespace tavrune::tools::testhelp {

// The arguments of a Bash call.
inline Args Cmd(const std::string& command, std::optional<std::int64_t> timeout = std::nullopt) {
  Args a = {{"command", command}};
  if (timeout) a["timeout"] = *timeout;
  return a;
}

// "task-N" out of "Task created: T (id: task-N)" or the background notice.
inline std::string IdIn(const std::string& text) {
  auto at = text.find("task-");
  if (at == std::string::npos) return "";
  auto end = text.find_first_not_of("task-0123456789", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace tavrune::tools::testhelp

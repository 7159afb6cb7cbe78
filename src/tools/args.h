// Argument readers shared by every handler. Strings only from JSON strings, integers
// from JSON numbers (floats truncated toward zero), booleans only from true/false; a
// missing or mistyped value gives the default.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tool_def.h"

namespace tavrune::tools {

std::string strArg(const Args& args, const std::string& key, const std::string& fallback = "");
std::int64_t intArg(const Args& args, const std::string& key, std::int64_t fallback);
bool boolArg(const Args& args, const std::string& key);

}  // namespace tavrune::tools

// "tvr check": the MCP side diagnosed without calling the model. Decodes the envelope of
// QUILLPAD_AGENT_CONNECTION, lists the servers registered in the user settings with the
// state of their secrets, and connects the auto-start ones once to count their tools
// (closing them again before it returns). Everything goes to out; it always succeeds.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "connect/console.h"
#include "core/clock.h"

namespace tavrune::connect {

inline constexpr std::chrono::seconds kCheckStartTimeout{10};

// env_value: the variable's value (nothing or empty: unset).
void RunCheck(const std::optional<std::string>& env_value, const Print& out, core::Clock& clock);

}  // namespace tavrune::connect

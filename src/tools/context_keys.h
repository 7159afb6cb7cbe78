// The per-call values tools and the dispatcher read from the call context. An absent
// value means "not set".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "policy/engine.h"
#include "policy/mode.h"
#include "tools/registry.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// The run's registry; set by the run loop before the first round.
inline constexpr core::ValueKey<std::shared_ptr<Registry>> registryKeyType{"tools.registry"};
// The user-input function; set by the console, absent in the other modes.
inline constexpr core::ValueKey<InputFunc> inputKeyType{"tools.input"};
// The run's permission engine; set by the run loop for each batch it dispatches.
inline constexpr core::ValueKey<std::shared_ptr<policy::Engine>> engineKeyType{"tools.engine"};
// The permission mode the run loop builds its engine with (absent: default).
inline constexpr core::ValueKey<policy::Mode> modeKeyType{"tools.mode"};
// Working folder of the run (serve mode, per request): every tool works there (cwdAbs).
inline constexpr core::ValueKey<std::string> workdirKey{"tools.workdir"};
// Sub-agent nesting depth.
inline constexpr core::ValueKey<std::int64_t> agentDepthKey{"tools.agent_depth"};
// Workspace root: when non-empty, file paths must stay inside it (see cwdAbs).
inline constexpr core::ValueKey<std::string> cwdKeyType{"tools.cwd"};
// Present (whatever its value): Write keeps the old file and writes a numbered copy.
inline constexpr core::ValueKey<bool> autoVersionKey{"tools.auto_version"};

// Small readers for the common cases.
std::shared_ptr<Registry> RegistryFrom(const core::Ctx& ctx);
std::shared_ptr<policy::Engine> EngineFrom(const core::Ctx& ctx);
const InputFunc* InputFrom(const core::Ctx& ctx);  // nullptr when none (or empty)
policy::Mode ModeFrom(const core::Ctx& ctx);       // kDefault when absent

}  // namespace tavrune::tools

// The system prompt: the template filled with the OS line, the login state and the
// documentation of the tools the request needs, followed by the context blocks of the
// connected services (Quillpad document sessions, write capabilities, the Pontiq word
// processor), the shell environment and the project memory. Also the write suggestion the
// read-streak guards show.
//
// The texts are sent to the model as they stand; the tool-call form, the <content> blocks
// and the list markers they teach are relied on by the parser and the renderers.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "config/settings.h"
#include "core/context.h"
#include "tools/registry.h"

namespace tavrune::agent {

// The gateway's web address named in the prompt's first line.
inline constexpr const char* kGatewayWebAddress = "https://marlox.ai";
// The issuer name of the document service's capability envelopes; a registration with this
// issuer is an active Quillpad document session.
inline constexpr const char* kQuillpadIssuer = "quillpad.io";

inline constexpr const char* kSignedInLine = "Signed in to Marlox. Model access is available.";
inline constexpr const char* kSignedOutLine = "Not signed in to Marlox. Model access requires login.";

// Which shell the shell tool runs; the prompt tells the model its syntax.
enum class PromptShell { kPowerShell, kPosix };

// Everything the prompt reads from outside the registry and the request.
struct PromptInputs {
  std::string os;       // "windows", "linux", ...
  std::string workdir;  // empty: no "Working directory:" line
  bool signed_in = false;
  PromptShell shell = PromptShell::kPowerShell;
  std::map<std::string, config::MCPRegistration> mcps;  // the merged settings' registrations
  std::string memory;                                   // project and global memory context
};

// The memory slot: the memory layer installs a provider at start-up; until then (and
// when it returns nothing) the prompt has no memory block.
using MemoryContextFunc = std::function<std::string(const core::Ctx& ctx)>;
void SetMemoryContextProvider(MemoryContextFunc provider);

// The inputs of this process: OS, working folder (the context's workspace root, else the
// current folder), login state from the configuration, the platform's shell, the merged
// settings and the memory provider.
PromptInputs GatherPromptInputs(const core::Ctx& ctx);

// The whole prompt for fixed inputs.
std::string RenderSystemPrompt(const PromptInputs& inputs, const tools::Registry& registry,
                               const std::string& request);
// The prompt of a run or a sub-agent task.
std::string buildSystemPrompt(const core::Ctx& ctx, const tools::Registry& registry, const std::string& request);

// The tools the prompt documents: those of the request's categories and every MCP tool,
// in registry order.
tools::Registry PromptRegistry(const tools::Registry& registry, const std::string& request);

// "\n[Active Quillpad box sessions]\n..." for the registry's MCP servers registered with the
// document service's issuer; empty when there is none.
std::string buildActiveCapabilityContext(const tools::Registry& registry,
                                         const std::map<std::string, config::MCPRegistration>& mcps);
// The same with the merged settings of this process.
std::string buildActiveCapabilityContext(const tools::Registry& registry);
// "\n[Session Write Capabilities]\n..." when the registry has writable MCP tools.
std::string buildCapabilityBanner(const tools::Registry& registry);
// What the read-streak guard suggests writing with.
std::string buildWriteSuggestion(const tools::Registry& registry);
// "\n[실행 환경]\n..." for the shell.
std::string ExecutionEnvironmentBlock(PromptShell shell);

// The embedded texts.
extern const char* const kSystemPromptTemplate;
extern const char* const kQuillpadRules;
extern const char* const kPontiqBlock;
// The guidance under the active document sessions.
extern const char* const kActiveSessionGuidance;

}  // namespace tavrune::agent

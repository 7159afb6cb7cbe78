// ToolDef: one operation the agent can run, with its model-facing description, its
// argument table, its handler and the class flags read by permissions, dispatch and
// result offloading. AskRequest/AskResult/InputFunc carry questions to the user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "policy/engine.h"

namespace tavrune::tools {

// A tool's arguments: a JSON object (string keys to any JSON value).
using Args = core::Json;

// Produces the result text; failures are texts too, conventionally "Error: ...".
using Handler = std::function<std::string(const core::Ctx& ctx, const Args& args)>;
// Reports one line of progress while a streaming handler runs.
using ProgressFunc = std::function<void(const std::string& line)>;
using StreamHandler =
    std::function<std::string(const core::Ctx& ctx, const Args& args, const ProgressFunc& progress)>;

// A question for the user. An empty AskID is assigned by the dispatcher.
struct AskRequest {
  std::string AskID;
  std::string Question;
  std::vector<std::string> Options;  // empty: free answer
};

struct AskResult {
  std::string Value;     // the chosen option's text or the typed answer
  std::int64_t Index = 0;  // position of the chosen option, from 0

  // Index 0 (every yes/no question lists yes first) or a typed yes ("y", "네", "ㅇ", ...).
  bool IsAffirmative() const;
};

// Asks the user; the console sets one into the call context, other modes none.
using InputFunc = std::function<core::Result<AskResult>(const core::Ctx& ctx, const AskRequest& req)>;

// Returns a question when these arguments need the user's yes before the tool runs.
using ConfirmFunc = std::function<std::optional<AskRequest>(const Args& args)>;

// Argument key -> one-line schema text, in the order the documentation lists them.
using ArgsSchemaList = std::vector<std::pair<std::string, std::string>>;

struct ToolDef {
  std::string Name;
  std::string Description;
  ArgsSchemaList ArgsSchema;
  Handler handler;
  StreamHandler streamHandler;  // only tools that report progress have one
  bool ReadOnly = false;
  bool Destructive = false;
  bool ConcurrencySafe = false;
  std::int64_t MaxResultChars = 0;  // results above this many bytes are offloaded; 0 = never
  ConfirmFunc NeedsConfirm;         // absent: never asks

  const std::string& ToolName() const { return Name; }
  bool IsReadOnly() const { return ReadOnly; }
  bool IsDestructive() const { return Destructive; }
  bool HasStream() const { return static_cast<bool>(streamHandler); }
  policy::ToolMetadata Metadata() const { return {Name, ReadOnly, Destructive}; }

  // Runs the handler on this thread. A handler that throws (or is missing) gives "".
  std::string Call(const core::Ctx& ctx, const Args& args) const;
  // The streaming handler when there is one, else Call.
  std::string CallStream(const core::Ctx& ctx, const Args& args, const ProgressFunc& progress) const;
};

}  // namespace tavrune::tools

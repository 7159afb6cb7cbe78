// The event vocabulary of a run: every mode renders these and nothing else.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace tavrune::agent {

using EventType = std::string;

namespace events {
inline constexpr const char* kThinking = "thinking";
inline constexpr const char* kLLMWarming = "llm_warming";
inline constexpr const char* kChunk = "chunk";
inline constexpr const char* kTokenDelta = "token_delta";
inline constexpr const char* kError = "error";
inline constexpr const char* kStream = "stream";
inline constexpr const char* kToolStart = "tool_start";
inline constexpr const char* kToolChunk = "tool_chunk";
inline constexpr const char* kAskUser = "ask_user";
inline constexpr const char* kToolEnd = "tool_end";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kDone = "done";
}  // namespace events

struct Event {
  EventType Type;
  std::string Message;
  core::Json Data = core::Json::object();

  // {"type", "message" (left out when empty), "data" (left out when empty)}.
  core::OrderedJson ToJson() const;
};

using OnEvent = std::function<void(const Event&)>;

}  // namespace tavrune::agent

// RunGraph: one user request against a conversation, round after round, until the
// model answers without calling a tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/event.h"
#include "agent/session.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrune::llm {
class Client;
}

namespace tavrune::agent {

inline constexpr const char* kCancelledNotice = "취소되었습니다.";
inline constexpr const char* kRoundLimitNotice =
    "최대 처리 라운드에 도달하여 작업을 완료하지 못했습니다. 좀 더 구체적인 지시를 주시면 다시 시도해볼게요.";
inline constexpr const char* kHookBlockedPrefix = "프롬프트가 훅에 의해 차단되었습니다: ";
inline constexpr const char* kSummaryEndPrompt =
    "반복이 감지되어 작업을 중단합니다. 사용자에게 현재까지 완료된 내용을 간결하게 요약하세요. 이전 출력을 반복하지 마세요.";
inline constexpr int kMaxStreamAttempts = 3;
inline constexpr int kMaxOverflowRetries = 3;

void RunGraph(const core::Ctx& ctx, const std::string& request, Session& session, const OnEvent& on_event = nullptr);

struct StreamOutcome {
  std::string text;
  bool interrupted = false;
  bool code_block = false;  // cut by the open-code-block guard
};

// One model answer, up to three attempts.
core::Result<StreamOutcome> streamRound(const core::Ctx& ctx, llm::Client& client, Session& session,
                                        const OnEvent& on_event);

// The round limit: 40 with a writable document-service tool in the registry, else 10.
int RoundLimit(bool has_quillpad_session);
// keep = max(4, length / (attempt + 1)) for the overflow retry `attempt` (from 1).
std::size_t OverflowKeep(std::size_t conversation_length, int attempt);
bool isContextOverflow(const core::Error& err);
// Deletes every fenced JSON tool block from the text and trims it.
std::string StripToolBlocks(const std::string& text);

}  // namespace tavrune::agent

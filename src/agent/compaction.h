// Compaction of the conversation when it outgrows the session's token budget: old tool
// results shrink to one-line summaries, the oldest turns are dropped, and a model-written
// summary of what was dropped stands in for them as a system message.
//
// The session side (TruncateToTokenBudget, InsertSummary) lives in session.h; this file
// holds the compression of single results and the summary request.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/session.h"
#include "core/context.h"

namespace tavrune::llm {
class Client;
}

namespace tavrune::agent {

// Tool results shorter than this are never compressed.
inline constexpr std::size_t kCompressMinBytes = 200;
// The newest non-system messages that are never compressed.
inline constexpr std::size_t kKeptTurns = 3;
inline constexpr std::size_t kSummaryExcerptBytes = 600;
inline constexpr std::chrono::seconds kSummaryTimeout{20};
inline constexpr const char* kSummaryHeader = "[이전 대화 요약]";
inline constexpr const char* kSummaryPrompt =
    "Summarize the following conversation turns in 2-3 concise sentences.\n"
    "Focus on: what was accomplished, which files were changed, and any important decisions.\n"
    "Reply in the same language as the conversation.\n\n";

// "[compressed: KIND, N matches, L lines, C chars]" (matches only when above 0).
std::string compressedSuffix(const std::string& kind, int matches, int lines, std::size_t chars);
// The first n lines with their newlines, trailing newlines removed.
std::string firstNLines(const std::string& text, int n);
// A tool-result message ("[Tool: NAME]\n" + result) reduced to its header, a few first
// lines and a compressed suffix describing what was left out.
std::string compressToolResult(const std::string& content);
// True when the content already ends with a compressed suffix line.
bool isCompressed(const std::string& content);

// Asks the model for a 2-3 sentence summary of the dropped messages (one user message,
// the client's one-shot call, 20 s). Empty for an empty list and on any failure.
std::string summarizeDropped(const core::Ctx& ctx, llm::Client& client, const std::vector<Message>& dropped);
// The text of that request.
std::string summaryRequestText(const std::vector<Message>& dropped);

// The run loop's budget step: TruncateToTokenBudget, and when it dropped messages, their
// summary inserted (InsertSummary) when the model gave one. Returns the dropped messages.
std::vector<Message> ApplyTokenBudget(const core::Ctx& ctx, llm::Client& client, Session& session);

// An answer that looks cut off: more fenced JSON openings than closings, a dangling
// key-value pair at its end, or more "<tool_call>" than "</tool_call>".
bool looksLikeTruncated(const std::string& answer);

}  // namespace tavrune::agent

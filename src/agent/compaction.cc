/*
 * Shrinks a conversation that has outgrown its token budget, and spots model answers that stop
 * mid-way. compressToolResult cuts a tool-result message down to its header line, a few leading
 * body lines and a compressedSuffix line, and isCompressed recognises that suffix line.
 * ApplyTokenBudget has the session drop its oldest messages, then asks the model for one summary
 * of them through summarizeDropped and summaryRequestText. It inserts that summary only when one
 * came back. looksLikeTruncated stands apart from these and judges a single answer with regexes
 * and tag counts.
 */
#include "agent/compaction.h"

#include <re2/re2.h>

#include "core/strings.h"
#include "llm/client.h"

namespace tavrune::agent {

namespace {

// Counts non-overlapping hits: each search resumes past the previous hit, so "aa" occurs once in
// "aaa".
std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Each FindAndConsume moves input past its match, so the loop counts separate matches from left to
// right.
int CountMatches(std::string_view text, const re2::RE2& re) {
  int count = 0;
  re2::StringPiece input(text.data(), text.size());
  while (re2::RE2::FindAndConsume(&input, re)) ++count;
  return count;
}

}  // namespace

std::string compressedSuffix(const std::string& kind, int matches, int lines, std::size_t chars) {
  if (matches > 0) {
    return core::Sprintf("[compressed: %s, %d matches, %d lines, %zu chars]", kind.c_str(), matches, lines, chars);
  }
  return core::Sprintf("[compressed: %s, %d lines, %zu chars]", kind.c_str(), lines, chars);
}

std::string firstNLines(const std::string& text, int n) {
  std::size_t end = 0;
  // Each pass moves end past the next newline, or to the text's end when none is left. Trailing
  // newlines are then trimmed. For "a\nb\n\n\nc" with n = 3, end stops after the third newline,
  // giving "a\nb\n\n" and then "a\nb". With n = 0 the result is empty.
  for (int i = 0; i < n && end < text.size(); ++i) {
    std::size_t nl = text.find('\n', end);
    end = nl == std::string::npos ? text.size() : nl + 1;
  }
  return core::TrimRight(std::string_view(text).substr(0, end), "\n");
}

bool isCompressed(const std::string& content) {
  std::size_t nl = content.rfind('\n');
  // Only the last line counts: the text after the final newline, or the whole content when there
  // is none.
  std::string_view last = nl == std::string::npos ? std::string_view(content) : std::string_view(content).substr(nl + 1);
  return core::StartsWith(last, "[compressed: ") && core::EndsWith(last, "]");
}

std::string compressToolResult(const std::string& content) {
  std::size_t nl = content.find('\n');
  const std::string header = nl == std::string::npos ? content : content.substr(0, nl);
  const std::string body = nl == std::string::npos ? std::string() : content.substr(nl + 1);
  // One more than the body's newlines. An empty body counts as 1 line and a trailing newline adds
  // a line, so "     1\tfirst\n     2\tsecond\n" counts 3.
  const int lines = static_cast<int>(CountOf(body, "\n")) + 1;
  const std::size_t chars = body.size();
  // The header is tested by substring in a fixed order: Grep, then Bash, Read and the markdown
  // tool, so a header naming both Grep and Bash compresses as grep. Grep keeps no body lines, only
  // a count of lines that begin with "> " after the body's first line.
  if (core::Contains(header, "Grep")) {
    return header + "\n" + compressedSuffix("grep", static_cast<int>(CountOf(body, "\n> ")), lines, chars);
  }
  if (core::Contains(header, "Bash")) {
    return header + "\n" + firstNLines(body, 2) + "\n" + compressedSuffix("bash", 0, lines, chars);
  }
  if (core::Contains(header, "Read")) {
    return header + "\n" + firstNLines(body, 1) + "\n" + compressedSuffix("read", 0, lines, chars);
  }
  if (core::Contains(header, "__box_get_as_markdown")) {
    return header + "\n" + firstNLines(body, 30) + "\n" + compressedSuffix("tool", 0, lines, chars);
  }
  return header + "\n" + firstNLines(body, 2) + "\n" + compressedSuffix("tool", 0, lines, chars);
}

std::string summaryRequestText(const std::vector<Message>& dropped) {
  std::string prompt = kSummaryPrompt;
  for (const auto& m : dropped) {
    std::string content = m.content;
    // The cut counts bytes, not characters: 700 bytes become the first 600 plus "...".
    if (content.size() > kSummaryExcerptBytes) content = content.substr(0, kSummaryExcerptBytes) + "...";
    prompt += m.role + ": " + content + "\n\n";
  }
  return prompt;
}

std::string summarizeDropped(const core::Ctx& ctx, llm::Client& client, const std::vector<Message>& dropped) {
  if (dropped.empty()) return "";
  core::Json messages = core::Json::array({{{"role", "user"}, {"content", summaryRequestText(dropped)}}});
  // The timeout covers only this one request, and cancel releases it as soon as Chat returns.
  core::CancelCtx timed = core::WithTimeout(ctx, kSummaryTimeout);
  auto reply = client.Chat(timed.ctx, messages);
  timed.cancel();
  // A failed request gives an empty string, which ApplyTokenBudget takes to mean that there is no
  // summary.
  if (!reply.ok()) return "";
  return std::string(core::TrimSpace(*reply));
}

std::vector<Message> ApplyTokenBudget(const core::Ctx& ctx, llm::Client& client, Session& session) {
  std::vector<Message> dropped = session.TruncateToTokenBudget();
  // When nothing was dropped, the model is not asked.
  if (dropped.empty()) return dropped;
  std::string summary = summarizeDropped(ctx, client, dropped);
  // The dropped messages are returned even when the model gave no summary and nothing was
  // inserted.
  if (!summary.empty()) session.InsertSummary(summary);
  return dropped;
}

bool looksLikeTruncated(const std::string& answer) {
  // Without a fence both counts are zero: the fence patterns are not compiled.
  if (answer.find("```") != std::string::npos) {
    // Function-local statics are compiled once, on the first answer that contains a fence.
    static const re2::RE2 kOpen(R"(```(?:json)?\s*\n?\s*\{)");
    static const re2::RE2 kClose(R"(\}\s*```)");
    if (CountMatches(answer, kClose) < CountMatches(answer, kOpen)) return true;
  }
  // After trailing blanks are trimmed, this matches an answer ending in a colon that follows a
  // quote, colon or word character, optionally followed by an opening quote, bracket or brace.
  // "ratio 3:" and "{\"path\": " match; "시간: 10시" does not, because text follows its colon.
  static const re2::RE2 kDangling(R"([":\w]\s*:\s*["'\[{]?\s*$)");
  if (re2::RE2::PartialMatch(core::TrimRight(answer, " \t\n"), kDangling)) return true;
  // Reports a cut-off answer when there are more opening tool_call tags than closing ones;
  // "<tool_call>{}</tool_call>" counts one of each.
  return CountOf(answer, "</tool_call>") < CountOf(answer, "<tool_call>");
}

}  // namespace tavrune::agent

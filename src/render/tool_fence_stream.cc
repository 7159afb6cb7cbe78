#include "render/tool_fence_stream.h"

#include <algorithm>

#include "core/strings.h"
#include "render/output_filters.h"

namespace tavrune::render {

namespace {

constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kClosingFence = "\n```";
constexpr std::string_view kToolKeyLead = "{\"tool\"";
// A JSON fence may be arriving in the last bytes of the buffer.
constexpr std::size_t kHoldBack = 6;

std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  std::size_t i = 0;
  while (i < s.size() && set.find(s[i]) != std::string_view::npos) ++i;
  return s.substr(i);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the unfinished last line may still become a label line or a JSON fence.
bool MayBecomeLabelOrFence(std::string_view seg) {
  std::string lower = core::ToLower(TrimLeftSet(seg, " \t\r"));
  if (lower.empty()) return true;
  for (std::string_view word : {"action", "thought", "thinking", "tool_call", "```json"}) {
    if (word.size() >= lower.size() && word.substr(0, lower.size()) == lower) return true;
    if (core::StartsWith(lower, word) && core::TrimSpace(lower.substr(word.size())).empty()) return true;
  }
  return false;
}

// Where the text that chunkPrefix would drop before a fence may begin at the end of the
// buffer: trailing blank lines, a label line, and an unfinished last line that may still
// turn into one of them. Returns buf.size() when nothing at the end is in doubt.
std::size_t DoubtfulTail(std::string_view buf) {
  std::size_t nl = buf.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  if (!MayBecomeLabelOrFence(buf.substr(start))) return buf.size();
  while (start > 0 && IsBlank(buf[start - 1])) --start;
  // One complete label line before the blanks goes as well.
  std::size_t line_start = buf.rfind('\n', start == 0 ? 0 : start - 1);
  line_start = line_start == std::string_view::npos || start == 0 ? 0 : line_start + 1;
  if (start > line_start) {
    std::string word = core::ToLower(core::TrimSpace(buf.substr(line_start, start - line_start)));
    if (word == "action" || word == "thought" || word == "thinking" || word == "tool_call") {
      start = line_start;
      while (start > 0 && IsBlank(buf[start - 1])) --start;
    }
  }
  return start;
}

}  // namespace

std::string chunkPrefix(std::string_view text) { return stripToolCallLabel(text); }

std::string ToolFenceStream::Feed(std::string_view piece) {
  buf_.append(piece);
  std::string shown;
  while (true) {
    if (after_block_) {
      // The newlines behind a dropped block go with it, even when they arrive later.
      std::size_t nl = buf_.find_first_not_of('\n');
      buf_.erase(0, nl == std::string::npos ? buf_.size() : nl);
      if (buf_.empty()) return shown;
      after_block_ = false;
    }
    std::size_t pos = buf_.find(kJsonFence);
    if (pos == std::string::npos) {
      // The last bytes may be the start of a JSON fence, and a label line in front of a
      // fence must not have been shown already: both wait for more text.
      std::size_t cut = buf_.size() > kHoldBack ? buf_.size() - kHoldBack : 0;
      cut = std::min(cut, DoubtfulTail(buf_));
      while (cut > 0 && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80) --cut;
      shown.append(buf_, 0, cut);
      buf_.erase(0, cut);
      return shown;
    }
    std::string_view before = std::string_view(buf_).substr(0, pos);
    std::string_view after = std::string_view(buf_).substr(pos + kJsonFence.size());
    std::string_view lead = TrimLeftSet(after, " \t\n");
    const bool tool_call = lead.size() > 7 && core::StartsWith(lead, kToolKeyLead);
    std::size_t close = tool_call ? after.find(kClosingFence) : std::string_view::npos;
    if (lead.size() <= 7 || (tool_call && close == std::string_view::npos)) {
      // Not judged yet, or a tool call still open. What chunkPrefix would drop in front of
      // a tool call (blank lines, a label line) stays held back with the fence, so that it
      // is still shown intact if the block turns out to be an ordinary one.
      std::string kept = chunkPrefix(before);
      shown += kept;
      buf_.erase(0, kept.size());
      return shown;
    }
    if (tool_call) {
      shown += chunkPrefix(before);
      std::string rest(after.substr(close + kClosingFence.size()));
      buf_ = std::move(rest);
      after_block_ = true;
      continue;
    }
    // An ordinary JSON code block: shown as it is written.
    shown.append(before).append(kJsonFence);
    buf_.erase(0, pos + kJsonFence.size());
  }
}

std::string ToolFenceStream::Flush() {
  std::string rest = StripToolCallFences(buf_);
  buf_.clear();
  after_block_ = false;
  return rest;
}

}  // namespace tavrune::render

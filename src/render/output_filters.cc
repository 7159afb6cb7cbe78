/*
 * Removes tool-call JSON blocks and long code listings from model text. Each loop works on a
 * string_view of the remaining text: it finds the next fence, copies the text before it to the
 * output, decides what becomes of the block, and moves the view past it. StripToolCallFences also
 * drops a label line in front of a removed block through stripToolCallLabel, which can be called
 * on its own as well.
 */
#include "render/output_filters.h"

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace tavrune::render {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kClosingFence = "\n```";
constexpr std::string_view kToolKeyLead = "{\"tool\"";

// The result views into s, so it is only valid while s's characters are.
std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  std::size_t i = 0;
  while (i < s.size() && set.find(s[i]) != std::string_view::npos) ++i;
  return s.substr(i);
}

bool IsLabel(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kLabels = {"action", "thought", "thinking", "tool_call"};
  // The whole trimmed line is compared, so "Thought:" and "actions" are not labels.
  std::string lower = core::ToLower(core::TrimSpace(line));
  return std::find(kLabels.begin(), kLabels.end(), lower) != kLabels.end();
}

}  // namespace

std::string stripToolCallLabel(std::string_view text) {
  std::string trimmed = core::TrimRight(text, " \t\n");
  std::size_t nl = trimmed.rfind('\n');
  std::string_view last = nl == std::string::npos ? std::string_view(trimmed) : std::string_view(trimmed).substr(nl + 1);
  if (!IsLabel(last)) return trimmed;
  // A label that is the whole text leaves nothing.
  if (nl == std::string::npos) return "";
  return core::TrimRight(std::string_view(trimmed).substr(0, nl), " \t\n");
}

std::string StripToolCallFences(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    std::size_t pos = rest.find(kJsonFence);
    if (pos == std::string_view::npos) {
      out.append(rest);
      break;
    }
    std::string_view after = rest.substr(pos + kJsonFence.size());
    // Behind the fence: blanks, one newline, then any white space, then the object.
    std::string_view lead = TrimLeftSet(after, " \t");
    if (!lead.empty() && lead.front() == '\n') lead.remove_prefix(1);
    lead = TrimLeftSet(lead, " \t\n\r");
    // The key lead is matched exactly, so "{ \"tool\"" with a space is treated as an ordinary
    // block.
    if (lead.size() > 6 && core::StartsWith(lead, kToolKeyLead)) {
      // The prose before the block is right-trimmed and loses a trailing label line, and nothing
      // is inserted before the text after the block: "읽겠습니다.\n" + block + "\n\n다음 단계" gives
      // "읽겠습니다.다음 단계".
      out += stripToolCallLabel(core::TrimRight(rest.substr(0, pos), " \t\n"));
      std::size_t close = after.find(kClosingFence);
      // A tool call that is never closed drops everything from its fence to the end.
      if (close == std::string_view::npos) break;
      // Only the newlines right after the closing fence are skipped.
      rest = TrimLeftSet(after.substr(close + kClosingFence.size()), "\n");
      continue;
    }
    // An ordinary JSON fence is copied with its marker and the search continues behind it, so its
    // body stays and any later tool-call fence is still found.
    out.append(rest.substr(0, pos + kJsonFence.size()));
    rest = after;
  }
  return std::string(core::TrimSpace(out));
}

std::string StripLargeCodeBlocks(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    std::size_t pos = rest.find(kFence);
    // A missing fence, a fence with no newline after it, or a missing closing fence ends the loop,
    // and the rest is copied unchanged at 335.
    if (pos == std::string_view::npos) break;
    std::size_t nl = rest.find('\n', pos + kFence.size());
    if (nl == std::string_view::npos) break;
    std::string lang(core::TrimSpace(rest.substr(pos + kFence.size(), nl - pos - kFence.size())));
    std::size_t close = rest.find(kClosingFence, nl);
    if (close == std::string_view::npos) break;

    out.append(rest.substr(0, pos));
    // An empty block ("```go\n```") has its closing fence on the opening line's newline.
    std::string_view body = close > nl ? rest.substr(nl + 1, close - nl - 1) : std::string_view();
    // Newlines plus one: a 20-line body holds 19 newlines and counts 20, which reaches the limit.
    // An empty body counts 1.
    const long lines = static_cast<long>(std::count(body.begin(), body.end(), '\n')) + 1;
    std::size_t next = close + kClosingFence.size();
    // A newline directly after the closing fence belongs to the block: a short block keeps it, and
    // a long one has it replaced by the note's own newline.
    const bool newline_after = next < rest.size() && rest[next] == '\n';
    if (newline_after) ++next;
    if (lines < 20) {
      out.append(kFence).append(lang).append("\n");
      if (close > nl) out.append(body).append("\n");
      out.append(kFence);
      if (newline_after) out.append("\n");
    } else {
      out += "\n";
      out += core::Sprintf("\033[38;2;156;163;175m[%s, %ld줄 — Write로 저장됩니다]\033[0m",
                           lang.empty() ? "코드" : lang.c_str(), lines);
      out += "\n";
    }
    rest = rest.substr(next);
  }
  out.append(rest);
  return out;
}

}  // namespace tavrune::render

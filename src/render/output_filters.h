// Filters that keep the model's tool-call JSON and long code listings out of the text a
// person reads. The model writes its tool calls as fenced JSON blocks inside its answer;
// the console shows only the prose around them.
//
// A fence is three backticks; the JSON fence is a fence followed at once by "json"; the
// closing fence is a newline followed by a fence.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::render {

// Removes every fenced JSON block whose object starts with the key "tool" (and a label
// line such as "Action" right before it). The text before and after a removed block is
// joined directly; a block that is never closed removes everything from it to the end.
// Ordinary JSON blocks stay. The result is trimmed.
std::string StripToolCallFences(std::string_view text);

// Keeps code blocks of fewer than 20 lines as they are and replaces each longer one by a
// one-line dimmed note "[<language>, <n>줄 — Write로 저장됩니다]" ("코드" when the block
// names no language).
std::string StripLargeCodeBlocks(std::string_view text);

// Trailing white space removed; when the last line is only one of the labels "action",
// "thought", "thinking" or "tool_call" (any case), that line goes too.
std::string stripToolCallLabel(std::string_view text);

}  // namespace tavrune::render

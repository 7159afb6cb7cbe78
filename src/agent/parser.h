// Tool-call extraction: turns the model's plain-text answer into the ordered list of
// calls to dispatch. Several written forms are accepted, tried in a fixed order (the
// first form that yields a call wins): <tool_call> tags, the loose "call: Name {...}"
// form, fenced JSON blocks, bare JSON objects, and a last-resort "create file X" plus
// a fenced block. Argument-name variants are renamed, large text arguments are filled
// from <content> blocks, and duplicate calls are dropped.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace tavrune::agent {

struct ToolCall {
  std::string Tool;
  core::Json Args = core::Json::object();
};

// A fenced code block of an answer (see the code-block fallback).
struct CodeBlock {
  std::string Language;
  std::string Content;
  int Lines = 0;
};

std::vector<ToolCall> parseToolCalls(const std::string& text);

// The bodies of <content>, <block>, <content_N>, <block_name> ... blocks (at most 10,
// blank ones skipped).
std::vector<std::string> extractContentBlocks(const std::string& text);
// Hands the blocks out in order to the calls that lack their large text argument
// (Edit new_string; Write, InsertAfter, InsertBefore content).
std::vector<ToolCall> mergeContentBlocks(std::vector<ToolCall> calls, const std::vector<std::string>& blocks);

// Drops exact repeats and near-repeats (same tool as the last kept call, argument
// similarity above 0.9). The first occurrence wins; order is kept.
std::vector<ToolCall> dedupCalls(const std::vector<ToolCall>& calls);
// "key=value;" per argument, keys in byte order, values as canonical text.
std::string normalizeKey(const core::Json& args);
// Shared argument entries over all distinct entries; 1 when both are empty.
double argSimilarity(const core::Json& a, const core::Json& b);

// Renames the known argument-name variants of the tool (e.g. "file_path" -> "path").
// When both a variant and the canonical key are present, the canonical key's value wins.
core::Json applyArgAliases(const std::string& tool, const core::Json& args);

// The loose "key: value, ..." argument reader of the "call: Name {...}" form.
core::Json parseLooseArgs(const std::string& s);
std::vector<std::string> splitLooseArgs(const std::string& s);

// True when the text seems to hold a fenced tool call (a "tool" key soon after a
// ```json fence or a ``` fence opening on {"tool") that none of the forms could read.
bool looksLikeFailedToolCall(const std::string& text);

}  // namespace tavrune::agent

/*
 * Checks the three output filters on fixed inputs: tool-call fences with labels, spacing and
 * unclosed blocks; the label stripper on its own; and code blocks on both sides of the 20-line
 * limit.
 */
#include "render/output_filters.h"

#include <gtest/gtest.h>

#include <string>

#include "core/strings.h"

namespace tavrune::render {
namespace {

// A complete tool-call block with no newline before or after it, placed inside the cases below.
const std::string kToolBlock = "```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"a.txt\"}}\n```";

TEST(StripToolCallFences, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In "two blocks", the newline after each removed block is skipped and the one before each block
  // is trimmed, so "a", "b" and "c" meet with nothing between them. In "ordinary then tool", the
  // ordinary block stays while its trailing newline is trimmed away.
  const Case cases[] = {
      {"only a block", kToolBlock, ""},
      {"only a block with white space", "\n  " + kToolBlock + "\n\n", ""},
      {"prose before and after is joined", "읽겠습니다.\n" + kToolBlock + "\n\n다음 단계", "읽겠습니다.다음 단계"},
      {"never closed drops the rest", "시작\n```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"ls\"}}\n끝", "시작"},
      {"label line goes with the block", "파일을 봅니다.\nThought\n" + kToolBlock, "파일을 봅니다."},
      {"label in any case and padded", "x\n  ACTION  \n\n" + kToolBlock, "x"},
      {"label with a colon stays", "x\nThought:\n" + kToolBlock, "x\nThought:"},
      {"other prose line stays", "x\nI will read it\n" + kToolBlock, "x\nI will read it"},
      {"label alone becomes empty", "tool_call\n" + kToolBlock, ""},
      {"ordinary json block stays", "설정:\n```json\n{\"name\": \"x\"}\n```\n끝", "설정:\n```json\n{\"name\": \"x\"}\n```\n끝"},
      {"blank after fence then object", "```json   \n\n\r\n{\"tool\": \"Glob\"}\n```", ""},
      {"space inside brace is not a tool call", "```json\n{ \"tool\": \"Glob\"}\n```", "```json\n{ \"tool\": \"Glob\"}\n```"},
      {"two blocks", "a\n" + kToolBlock + "\nb\n" + kToolBlock + "\nc", "ab" "c"},
      {"ordinary then tool", "```json\n{\"k\":1}\n```\n" + kToolBlock + "\nz", "```json\n{\"k\":1}\n```z"},
      {"plain text is trimmed only", "  hello \n", "hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripToolCallFences(c.in), c.want) << c.name;
  }
}

TEST(StripToolCallLabel, Cases) {
  EXPECT_EQ(stripToolCallLabel("text\nthinking\n\t "), "text");
  EXPECT_EQ(stripToolCallLabel("text \n\n"), "text");
  EXPECT_EQ(stripToolCallLabel("Thinking"), "");
  EXPECT_EQ(stripToolCallLabel("a\n\nAction"), "a");
  // Only whole-line labels go: "actions" stays.
  EXPECT_EQ(stripToolCallLabel("a\nactions"), "a\nactions");
}

// The body has no trailing newline, so its newline count is n-1.
std::string Lines(int n) {
  std::string body;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) body += "\n";
    body += "line " + std::to_string(i);
  }
  return body;
}

TEST(StripLargeCodeBlocks, ShortBlocksStayLongOnesBecomeANote) {
  // 19 lines is just under the limit and comes back byte for byte.
  const std::string short_block = "앞\n```python\n" + Lines(19) + "\n```\n뒤";
  EXPECT_EQ(StripLargeCodeBlocks(short_block), short_block);

  // The language "python " appears trimmed in the note, and the newline after the closing fence is
  // replaced by the note's own.
  const std::string long_block = "앞\n```python \n" + Lines(20) + "\n```\n뒤";
  EXPECT_EQ(StripLargeCodeBlocks(long_block),
            "앞\n\n\033[38;2;156;163;175m[python, 20줄 — Write로 저장됩니다]\033[0m\n뒤");

  const std::string unnamed = "```\n" + Lines(25) + "\n```";
  // An unnamed block is reported as 코드, and the note keeps its newlines even with no text around
  // it.
  EXPECT_EQ(StripLargeCodeBlocks(unnamed), "\n\033[38;2;156;163;175m[코드, 25줄 — Write로 저장됩니다]\033[0m\n");
}

TEST(StripLargeCodeBlocks, UnfinishedAndEmptyBlocks) {
  // Without a newline after the fence, without a closing fence, or for an empty block, the text
  // comes back unchanged.
  EXPECT_EQ(StripLargeCodeBlocks("a ```go"), "a ```go");                          // no newline after the fence
  EXPECT_EQ(StripLargeCodeBlocks("a\n```go\n" + Lines(30)), "a\n```go\n" + Lines(30));  // never closed
  EXPECT_EQ(StripLargeCodeBlocks("```go\n```\nx"), "```go\n```\nx");
  // The language is trimmed in a kept block; two blocks are handled in turn.
  EXPECT_EQ(StripLargeCodeBlocks("```sh  \nls\n```\n```\n" + Lines(21) + "\n```"),
            "```sh\nls\n```\n\n\033[38;2;156;163;175m[코드, 21줄 — Write로 저장됩니다]\033[0m\n");
}

}  // namespace
}  // namespace tavrune::render

#include "render/tool_fence_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/output_filters.h"

namespace tavrune::render {
namespace {

// Feeds the text in pieces of `size` bytes and returns everything shown, flush included.
std::string Streamed(const std::string& text, std::size_t size) {
  ToolFenceStream s;
  std::string shown;
  for (std::size_t i = 0; i < text.size(); i += size) shown += s.Feed(text.substr(i, size));
  return shown + s.Flush();
}

TEST(ToolFenceStream, HidesToolCallsAtEveryPieceSize) {
  const std::string block = "```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"README.md\"}}\n```";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"README를 읽겠습니다.\n" + block, "README를 읽겠습니다."},
      {"README를 읽겠습니다.\nAction\n" + block, "README를 읽겠습니다."},
      {"앞\n" + block + "\n\n뒤 문장", "앞뒤 문장"},
      {block, ""},
      {"설정은 다음과 같습니다:\n```json\n{\"name\": \"tavrune\"}\n```\n끝", "설정은 다음과 같습니다:\n```json\n{\"name\": \"tavrune\"}\n```\n끝"},
      {"한글 텍스트만 있는 답변입니다.", "한글 텍스트만 있는 답변입니다."},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {1u, 2u, 3u, 5u, 7u, 11u, 64u, 4096u}) {
      EXPECT_EQ(Streamed(c.in, size), c.want) << "piece size " << size << " for " << c.in;
    }
  }
}

TEST(ToolFenceStream, ShowsTextEarlyButHoldsBackAPossibleFence) {
  ToolFenceStream s;
  EXPECT_EQ(s.Feed("안녕하세요"), "안녕하");  // the last 6 bytes (two Hangul syllables) wait
  EXPECT_EQ(s.Pending(), "세요");
  EXPECT_EQ(s.Feed(" 반갑습니다\n``"), "세요 반갑습니");
  EXPECT_EQ(s.Feed("`json\n"), "다");  // a JSON fence that cannot be judged yet; the newline waits
  EXPECT_EQ(s.Pending(), "\n```json\n");
  EXPECT_EQ(s.Feed("{\"tool\": \"Glob\", \"args\": {}}"), "");  // a tool call still open
  EXPECT_EQ(s.Feed("\n```\n다음"), "");  // dropped; "다음" is within the held-back tail
  EXPECT_EQ(s.Flush(), "다음");
  EXPECT_EQ(s.Pending(), "");
}

TEST(ToolFenceStream, BrokenUTF8NeverSplitsACharacter) {
  ToolFenceStream s;
  std::string shown = s.Feed("ab한");       // 5 bytes: all held back
  EXPECT_EQ(shown, "");
  shown = s.Feed("글");                      // 8 bytes: cut before the 6-byte tail
  EXPECT_EQ(shown, "ab");
}

}  // namespace
}  // namespace tavrune::render

/*
 * Checks LineSplitter, StreamParser and the two chunk readers. SplitAll runs a splitter over a
 * list of pieces, Recorder captures every StreamParser callback, and Chunk builds a typical data
 * line. A randomized check edits realistic chunks and demands that whenever the quick reader
 * accepts a text, the library accepts it too and fills identical fields.
 */
#include "llm/sse_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrune::llm {
namespace {

using ::testing::ElementsAre;

// Feeds the pieces in order, then Finish; on an error it stores the error in `status` (when given)
// and returns the lines so far without calling Finish.
std::vector<std::string> SplitAll(const std::vector<std::string>& feeds, std::size_t max_line = kMaxStreamLine,
                                  core::Status* status = nullptr) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view line) -> core::Result<bool> {
    lines.emplace_back(line);
    return true;
  };
  for (const auto& f : feeds) {
    auto r = splitter.Feed(f, on_line);
    if (!r.ok()) {
      if (status) *status = r.error();
      return lines;
    }
  }
  auto r = splitter.Finish(on_line);
  if (!r.ok() && status) *status = r.error();
  return lines;
}

TEST(LineSplitterTest, LinesAcrossPieces) {
  // "b" and "c" join across pieces, the CR and LF after "d" arrive in different pieces, the lone
  // CR in "e\rf" stays, and "last" comes out of Finish.
  EXPECT_THAT(SplitAll({"a\r\nb", "c\n\nd\r", "\n", "e\rf\n", "last"}),
              ElementsAre("a", "bc", "", "d", "e\rf", "last"));
  EXPECT_THAT(SplitAll({"x\r"}), ElementsAre("x"));
  // Empty input produces no line at all, not one empty line.
  EXPECT_THAT(SplitAll({""}), ElementsAre());
}

TEST(LineSplitterTest, LineLimit) {
  core::Status st;
  // A line of exactly the limit passes; one byte more fails, also when it arrives in pieces.
  auto lines = SplitAll({std::string(16, 'a'), "\n"}, 16, &st);
  EXPECT_TRUE(st.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 16u);

  st = core::Ok();
  // 10 + 7 bytes exceed 16 before any LF arrives, so the error comes after "ok" and "never" is not
  // reached.
  lines = SplitAll({"ok\n", std::string(10, 'a'), std::string(7, 'b'), "\nnever\n"}, 16, &st);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(lines, ElementsAre("ok"));

  st = core::Ok();
  // The same limit for a line that arrives whole in one piece.
  lines = SplitAll({std::string(17, 'a') + "\n"}, 16, &st);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(lines.empty());
}

TEST(LineSplitterTest, StopsWhenAsked) {
  LineSplitter splitter;
  std::vector<std::string> seen;
  auto r = splitter.Feed("one\ntwo\nthree\n", [&](std::string_view line) -> core::Result<bool> {
    seen.emplace_back(line);
    // False on "two" stops the feed, so "three" is never seen and the result is false rather than
    // an error.
    return line != "two";
  });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_THAT(seen, ElementsAre("one", "two"));
}

struct Recorder {
  std::vector<std::string> deltas;
  std::vector<std::pair<std::int64_t, double>> usage_deltas;
  std::vector<WarmingMeta> warmings;
  std::string last_model;
  Usage last_usage;
  // The callbacks capture `this`, so a Recorder must stay where it was built; a copy would still
  // report into the original.
  StreamCallbacks callbacks{
      [this](const std::string& t) { deltas.push_back(t); },
      [this](std::int64_t n, double s) { usage_deltas.emplace_back(n, s); },
      [this](const WarmingMeta& m) { warmings.push_back(m); },
  };

  // Feeds the lines; returns the index of the line that ended the stream, or -1.
  int Run(const std::vector<std::string>& lines) {
    StreamParser parser(callbacks, last_model, last_usage);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!parser.Line(lines[i])) return static_cast<int>(i);
    }
    return -1;
  }
};

// Builds one data line whose first choice's delta carries `text`; the model defaults to "m1".
std::string Chunk(const std::string& text, const std::string& model = "m1") {
  return "data: " + core::Dump(core::Json{{"model", model}, {"choices", {{{"delta", {{"content", text}}}}}}});
}

TEST(StreamParserTest, ChunksAndDone) {
  Recorder r;
  // Index 8, "data:[DONE]", lacks the space and is ignored, so the stream ends at index 9; the
  // empty content, "not json", the array and the empty "choices" yield no piece.
  int end = r.Run({": comment", "id: 7", Chunk("Hel"), Chunk("", "m2"), Chunk("lo", "m2"), "data: not json",
                   "data: [1,2]", "data: {\"choices\": []}", "data:[DONE]", "data:  [DONE]  ", Chunk("after")});
  EXPECT_EQ(end, 9);
  EXPECT_THAT(r.deltas, ElementsAre("Hel", "lo"));
  EXPECT_EQ(r.last_model, "m1");  // the first model named stays
}

// Chunks are read without building a document; what they yield must be what the parsed
// document says, repeated keys (the last counts) and odd shapes included.
TEST(StreamParserTest, ChunkShapes) {
  // An empty expected model means the chunk has no top-level string "model", as when it is nested,
  // numeric after a string, or the top level is not an object.
  struct Case {
    std::string payload;
    std::vector<std::string> deltas;
    std::string model;
  } cases[] = {
      {R"({"model":"a","choices":[{"delta":{"content":"x"}}]})", {"x"}, "a"},
      {R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", {"y"}, ""},
      {R"({"choices":[{"delta":{"content":"x"},"delta":{}}]})", {}, ""},
      {R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})", {}, ""},
      {R"({"choices":[],"choices":[{"delta":{"content":"z"}}]})", {"z"}, ""},
      {R"({"choices":[{"delta":{}},{"delta":{"content":"x"}}]})", {}, ""},
      {R"({"choices":["x",{"delta":{"content":"y"}}]})", {}, ""},
      {R"({"choices":[{"delta":{"content":5}}]})", {}, ""},
      {R"({"choices":[{"delta":"x"}]})", {}, ""},
      {R"({"choices":{"0":{"delta":{"content":"x"}}}})", {}, ""},
      {R"({"choices":[{"content":"x","delta":{"text":"y"}}]})", {}, ""},
      {R"({"x":{"model":"deep"},"choices":[{"delta":{"content":"a","model":"no"},"index":[1,{"a":2}]}]})", {"a"}, ""},
      {R"({"model":"a","model":1,"choices":[{"delta":{"content":"z"}}]})", {"z"}, ""},
      {R"({"model":"m","choices":[{"delta":{"content":"a\"b\u00e9\n"}}]})", {"a\"b\xc3\xa9\n"}, "m"},
      {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", {}, ""},
      {R"([{"choices":[{"delta":{"content":"x"}}]}])", {}, ""},
      {R"({"\u006dodel":"esc","choices":[{"d\u0065lta":{"content":"e"}}]})", {"e"}, "esc"},
  };
  for (const auto& c : cases) {
    // A fresh Recorder per case, so the model starts empty each time.
    Recorder r;
    r.Run({"data: " + c.payload});
    EXPECT_EQ(r.deltas, c.deltas) << c.payload;
    EXPECT_EQ(r.last_model, c.model) << c.payload;
  }

  // A usage block named through an escape still counts.
  Recorder r;
  // The escaped key still decodes to "usage", so the chunk takes the full parse and folds its
  // usage under model "u" while still yielding its piece.
  r.Run({R"(data: {"model":"u","\u0075sage":{"prompt_tokens":3},"choices":[{"delta":{"content":"p"}}]})"});
  EXPECT_EQ(r.last_usage, (Usage{"u", 3, 0, 0, 0}));
  EXPECT_THAT(r.deltas, ElementsAre("p"));
}

// The quick reader takes the common chunk itself and leaves the rest to the library; where
// it says yes, the library must agree and read the same. Realistic chunks, edge cases of the
// grammar, and thousands of random edits of them.
TEST(StreamParserTest, QuickChunkReaderAgreesWithTheLibrary) {
  // Realistic chunks plus whitespace, empty containers, escapes and a usage chunk; the quick
  // reader must accept each and match the library field for field.
  const std::vector<std::string> common = {
      R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m-1",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"안녕하세요 "},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":"line\n\t\"q\" \\ \/ \u00e9\ud83d\ude00"}}],"model":"m"})",
      R"({"model":"a","choices":[{"delta":{"content":"x"},"logprobs":{"p":[-0.25,1.5,0,true,false,null]}}]})",
      R"( { "choices" : [ { "delta" : { } } ] , "x" : [ ] , "y" : { } } )",
      R"({"model":"u","usage":{"prompt_tokens":3},"choices":[]})",
      R"({"\u006dodel":"esc","choices":[{"d\u0065lta":{"content":"e"}}]})",
  };
  for (const auto& text : common) {
    ChunkFields quick, lib;
    EXPECT_TRUE(ReadChunkQuick(text, quick)) << text;
    ASSERT_TRUE(ReadChunkWithLibrary(text, lib)) << text;
    EXPECT_EQ(quick, lib) << text;
  }
  ChunkFields f;
  ASSERT_TRUE(ReadChunkQuick(common[1], f));
  // The escapes are decoded, including a surrogate pair, and the escaped slash becomes a plain
  // slash.
  EXPECT_EQ(f.content, "line\n\t\"q\" \\ / \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(f.model, "m");

  // Left to the library (or not JSON): the quick reader must say no.
  const std::vector<std::string> not_quick = {
      "\xEF\xBB\xBF{\"model\":\"bom\"}", R"({"a":1e5})", R"({"a":12345678901234567890})",
      R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\ud800\u0041"})", "{\"a\":\"\x01\"}",
      "{\"a\":\"\xC0\x80\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", R"({"a":01})",
      R"({"a":-})", R"({"a":1.})", R"({"a":tru})", R"({"a":[1,]})", R"({,})", R"({"a" 1})", R"({"a":1} x)",
      R"({"a":"\x"})", R"({"a":"\u12G4"})", R"([1])", R"("s")", "", "   ", std::string(300, '[') + std::string(300, ']'),
      "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}"};
  // Each of these must be refused by the quick reader, whether the library would take it or not.
  for (const auto& text : not_quick) {
    ChunkFields quick;
    EXPECT_FALSE(ReadChunkQuick(text, quick)) << text;
  }

  // A fixed seed makes the random edits the same on every run.
  std::mt19937 rng(20261215);
  // Edit bytes: JSON punctuation, digits, letters of the literals, and bytes that trip the quick
  // reader's UTF-8 and control-byte checks.
  const std::string alphabet = std::string("{}[]\":,\\u09e-.+ \ntnfa") + "\x01\xC3\xA9\xED\xA0\x80\xF0";
  int agreed = 0;
  for (const auto& seed : common) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      // One to three edits per round, each a replacement, an insertion or a deletion at a random
      // position.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: text.erase(at, 1); break;
        }
      }
      ChunkFields quick, lib;
      // A refusal is acceptable; only an acceptance must be confirmed by the library with equal
      // fields.
      if (!ReadChunkQuick(text, quick)) continue;
      ASSERT_TRUE(ReadChunkWithLibrary(text, lib)) << text;
      ASSERT_EQ(quick, lib) << text;
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 1000);  // the edits left many chunks valid, and those were read quickly
}

TEST(StreamParserTest, UsageBlocks) {
  Recorder r;
  r.last_model = "earlier";
  // The first chunk folds its usage under the existing model "earlier"; "usage": null leaves that
  // usage alone, and the last line adds one piece without changing the model.
  r.Run({"data: {\"choices\": [], \"usage\": {\"prompt_tokens\": 10, \"completion_tokens\": 5}}",
         "data: {\"usage\": null}", Chunk("x")});
  EXPECT_EQ(r.last_usage, (Usage{"earlier", 10, 5, 0, 0}));
  EXPECT_EQ(r.deltas.size(), 1u);
  EXPECT_EQ(r.last_model, "earlier");
}

TEST(StreamParserTest, EventFrames) {
  Recorder r;
  // "data: {}" under "warming" takes the event name as its state, "not json" is skipped, an
  // estimate of 0 is not reported, a comment keeps the frame open, the blank line closes it, and
  // "event:warming" without its space is ignored; index 19 is the "[DONE]" line.
  int end = r.Run({
      "event: warming",
      "data: {}",
      "data: not json",
      "data: {\"state\": \"booting\", \"role\": \"main\", \"instance\": \"i-1\"}",
      "",
      "event: ready",
      "data: {\"instance\": \"i-1\"}",
      "",
      "event: usage_delta",
      "data: {\"output_tokens_est\": 0, \"elapsed_s\": 1.0}",
      "data: {\"output_tokens_est\": 42, \"elapsed_s\": 2.5}",
      ": a comment keeps the event name",
      "data: {\"output_tokens_est\": 43, \"elapsed_s\": 3}",
      "",
      Chunk("text"),  // a data line after the empty line is a chunk again
      "event:warming",
      Chunk("still a chunk"),
      "event: something-else",
      Chunk("also a chunk"),
      "data: [DONE]",
  });
  EXPECT_EQ(end, 19);
  ASSERT_EQ(r.warmings.size(), 3u);
  EXPECT_EQ(r.warmings[0], (WarmingMeta{"warming", "", ""}));
  EXPECT_EQ(r.warmings[1], (WarmingMeta{"booting", "main", "i-1"}));
  EXPECT_EQ(r.warmings[2], (WarmingMeta{"ready", "", "i-1"}));
  ASSERT_EQ(r.usage_deltas.size(), 2u);
  EXPECT_EQ(r.usage_deltas[0], (std::pair<std::int64_t, double>{42, 2.5}));
  EXPECT_EQ(r.usage_deltas[1], (std::pair<std::int64_t, double>{43, 3.0}));
  EXPECT_THAT(r.deltas, ElementsAre("text", "still a chunk", "also a chunk"));
}

TEST(StreamParserTest, OptionalCallbacksMayBeAbsent) {
  std::string model;
  Usage usage;
  std::vector<std::string> deltas;
  // Only on_delta is set; warming and usage_delta payloads must still be consumed without calling
  // the missing callbacks.
  StreamCallbacks callbacks{[&](const std::string& t) { deltas.push_back(t); }, nullptr, nullptr};
  StreamParser parser(callbacks, model, usage);
  for (const char* line : {"event: warming", "data: {}", "", "event: usage_delta",
                           "data: {\"output_tokens_est\": 5}", "", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"}) {
    parser.Line(line);
  }
  EXPECT_THAT(deltas, ElementsAre("x"));
  EXPECT_EQ(parser.pieces(), 1);
}

TEST(WarmingMetaTest, JsonOmitsEmptyFields) {
  // Empty role and instance are left out; the expected text lists keys in alphabetical order.
  EXPECT_EQ(core::Dump(core::Json(WarmingMeta{"warming", "", ""})), R"({"state":"warming"})");
  EXPECT_EQ(core::Dump(core::Json(WarmingMeta{"ready", "backup", "i"})),
            R"({"instance":"i","role":"backup","state":"ready"})");
  WarmingMeta m;
  // A non-string state fails, and so does an array instead of an object.
  EXPECT_FALSE(ParseWarmingMeta(core::Json{{"state", 3}}, m));
  EXPECT_FALSE(ParseWarmingMeta(core::Json::array(), m));
}

}  // namespace
}  // namespace tavrune::llm

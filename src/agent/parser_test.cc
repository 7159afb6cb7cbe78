/*
 * Exercises the tool-call parser from the outside: table rows feed raw answer text to
 * parseToolCalls and compare it with the expected calls, and further tests call the helpers
 * directly (content blocks, deduplication, keys and similarity, aliases, the loose argument
 * reader, failed-call detection). Expected and actual calls are both rendered by Describe, so a
 * mismatch prints both lists whole. The rows pin the stage order: a stage that yields nothing lets
 * later stages run, and calls nested too deeply to read are refused.
 */
#include "agent/parser.h"

#include <gtest/gtest.h>

namespace tavrune::agent {
namespace {

using core::Json;

// One table row: the label printed on failure, the answer text, and the calls it must yield in
// order; an empty want means no call at all.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<ToolCall> want;
};

// One line per call, tool name then dumped arguments, so a single string comparison checks names,
// arguments and order, and an empty list gives "".
std::string Describe(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.Tool + " " + core::Dump(c.Args) + "\n";
  return out;
}

// The rows show, among others, that a tag holding bad JSON yields nothing and lets the fenced
// stage run, and that a fenced list with a non-object is dropped as a list while its object is
// still found by the bare-object scan if it has a "tool" key.
TEST(ParseToolCallsTest, AcceptedFormsAndNearMisses) {
  const std::string fence = "```";
  const ParseCase cases[] = {
      // Stage 1: tags, name/tool and arguments/args/parameters.
      {"hermes", "<tool_call>{\"name\":\"Read\",\"arguments\":{\"path\":\"a.go\"}}</tool_call>",
       {{"Read", {{"path", "a.go"}}}}},
      {"hermes tool key, args as string", "<tool_call>\n {\"tool\":\"Bash\",\"args\":\"{\\\"cmd\\\":\\\"ls\\\"}\"}\n</tool_call>",
       {{"Bash", {{"command", "ls"}}}}},
      {"hermes wins over fenced block",
       "<tool_call>{\"name\":\"Glob\",\"arguments\":{\"pattern\":\"*.go\"}}</tool_call>\n" + fence +
           "json\n{\"tool\":\"Read\",\"args\":{\"path\":\"x\"}}\n" + fence,
       {{"Glob", {{"pattern", "*.go"}}}}},
      {"hermes with bad json falls through to later stages",
       "<tool_call>{not json}</tool_call> " + fence + "json\n{\"tool\":\"Read\",\"args\":{\"path\":\"x\"}}\n" + fence,
       {{"Read", {{"path", "x"}}}}},
      // Stage 1b: loose call form.
      {"loose call, not json", "call: Bash {command: 'ls -la', timeout: 30}",
       {{"Bash", {{"command", "ls -la"}, {"timeout", 30}}}}},
      {"loose tool, valid json body", "Sure.\nTOOL : Grep {\"regex\": \"foo\", \"path\": \"src\"}",
       {{"Grep", {{"pattern", "foo"}, {"path", "src"}}}}},
      {"loose call glued to a word is not a call", "recall: Bash {command: 'ls'}", {}},
      // Stage 2: fenced blocks.
      {"fenced json with alias", fence + "json\n{\"tool\":\"Read\",\"args\":{\"file_path\":\"a.go\"}}\n" + fence,
       {{"Read", {{"path", "a.go"}}}}},
      {"fenced list of two in order",
       fence + "json\n[{\"tool\":\"Read\",\"args\":{\"path\":\"a\"}},{\"name\":\"Read\",\"parameters\":{\"path\":\"b\"}}]\n" +
           fence,
       {{"Read", {{"path", "a"}}}, {"Read", {{"path", "b"}}}}},
      {"fence without language", fence + "\n{\"tool\":\"GitStatus\"}\n" + fence, {{"GitStatus", Json::object()}}},
      {"args not an object, parameters used",
       fence + "json\n{\"tool\":\"Glob\",\"args\":5,\"parameters\":{\"pattern\":\"*.md\"}}\n" + fence,
       {{"Glob", {{"pattern", "*.md"}}}}},
      {"numeric tool name is no call", fence + "json\n{\"tool\":5,\"args\":{}}\n" + fence, {}},
      {"empty tool name is no call", fence + "json\n{\"tool\":\"\",\"args\":{}}\n" + fence, {}},
      {"list with a non-object is skipped", fence + "json\n[{\"name\":\"Read\"}, 3]\n" + fence, {}},
      {"skipped list still seen by the bare-object scan", fence + "json\n[{\"tool\":\"Read\"}, 3]\n" + fence,
       {{"Read", Json::object()}}},
      {"two blocks", fence + "json\n{\"tool\":\"Read\",\"args\":{\"path\":\"a\"}}\n" + fence + " then " + fence +
                         "json\n{\"tool\":\"Edit\",\"args\":{\"file\":\"a\",\"old_text\":\"x\",\"new_text\":\"y\"}}\n" + fence,
       {{"Read", {{"path", "a"}}}, {"Edit", {{"path", "a"}, {"old_string", "x"}, {"new_string", "y"}}}}},
      // Stage 3: bare objects.
      {"bare object in prose", "I'll look: {\"tool\": \"WebFetch\", \"args\": {\"link\": \"https://x.io\"}} ok",
       {{"WebFetch", {{"url", "https://x.io"}}}}},
      {"bare object with braces in strings",
       "{\"tool\":\"Bash\",\"args\":{\"command\":\"echo \\\"}\\\" {\"}} and {\"tool\":\"GitLog\"}",
       {{"Bash", {{"command", "echo \"}\" {"}}}, {"GitLog", Json::object()}}},
      {"bare object without a tool key", "{\"name\":\"Read\",\"args\":{}}", {}},
      {"unmatched brace stops the scan", "oops { here {\"tool\":\"Read\",\"args\":{\"path\":\"a\"}}", {}},
      // Stage 4: write intent and a fenced block.
      {"create file fallback", "Let me create file main.py:\n" + fence + "python\nprint('hi')\n" + fence,
       {{"Write", {{"path", "main.py"}, {"content", "print('hi')"}}}}},
      {"생성 with quotes", "`app.js` 생성 \"app.js\" 하겠습니다\n" + fence + "\nconsole.log(1)\n" + fence,
       {{"Write", {{"path", "app.js"}, {"content", "console.log(1)"}}}}},
      {"write intent without a block", "I will write notes.txt now", {}},
      {"plain prose", "All done, the tests pass.", {}},
  };
  // The row's label goes into the failure message, the only way to tell which row broke.
  for (const auto& c : cases) {
    auto got = parseToolCalls(c.text);
    EXPECT_EQ(Describe(got), Describe(c.want)) << c.name;
  }
}

// The first Write's empty content takes the first block, Read takes none, the whitespace-only
// block_2 is skipped, and a block opened as block_x but closed as content_y still counts, so NEW
// goes to the Edit that lacked new_string.
TEST(ParseToolCallsTest, ContentBlocksFillCallsInOrder) {
  const std::string fence = "```";
  std::string text = fence + "json\n[{\"tool\":\"Write\",\"args\":{\"path\":\"a.txt\",\"content\":\"\"}},"
                             "{\"tool\":\"Read\",\"args\":{\"path\":\"a.txt\"}},"
                             "{\"tool\":\"Edit\",\"args\":{\"path\":\"b\",\"old_string\":\"x\"}},"
                             "{\"tool\":\"Write\",\"args\":{\"path\":\"c.txt\",\"content\":\"\"}}]\n" +
                     fence + "\n<content>\nline one\nline two\n</content>\n<block_2>  </block_2>\n<block_x>NEW</content_y>";
  auto calls = parseToolCalls(text);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Args["content"], "line one\nline two");
  EXPECT_FALSE(calls[1].Args.contains("content"));
  EXPECT_EQ(calls[2].Args["new_string"], "NEW");
  // The blocks ran out after the Edit, so the last Write keeps its empty content.
  EXPECT_EQ(calls[3].Args["content"], "");  // no block left
}

TEST(ParseToolCallsTest, ContentBlockRules) {
  // Block text is trimmed ("\n b \n" gives "b") and the empty content block is dropped.
  EXPECT_EQ(extractContentBlocks("<content>a</content><block_main>\n b \n</block_main><content></content>"),
            (std::vector<std::string>{"a", "b"}));
  std::vector<ToolCall> calls = {{"Write", {{"path", "a"}, {"content", 5}}},
                                 {"InsertAfter", {{"anchor", "x"}}},
                                 {"Bash", {{"command", ""}}},
                                 {"Edit", {{"new_string", "keep"}}},
                                 {"InsertBefore", {{"anchor", "y"}}}};
  // A Write whose content is a number counts as having content and takes no block, Bash is no
  // content tool and an Edit keeps its non-empty new_string, so B1 goes to InsertAfter and B2 to
  // InsertBefore.
  auto merged = mergeContentBlocks(calls, {"B1", "B2"});
  EXPECT_EQ(merged[0].Args["content"], 5);
  EXPECT_EQ(merged[1].Args["content"], "B1");
  EXPECT_FALSE(merged[2].Args.contains("content"));
  EXPECT_EQ(merged[3].Args["new_string"], "keep");
  EXPECT_EQ(merged[4].Args["content"], "B2");
}

// The third Read repeats the first exactly and is dropped though another call lies between them.
TEST(ParseToolCallsTest, DeduplicatesRepeatsAndNearRepeats) {
  const std::string fence = "```";
  auto calls = parseToolCalls(fence + "json\n[{\"tool\":\"Read\",\"args\":{\"path\":\"a.go\"}},"
                                      "{\"tool\":\"Read\",\"args\":{\"path\":\"b.go\"}},"
                                      "{\"tool\":\"Read\",\"args\":{\"path\":\"a.go\"}}]\n" + fence);
  EXPECT_EQ(Describe(calls), "Read {\"path\":\"a.go\"}\nRead {\"path\":\"b.go\"}\n");

  // Near repeats need more than 90 % shared entries: ten shared arguments and one extra.
  Json a = Json::object();
  for (int i = 0; i < 10; ++i) a["k" + std::to_string(i)] = i;
  Json b = a;
  b["extra"] = "x";
  // b shares a's ten entries and adds one: 10 shared over 11 distinct is about 0.909, above 0.9,
  // so b is dropped.
  EXPECT_EQ(dedupCalls({{"T", a}, {"T", b}}).size(), 1u);
  Json nine = a;
  nine.erase("k0");
  Json nine_plus = nine;
  nine_plus["extra"] = "x";
  EXPECT_EQ(dedupCalls({{"T", nine}, {"T", nine_plus}}).size(), 2u);  // 9/10 is not above 0.9
  Json changed = a;
  changed["k0"] = 99;
  // k0=0 and k0=99 are two distinct entries, giving 9 shared over 11 distinct, about 0.82, so both
  // are kept.
  EXPECT_EQ(dedupCalls({{"T", a}, {"T", changed}}).size(), 2u);  // 9/11
  EXPECT_EQ(dedupCalls({{"T", a}, {"U", b}}).size(), 2u);         // another tool
  // Only the last kept call is compared for similarity; exact repeats anywhere are dropped.
  EXPECT_EQ(dedupCalls({{"T", a}, {"U", {}}, {"T", b}, {"T", a}}).size(), 3u);
  // 30 and 30.0 are the same value.
  EXPECT_EQ(dedupCalls({{"Bash", {{"timeout", 30}}}, {"Bash", {{"timeout", 30.0}}}}).size(), 1u);
}

TEST(ParseToolCallsTest, KeysAndSimilarity) {
  EXPECT_EQ(normalizeKey(Json::object()), "");
  // Keys come out sorted, a string value is written trimmed and unquoted (" x " becomes x), and a
  // nested object keeps its JSON text.
  EXPECT_EQ(normalizeKey({{"b", " x "}, {"a", 1}, {"c", {{"z", true}}}}), "a=1;b=x;c={\"z\":true};");
  EXPECT_DOUBLE_EQ(argSimilarity(Json::object(), Json::object()), 1.0);
  EXPECT_DOUBLE_EQ(argSimilarity({{"a", 1}}, Json::object()), 0.0);
  // Entries are key-value pairs: a=1 is shared while b=2 and b=3 are distinct, so 1 shared over 3.
  EXPECT_DOUBLE_EQ(argSimilarity({{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}), 1.0 / 3.0);
}

TEST(ParseToolCallsTest, Aliases) {
  // The canonical key wins over a variant; unknown tools keep their keys.
  EXPECT_EQ(applyArgAliases("Read", {{"file_path", "alias"}, {"path", "canon"}}), (Json{{"path", "canon"}}));
  EXPECT_EQ(applyArgAliases("Grep", {{"query", "q"}, {"path", "."}}), (Json{{"pattern", "q"}, {"path", "."}}));
  EXPECT_EQ(applyArgAliases("WebSearch", {{"text", "t"}}), (Json{{"query", "t"}}));
  EXPECT_EQ(applyArgAliases("BoxUpdateText", {{"box_id", "1"}}), (Json{{"id", "1"}}));
  EXPECT_EQ(applyArgAliases("Glob", {{"glob_pattern", "*"}}), (Json{{"pattern", "*"}}));
  EXPECT_EQ(applyArgAliases("mcp__x__y", {{"file_path", "p"}}), (Json{{"file_path", "p"}}));
  // Aliases depend on the tool: text becomes query for WebSearch, but Write keeps it.
  EXPECT_EQ(applyArgAliases("Write", {{"text", "t"}}), (Json{{"text", "t"}}));
}

TEST(ParseToolCallsTest, LooseArgs) {
  // Cuts only at commas outside quotes, brackets and braces, keeps each piece's leading blank and
  // keeps the empty piece between two commas.
  EXPECT_EQ(splitLooseArgs("a: 1, b: 'x, y', c: [1, 2], d: {\"k\": \"v,w\"},, e"),
            (std::vector<std::string>{"a: 1", " b: 'x, y'", " c: [1, 2]", " d: {\"k\": \"v,w\"}", "", " e"}));
  // Outer quotes are stripped with doubled inner quotes left as written; lists, null, booleans and
  // decimal numbers are read as JSON (a leading + is accepted, 1e3 becomes the float 1000), while
  // inf and 0x10 stay text.
  EXPECT_EQ(parseLooseArgs("a: \"q\", b: 'it''s', c: [1,2], e: null, f: true, g: false, h: -42, "
                           "i: +7, j: 2.5, k: 1e3, l: inf, m: 0x10, n: ', : 5, o"),
            (Json{{"a", "q"},
                  {"b", "it''s"},
                  {"c", {1, 2}},
                  {"e", nullptr},
                  {"f", true},
                  {"g", false},
                  {"h", -42},
                  {"i", 7},
                  {"j", 2.5},
                  {"k", 1000.0},
                  {"l", "inf"},
                  {"m", "0x10"},
                  {"n", "', : 5, o"}}));  // a lone quote runs to the end
}

TEST(LooksLikeFailedToolCallTest, Cases) {
  const std::string fence = "```";
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // A json fence counts when a "tool" key follows within a short reach (199 blanks still count,
  // 250 do not); a bare fence counts only when it opens straight on {"tool"; every fence in the
  // text is checked, not only the first.
  const Case cases[] = {
      {"numeric tool name", fence + "json\n{\"tool\": 5}\n" + fence, true},
      {"broken json", "x " + fence + "json\n{\"tool\": \"Read\", args: }\n" + fence, true},
      {"bare fence with tool", fence + "\n{\"tool\" oops", true},
      {"bare fence, tool key later", "text " + fence + "\n{\"x\": 1,\n\"tool\": 2", false},
      {"json fence, object without tool", fence + "json\n{\"name\": \"x\"}\n" + fence, false},
      {"tool key too far after the fence", fence + "json\n" + std::string(250, ' ') + "\"tool\"", false},
      {"tool key just within reach", fence + "json" + std::string(199, ' ') + "\"tool\"", true},
      {"second fence counts", fence + "json\n{}\n" + fence + std::string(300, '.') + fence + "json {\"tool\"", true},
      {"no fence", "{\"tool\": 5}", false},
      {"other language", fence + "python\n\"tool\"\n" + fence, false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeFailedToolCall(c.text), c.want) << c.name;
  // A text the parser cannot read at all and that looks like a call.
  std::string failed = fence + "json\n{\"tool\": 5, \"args\": {}}\n" + fence;
  // The numeric tool name makes every stage refuse the call, so the parser returns nothing while
  // the detector flags the text.
  EXPECT_TRUE(parseToolCalls(failed).empty());
  EXPECT_TRUE(looksLikeFailedToolCall(failed));
}

// A call nested far deeper than any real one (16 KB of brackets overflowed the stack) is
// no call; a shallow call beside it in the same answer is still read.
TEST(ParseToolCallsTest, DeeplyNestedCallsAreRefusedNotFollowed) {
  const std::string fence = "```";
  // 16000 open brackets with no closers, embedded below in a fenced block alone, a fenced call, a
  // tag and bare prose.
  const std::string deep(16000, '[');
  const std::string deep_args = "{\"tool\":\"Read\",\"args\":{\"path\":\"a\",\"x\":" + deep + "}}";
  const std::string texts[] = {
      fence + "json\n" + deep + "\n" + fence,
      fence + "json\n" + deep_args + "\n" + fence,
      "<tool_call>" + deep_args + "</tool_call>",
      "text " + deep_args,
  };
  // No form yields a call; the detector's answer is not checked, only that it returns on such
  // text.
  for (const auto& text : texts) {
    EXPECT_TRUE(parseToolCalls(text).empty()) << text.substr(0, 40);
    (void)looksLikeFailedToolCall(text);
  }
  // The loose form keeps a value it cannot read as JSON as text.
  const auto loose = parseToolCalls("call: Read {path: \"a\", x: " + deep + "}");
  // The loose reader keeps the unreadable x as text, so this call survives.
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_TRUE(loose[0].Args["x"].is_string());
  // The deep fenced call is refused while the shallow one after it is still read, so one refusal
  // does not end the stage.
  const auto calls = parseToolCalls(fence + "json\n" + deep_args + "\n" + fence + "\n" + fence +
                                    "json\n{\"tool\":\"Read\",\"args\":{\"path\":\"b\"}}\n" + fence);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (Json{{"path", "b"}}));
}

}  // namespace
}  // namespace tavrune::agent

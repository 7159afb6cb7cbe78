/*
 * Tests the serve mode's pure helpers: mapping agent events to SSE frames, parsing the connect
 * URI, decoding a run request, the Host and Origin checks, and the session store. Each case feeds
 * literal input and compares the exact string produced, so key order and left-out keys in the JSON
 * output are part of what is checked.
 */
#include "app/serve.h"

#include <gtest/gtest.h>

namespace tavrune::app {
namespace {

// Serializes each frame Map returns for one event; an empty vector means the event produced no
// frame.
std::vector<std::string> Frames(EventMapper& m, const agent::Event& ev) {
  std::vector<std::string> out;
  for (const auto& se : m.Map(ev)) out.push_back(core::Dump(se.ToJson()));
  return out;
}

// The mapper keeps state across calls: planning is emitted only before the first tool, executing
// only with the first tool_start, and a second thinking round adds nothing.
TEST(EventMapper, PlanningOnlyBeforeTheFirstToolExecutingOnce) {
  EventMapper m;
  using V = std::vector<std::string>;
  EXPECT_EQ(Frames(m, {"thinking", "", {{"round", 1}}}), V{R"({"type":"state","phase":"planning"})"});
  EXPECT_EQ(Frames(m, {"chunk", "읽을게요", {}}), V{R"({"type":"chunk","message":"읽을게요"})"});
  // A stream event yields no frame, while the chunk before it is passed through as its message.
  EXPECT_EQ(Frames(m, {"stream", "읽을게요", {{"tokens", 1}}}), V{});
  EXPECT_EQ(Frames(m, {"tool_start", "Read", {{"args", {{"path", "a.md"}}}, {"call_id", "1"}}}),
            (V{R"({"type":"state","phase":"executing"})",
               R"({"type":"tool","name":"Read","status":"start","args":{"path":"a.md"}})"}));
  EXPECT_EQ(Frames(m, {"tool_end", "Read", {{"result", "1\tx"}, {"call_id", "1"}}}),
            V{R"({"type":"tool","name":"Read","status":"end","result":"1\tx"})"});
  // An empty args object is left out of the frame, and a tool_end with no result has no result
  // key.
  EXPECT_EQ(Frames(m, {"tool_start", "TaskList", {{"args", core::Json::object()}}}),
            V{R"({"type":"tool","name":"TaskList","status":"start"})"});
  EXPECT_EQ(Frames(m, {"tool_end", "TaskList", {}}), V{R"({"type":"tool","name":"TaskList","status":"end"})"});
  EXPECT_EQ(Frames(m, {"thinking", "", {{"round", 2}}}), V{});
  // Errors carry the code AGENT_ERROR, while warnings produce nothing.
  EXPECT_EQ(Frames(m, {"error", "repetition_detected", {}}),
            V{R"({"type":"error","message":"repetition_detected","code":"AGENT_ERROR"})"});
  EXPECT_EQ(Frames(m, {"warning", "pivot", {}}), V{});
  EXPECT_EQ(Frames(m, {"done", "끝", {}}),
            (V{R"({"type":"state","phase":"done"})", R"({"type":"done","message":"끝"})"}));
  // sseFrame wraps the JSON in "data: " and ends it with a blank line.
  EXPECT_EQ(sseFrame({.Type = "done"}), "data: {\"type\":\"done\"}\n\n");
}

TEST(ParseServeConnectURI, Cases) {
  struct Case {
    const char* uri;
    const char* pipe;
    const char* token;
  };
  // Surrounding spaces are trimmed, %XX and + are decoded, the first pipe wins, another scheme
  // gives nothing, a bad escape drops only its pair, a control character rejects the whole URI,
  // and a fragment is cut off.
  const Case cases[] = {
      {"pontiq://connect?pipe=pontiq-mcp&token=abc", "pontiq-mcp", "abc"},
      {"  pontiq://connect?token=t%2Bk&pipe=p+1&pipe=second  ", "p 1", "t+k"},
      {"pontiq://connect?pipe=only", "only", ""},
      {"pontiq://", "", ""},  // no query
      {"pontiq:/", "", ""},
      {"quillpad://connect?pipe=a&token=b", "", ""},
      {"pontiq://connect?pipe=a&token=%zz", "a", ""},  // a bad escape drops that pair only
      {"pontiq://connect?pipe=a\x01&token=b", "", ""},  // control characters: not a URL
      {"pontiq://connect?pipe=a&token=b#frag", "a", "b"},
  };
  for (const auto& c : cases) {
    auto [pipe, token] = parseServeConnectURI(c.uri);
    EXPECT_EQ(pipe, c.pipe) << c.uri;
    EXPECT_EQ(token, c.token) << c.uri;
  }
}

TEST(DecodeRunRequest, FieldsTypesAndBadBodies) {
  // The unknown key "extra" is ignored rather than rejected.
  auto r = decodeRunRequest(
      R"({"prompt":"요약","session_id":"s1","workdir":"/tmp","connect":"pontiq://x","context_hint":"h","extra":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Prompt, "요약");
  EXPECT_EQ(r->SessionID, "s1");
  EXPECT_EQ(r->WorkDir, "/tmp");
  EXPECT_EQ(r->Connect, "pontiq://x");
  EXPECT_EQ(r->ContextHint, "h");

  // Key matching ignores case ("Prompt"), a null field is accepted, and a null body decodes; an
  // empty or non-JSON body, a non-object, or a field of the wrong type fails.
  r = decodeRunRequest(R"({"Prompt":"case","session_id":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Prompt, "case");
  EXPECT_TRUE(decodeRunRequest("null").ok());
  for (const char* bad : {"", "not json", "[]", "\"s\"", R"({"prompt":1})", R"({"prompt":"x","workdir":["a"]})"}) {
    EXPECT_FALSE(decodeRunRequest(bad).ok()) << bad;
  }
}

TEST(CrossSiteChecks, HostAndOrigin) {
  EXPECT_TRUE(HostAllowed("127.0.0.1:7373", 7373));
  EXPECT_TRUE(HostAllowed("LOCALHOST:7373", 7373));
  for (const char* host : {"", "127.0.0.1", "127.0.0.1:7374", "evil.example:7373", "localhost.evil:7373",
                           "127.0.0.1:7373.evil", "[::1]:7373"}) {
    EXPECT_FALSE(HostAllowed(host, 7373)) << host;
  }
  // A missing Origin passes; a present one must equal an allow-list entry exactly, case included,
  // so "null" and "" are refused.
  EXPECT_TRUE(OriginAllowed(std::nullopt, {}));
  EXPECT_FALSE(OriginAllowed(std::string("https://evil.example"), {}));
  EXPECT_FALSE(OriginAllowed(std::string("null"), {}));
  EXPECT_FALSE(OriginAllowed(std::string(""), {}));
  EXPECT_TRUE(OriginAllowed(std::string("app://pontiq"), {"app://pontiq"}));
  EXPECT_FALSE(OriginAllowed(std::string("APP://pontiq"), {"app://pontiq"}));
}

TEST(SessionStore, KeepsByIdForgetsOnDeleteEmptyIdIsNotKept) {
  // One id always gives the same pointer; an empty id gives a new session each time and is not
  // counted; deleting an unknown id does nothing, and a deleted session lives on for whoever still
  // holds it.
  SessionStore store;
  auto a = store.GetOrCreate("a");
  a->session.AddUser("hello");
  EXPECT_EQ(store.GetOrCreate("a"), a);
  EXPECT_NE(store.GetOrCreate(""), store.GetOrCreate(""));
  EXPECT_EQ(store.Size(), 1u);
  store.Delete("a");
  store.Delete("never-there");
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_TRUE(store.GetOrCreate("a")->session.Messages.empty());
  EXPECT_EQ(a->session.Messages.size(), 1u);  // a running request keeps its session alive
}

}  // namespace
}  // namespace tavrune::app

/*
 * Feeds scripted events to JSONCollector and checks the keys and values of the object it builds.
 */
#include "app/json_mode.h"

#include <gtest/gtest.h>

namespace tavrune::app {
namespace {

using agent::Event;

TEST(JSONCollector, AnswerWithoutToolsHasNullToolsAndNoErrorKey) {
  JSONCollector c;
  c.OnEvent({"thinking", "", {{"round", 1}, {"categories", core::Json::array()}}});
  // Chunk and stream events change nothing in the object.
  c.OnEvent({"chunk", "안녕", {}});
  c.OnEvent({"stream", "안녕", {{"tokens", 1}}});
  c.OnEvent({"done", "안녕", {}});
  auto j = c.Result("인사", 12);
  // The compact dump pins key order and shows no error key when no error arrived.
  EXPECT_EQ(core::Dump(j), R"({"task":"인사","result":"안녕","tools_called":null,"rounds":1,"elapsed_ms":12})");
}

TEST(JSONCollector, ToolsOnceInFirstOrderHighestRoundLastError) {
  JSONCollector c;
  for (int round = 1; round <= 3; ++round) {
    c.OnEvent({"thinking", "", {{"round", round}}});
    c.OnEvent({"tool_start", round == 2 ? "Grep" : "Read", {{"call_id", "c"}}});
    // A tool_start without a call id still records the tool name.
    c.OnEvent({"tool_start", "Read", {}});
  }
  c.OnEvent({"thinking", "", {{"round", 2}}});         // lower rounds never lower the count
  c.OnEvent({"thinking", "", {{"round", "9"}}});       // not an integer: ignored
  c.OnEvent({"error", "first", {}});
  // Each error replaces the previous one, so only the last is reported.
  c.OnEvent({"error", "LLM API error 503: busy", {{"kind", "overloaded"}}});
  auto j = c.Result("t", 5);
  EXPECT_EQ(j["tools_called"], (core::OrderedJson{"Read", "Grep"}));
  EXPECT_EQ(j["rounds"], 3);
  EXPECT_EQ(j["result"], "");
  EXPECT_EQ(j["error"], "LLM API error 503: busy");
  // Keys in the documented order, "error" last.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "result", "tools_called", "rounds", "elapsed_ms", "error"}));
}

}  // namespace
}  // namespace tavrune::app

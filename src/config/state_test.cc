/*
 * Tests the state file inside a temporary HOME provided by TempHomeTest. The cases cover defaults
 * and the version floor, an exact byte-for-byte round trip of every key, and lenient recovery from
 * broken or wrong-typed content.
 */
#include "config/state.h"

#include <gtest/gtest.h>

#include "config/test_home.h"

namespace tavrune::config {
namespace {

using testing::kBrokenFiles;

class StateTest : public testing::TempHomeTest {};

// Covers both directions of the version floor: -3 in memory is saved as 1, and 0 in the file is
// read as 1 while other keys are still kept.
TEST_F(StateTest, MissingStateIsVersionOneAndSavesAsSuch) {
  State s = LoadState();
  EXPECT_EQ(s.schema_version, 1);
  EXPECT_TRUE(s.tool_snapshots.empty());
  ASSERT_TRUE(SaveState(s).ok());
  // An empty state writes only schemaVersion, in the two-space layout with a trailing newline.
  EXPECT_EQ(ReadText(StatePath()), "{\n  \"schemaVersion\": 1\n}\n");
  EXPECT_MODE(StatePath(), 0600u);

  s.schema_version = -3;
  ASSERT_TRUE(SaveState(s).ok());
  EXPECT_EQ(LoadState().schema_version, 1);
  WriteText(StatePath(), R"({"schemaVersion": 0, "lastSessionID": "s1"})");
  EXPECT_EQ(LoadState().schema_version, 1);
  EXPECT_EQ(LoadState().last_session_id, "s1");
}

TEST_F(StateTest, EveryKeyRoundTripsUnchanged) {
  // The text lists keys in the order StateToJson writes them, with map keys sorted and optional
  // keys present only where set, so saving must reproduce it exactly. The +09:00 offset and the
  // ".5" fraction survive because Timestamp keeps the offset. Box b2 shows that a zero lastUsed
  // and a missing mcpName round-trip too.
  const std::string text = R"({
  "schemaVersion": 3,
  "connectedMCPs": {
    "doc": {
      "mcpName": "doc",
      "sessionId": "abc",
      "since": "2024-05-01T10:00:00.5+09:00"
    }
  },
  "recentBoxes": [
    {
      "id": "b1",
      "name": "상자",
      "lastUsed": "2024-05-02T00:00:00Z",
      "mcpName": "quillpad-b1"
    },
    {
      "id": "b2",
      "name": "second",
      "lastUsed": "0001-01-01T00:00:00Z"
    }
  ],
  "lastActiveProfile": "p",
  "lastSessionID": "s9",
  "recentEnvelopeIDs": [
    "e1",
    "e2"
  ],
  "toolSnapshots": {
    "doc": {
      "mcpName": "doc",
      "toolCount": 2,
      "toolNames": [
        "a",
        "b"
      ],
      "connectedAt": "2024-05-03T01:02:03.123456Z"
    },
    "empty": {
      "mcpName": "empty",
      "toolCount": 0,
      "connectedAt": "2024-05-03T01:02:03Z"
    }
  }
}
)";
  WriteText(StatePath(), text);
  State s = LoadState();
  EXPECT_EQ(s.recent_boxes.at(0).name, "상자");
  EXPECT_EQ(s.tool_snapshots.at("doc").tool_count, 2);
  ASSERT_TRUE(SaveState(s).ok());
  EXPECT_EQ(ReadText(StatePath()), text);
}

TEST_F(StateTest, BrokenStateFileGivesEmptyState) {
  // Each broken sample, including an empty file and a top-level array, must compare equal to a
  // default State.
  for (const char* text : kBrokenFiles) {
    WriteText(StatePath(), text);
    State s = LoadState();
    EXPECT_EQ(s, State{}) << text;
  }
  // A wrong-typed value is skipped, the rest kept.
  WriteText(StatePath(), R"({"schemaVersion": 2, "lastSessionID": 5, "recentEnvelopeIDs": ["e"],
                            "toolSnapshots": {"x": {"toolCount": "many", "mcpName": "x"}, "y": 3}})");
  // lastSessionID holds a number and stays empty, and snapshot "y" is not an object and is
  // dropped. Snapshot "x" keeps its mcpName, while toolCount "many" leaves the count at 0.
  State s = LoadState();
  EXPECT_EQ(s.schema_version, 2);
  EXPECT_TRUE(s.last_session_id.empty());
  EXPECT_EQ(s.recent_envelope_ids.size(), 1u);
  EXPECT_EQ(s.tool_snapshots.size(), 1u);
  EXPECT_EQ(s.tool_snapshots["x"].mcp_name, "x");
  EXPECT_EQ(s.tool_snapshots["x"].tool_count, 0);
}

}  // namespace
}  // namespace tavrune::config

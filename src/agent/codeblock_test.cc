/*
 * Unit tests for the code-block fallback: block extraction, file name inference including hostile
 * labels and requests, and numbered de-duplication. They also cover forced writes through the real
 * dispatcher into a temporary workspace, the pivot detector's single warning, and the prompt
 * texts.
 */
#include "agent/codeblock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/session.h"
#include "core/strings.h"
#include "platform/test_env.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/test_tree.h"

namespace tavrune::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Builds n copies of line, each ending in a newline.
std::string Lines(int n, const std::string& line = "x = 1") {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

using testsupport::ReadAll;

// There are five fences: a labelled Python block, an unlabelled block closed without a newline, a
// json tool call that is dropped, a json data block that is kept, and a label followed by a blank,
// which yields no block. Three blocks remain, and the label comes out lowercased.
TEST(ExtractCodeBlocksTest, LanguagesLinesAndToolCalls) {
  std::string text =
      "설명\n```Python\nprint(1)\nprint(2)\n```\n"
      "```\nno newline at end```\n"
      "```json\n  {\"tool\": \"Read\", \"args\": {}}\n```\n"
      "```json\n{\"name\": \"data\"}\n```\n"
      "```c++ \nnot a block: a blank after the language\n```";
  auto blocks = extractCodeBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Language, "python");
  EXPECT_EQ(blocks[0].Content, "print(1)\nprint(2)\n");
  EXPECT_EQ(blocks[0].Lines, 2);
  EXPECT_EQ(blocks[1].Language, "");
  EXPECT_EQ(blocks[1].Content, "no newline at end");
  EXPECT_EQ(blocks[1].Lines, 1);
  EXPECT_EQ(blocks[2].Language, "json");
  EXPECT_EQ(blocks[2].Lines, 1);
}

TEST(InferFilenameTest, ExtensionsAndBaseNames) {
  struct Case {
    std::string content, language, request, want;
  } cases[] = {
      {"\n\n  #!/usr/bin/env python3\nprint(1)", "bash", "", "script.py"},  // the shebang wins
      {"#!/usr/bin/env node\n", "", "", "script.js"},
      {"#!/bin/sh\necho", "", "", "run.sh"},
      {"#!/usr/bin/env zsh\necho", "ruby", "", "script.rb"},  // unknown shebang: the language decides
      {"<!DOCTYPE html>\n<html>", "", "", "index.html"},
      {"<HTML>", "", "", "index.html"},
      {"package main\n", "", "", "main.go"},
      {"package util\n", "", "", "code.go"},
      {"import React from 'react'", "js", "", "script.tsx"},
      {"x", "C++", "", "script.cpp"},
      {"x", "yml", "", "config.yaml"},
      {"x", "toml", "", "config.toml"},
      {"x", "markdown", "", "README.md"},
      {"x", "css", "", "styles.css"},
      {"x", "json", "", "data.json"},
      {"x", "", "", "output.txt"},
      {"x", "brainfuck", "", "output.txt"},
      {"print(1)", "python", "계산기 만들어줘", "calculator.py"},
      {"print(1)", "python", "Build a TETRIS clone", "tetris.py"},
      {"<html>", "", "카드게임 서버", "cards.html"},  // table order: cards before server
  };
  // Each case traces the extension, then the base. In the first, blank lines are skipped, the
  // python shebang gives .py over the bash label, and with no request the base is "script"; an
  // empty or unknown label gives .txt with base "output".
  for (const auto& c : cases) {
    EXPECT_EQ(inferFilename(c.content, c.language, c.request), c.want) << c.content << " / " << c.language;
  }
  EXPECT_EQ(inferBaseFromTask("할일 앱"), "todo");
  EXPECT_EQ(inferBaseFromTask("README 정리"), "");
}

// Names come only from the fixed tables, so none of the three call shapes can return a separator,
// a drive colon, ".." or a root, and each name is its own file name.
TEST(InferFilenameTest, HostileLabelsAndContentsNeverGiveAPathThatClimbsOut) {
  // Fence labels outside the language pattern do not open a block at all; odd contents and
  // requests only ever select names from the fixed tables.
  std::string text = "```../../etc/passwd\nroot\n```\n```C:\\evil\nx\n```\n```/abs\ny\n```\n";
  // Any block the pattern still finds across these fences must carry an empty label or "c".
  for (const auto& b : extractCodeBlocks(text)) EXPECT_TRUE(b.Language.empty() || b.Language == "c") << b.Language;

  const std::string hostile[] = {"../../x", "/etc/passwd", "C:\\Windows\\x", "..", "\\\\server\\share", "a/../../b"};
  for (const auto& h : hostile) {
    for (const auto& name : {inferFilename("#!" + h + "\n" + h, h, h), inferFilename(h, "", "계산기 " + h),
                             inferFilename("<html>" + h, h + "html", h)}) {
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
      EXPECT_EQ(name.find('\\'), std::string::npos) << name;
      EXPECT_EQ(name.find(':'), std::string::npos) << name;
      EXPECT_EQ(name.find(".."), std::string::npos) << name;
      EXPECT_FALSE(fs::path(name).has_root_path()) << name;
      EXPECT_EQ(fs::path(name).filename().string(), name);
    }
  }
}

// Each call marks its result as used, so the third index.html becomes index-3.html; a dotless name
// gets the number appended.
TEST(DedupeFilenameTest, NumberedVariants) {
  std::set<std::string> used;
  EXPECT_EQ(dedupeFilename("index.html", used), "index.html");
  EXPECT_EQ(dedupeFilename("index.html", used), "index-2.html");
  EXPECT_EQ(dedupeFilename("index.html", used), "index-3.html");
  EXPECT_EQ(dedupeFilename("README", used), "README");
  EXPECT_EQ(dedupeFilename("README", used), "README-2");
  std::set<std::string> full = {"a.txt"};
  for (int d = 2; d <= 99; ++d) full.insert("a-" + std::to_string(d) + ".txt");
  // With a.txt and all 98 variants in the set, dedupeFilename falls back to the name itself.
  EXPECT_EQ(dedupeFilename("a.txt", full), "a.txt");  // every variant taken: the name itself
}

class ForceWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::BindFamilies();
    root_ = fs::path(tree_.root());
    fs::create_directories(root_ / "work");
  }

  // The dispatcher with the real Write tool, sandboxed to work/.
  core::Ctx SandboxCtx() {
    auto ctx = core::WithValue(core::Background(), tools::registryKeyType, tools::NewBuiltinRegistry());
    return core::WithValue(ctx, tools::cwdKeyType, (root_ / "work").string());
  }

  tools::testing::TempTree tree_;
  fs::path root_;
};

// index.html already exists, so the two html blocks become index-2.html and index-3.html. The
// third block's label is not in the table, but its python shebang gives script.py, and "웹 페이지"
// holds no task keyword.
TEST_F(ForceWriteTest, WritesInsideTheWorkspaceAndNeverOverAnExistingFile) {
  std::ofstream(root_ / "work" / "index.html") << "사용자의 파일";
  auto ctx = SandboxCtx();
  Session session;
  std::vector<Event> events;
  DispatchFunc dispatch = [&](const std::vector<ToolCall>& calls) {
    return dispatchCalls(ctx, session, calls, [&](const Event& e) { events.push_back(e); });
  };
  std::vector<CodeBlock> blocks = {
      {"html", "<!doctype html>\n" + Lines(25, "<p>one</p>"), 26},
      {"html", "<!doctype html>\n" + Lines(25, "<p>two</p>"), 26},
      {"../../x", "#!/usr/bin/env python3\n" + Lines(25), 26},
  };
  EXPECT_EQ(forceWriteFromBlocks(ctx, blocks, dispatch, "웹 페이지"), 3);

  EXPECT_EQ(ReadAll(root_ / "work" / "index.html"), "사용자의 파일");
  EXPECT_EQ(ReadAll(root_ / "work" / "index-2.html"), blocks[0].Content);
  EXPECT_EQ(ReadAll(root_ / "work" / "index-3.html"), blocks[1].Content);
  EXPECT_EQ(ReadAll(root_ / "work" / "script.py"), blocks[2].Content);
  // Nothing lands next to the workspace.
  std::vector<std::string> outside;
  // Only work is listed directly under root_, so nothing was written beside the workspace through
  // the "../../x" label.
  for (const auto& entry : fs::directory_iterator(root_)) outside.push_back(entry.path().filename().string());
  EXPECT_THAT(outside, ElementsAre("work"));
  // Each write went through the dispatcher: events and result messages like any call.
  int starts = 0;
  // One tool-start event per Write and one session message per call show that the batch went
  // through dispatchCalls like a model call.
  for (const auto& e : events) starts += e.Type == events::kToolStart && e.Message == "Write";
  EXPECT_EQ(starts, 3);
  ASSERT_EQ(session.Messages.size(), 3u);
  EXPECT_TRUE(core::StartsWith(session.Messages[0].content, "[Tool: Write]\n"));
}

// Reading does not count; the second edit returns the warning, and the third is silent because
// warned_ is set. BoxCreate before editing, or a request without a copy word, never warns.
TEST(PivotDetectorTest, WarnsOnceAtTheSecondEditWithoutACopy) {
  PivotDetector copy = newPivotDetector("이 문서 복사해서 수정해줘");
  EXPECT_FALSE(copy.recordTool("mcp__quillpad__read_block"));
  EXPECT_FALSE(copy.recordTool("mcp__quillpad__update_paragraph"));
  auto warning = copy.recordTool("mcp__quillpad__batch_update");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->Type, "warning");
  EXPECT_EQ(warning->Message, kPivotWarning);
  EXPECT_FALSE(copy.recordTool("mcp__quillpad__delete_block"));  // once per run

  PivotDetector copied = newPivotDetector("Duplicate the report");
  EXPECT_FALSE(copied.recordTool("BoxCreate"));
  EXPECT_FALSE(copied.recordTool("mcp__x__update"));
  EXPECT_FALSE(copied.recordTool("mcp__x__insert"));

  PivotDetector plain = newPivotDetector("문서를 수정해줘");
  EXPECT_FALSE(plain.recordTool("mcp__x__update"));
  EXPECT_FALSE(plain.recordTool("mcp__x__update"));
}

// Sprintf fills %d into the fixed texts. The html and unlabelled blocks imitate the drive API,
// while a python block with the same path is not checked.
TEST(CodeBlockPromptsTest, Texts) {
  EXPECT_EQ(PasteOnlyPrompt(2),
            "앞 응답은 2개의 큰 코드 블록만 포함하고 Write를 호출하지 않았습니다. 사용자가 복붙해야 실행되는 상태입니다. 해당 "
            "코드를 Write 툴로 즉시 저장하세요.");
  EXPECT_EQ(HarnessSavedPrompt(1),
            "[harness가 1개 코드 블록을 자동으로 파일에 저장했습니다. 파일명은 추론한 값입니다 — 필요하면 다음 턴에서 "
            "이름/경로를 조정하거나 내용을 수정하세요.]");
  EXPECT_TRUE(simulatesStowbinTools({{"html", "fetch('/api/drive/recent')", 20}}));
  EXPECT_TRUE(simulatesStowbinTools({{"", "DriveRecent()", 20}}));
  EXPECT_FALSE(simulatesStowbinTools({{"python", "requests.get('/api/drive')", 20}}));
}

}  // namespace
}  // namespace tavrune::agent

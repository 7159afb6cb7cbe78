// Code-block fallback: answers that paste programs as fenced blocks instead of calling
// Write are first asked to save them, and on the next miss the blocks are written under
// inferred file names through the ordinary dispatcher. Path-less Write and Edit calls get
// a name the same way. Also the task-pivot detector, which warns when a request that asked
// for a copy starts editing without having made one.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/dispatch.h"
#include "agent/event.h"
#include "agent/parser.h"
#include "core/context.h"

namespace tavrune::agent {

// Blocks with at least this many lines count as large.
inline constexpr int kLargeBlockLines = 20;

inline constexpr const char* kSimulatedToolPrompt =
    "앞 응답에서 Stowbin 도구(DriveRecent, BoxList 등)를 HTML/JS로 시뮬레이션했습니다. 이는 잘못된 접근입니다. "
    "당신은 에이전트입니다 — HTML을 작성하지 말고 해당 도구를 JSON 코드블록으로 직접 호출하세요. 예: "
    "{\"tool\":\"DriveRecent\",\"args\":{}}";
// "앞 응답은 %d개의 큰 코드 블록만 포함하고 ..." with the number of large blocks.
std::string PasteOnlyPrompt(int large_blocks);
// "[harness가 %d개 코드 블록을 자동으로 파일에 저장했습니다. ...]" with the number of Write calls.
std::string HarnessSavedPrompt(int calls);
inline constexpr const char* kPivotWarning =
    "⚠ Task Pivot 감지: 복제 의도가 있는 작업에서 복제 없이 편집이 시작됐습니다.\n"
    "  copy_box 또는 BoxCreate를 먼저 호출했는지 확인하세요.\n"
    "  원하는 작업을 완료할 수 없다면 사용자에게 명확히 알리세요.";

// Every fenced block opened with ``` + optional language + newline; fenced JSON tool calls
// ({"tool" right after a json fence) are not code and are left out.
std::vector<CodeBlock> extractCodeBlocks(const std::string& text);
// True when some block is an html/javascript/unlabelled page that imitates the drive or box
// tools instead of calling them.
bool simulatesStowbinTools(const std::vector<CodeBlock>& blocks);

// The extension (with its dot) for a block whose first non-blank line is `first`.
std::string extForContent(const std::string& first, const std::string& language);
// The base name of the first task keyword found in the request (table order), or "".
std::string inferBaseFromTask(const std::string& request);
// base + extension, e.g. "calculator.py", "index.html", "script.txt". The name is always a
// plain file name: it never holds a separator, a drive or "..".
std::string inferFilename(const std::string& content, const std::string& language, const std::string& request);
// The name itself when unused, else stem-2.ext ... stem-99.ext; marks the result used.
// When every variant is taken the name itself is returned.
std::string dedupeFilename(const std::string& name, std::set<std::string>& used);

// Something is already at the place a Write of `name` would go (the workspace root of ctx,
// else the current folder); a dangling link or an unreadable folder counts too.
bool ExistsOnDisk(const core::Ctx& ctx, const std::string& name);

// Runs a batch of calls the way the loop does (events, checks, hooks, result messages).
using DispatchFunc = std::function<std::vector<CallResult>(const std::vector<ToolCall>& calls)>;

// Writes the blocks with one Write call each, through dispatch. Names are de-duplicated
// against each other and against files that already exist where Write would put them
// (the workspace root of ctx, else the current folder), so the harness never overwrites a
// file; a block for which no free name is left is skipped. Returns the number of calls made.
int forceWriteFromBlocks(const core::Ctx& ctx, const std::vector<CodeBlock>& blocks, const DispatchFunc& dispatch,
                         const std::string& request);

// Warns once per run when a copy request starts editing without a copy tool call.
class PivotDetector {
 public:
  explicit PivotDetector(const std::string& request);
  // Called for every dispatched call in order; the "warning" event when it fires.
  std::optional<Event> recordTool(const std::string& tool);

 private:
  bool copy_intent_ = false;
  bool copy_tool_called_ = false;
  int write_calls_ = 0;
  bool warned_ = false;
};

PivotDetector newPivotDetector(const std::string& request);

}  // namespace tavrune::agent

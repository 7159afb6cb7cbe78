/*
 * Keeps the fixed tool definitions (name, description and argument schema) for the built-in tools
 * and for the document-service tools, and turns them into ready ToolDefs when asked. Handlers are
 * bound by name into a map guarded by a mutex. Finish copies a base definition after running the
 * optional family binder, then copies any bound handler, stream handler and confirmation flag. It
 * falls back to a placeholder or not-available handler and finally applies the class table. Base
 * lists are built once, but every call to BuiltinToolDefs, DocumentServiceToolDefs or FindToolDef
 * reflects the bindings at that moment, and only the built-in list goes into NewBuiltinRegistry.
 */
#include "tools/builtins.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "core/strings.h"

namespace tavrune::tools {

namespace {

// This value becomes MaxResultChars for tools whose class carries it; a class limit of 0 leaves
// the definition's own limit in place.
constexpr std::int64_t kLargeResult = 32768;

// These shared classes are reused throughout the table below. kNone value-initialises every field,
// so its limit is 0 and ApplyClass keeps the tool's own MaxResultChars.
constexpr toolClass kNone{};
constexpr toolClass kRO{true, false, false, 0};
constexpr toolClass kROCS{true, false, true, 0};
constexpr toolClass kROCSBig{true, false, true, kLargeResult};

// --- descriptions that span several lines --------------------------------------

const char* const kEditDescription =
    "Edit a file by replacing an exact string.\n"
    "- ALWAYS use Read first to see the exact content. Never rely on Bash output.\n"
    "- old_string MUST match exactly once (include indentation and surrounding lines for uniqueness)\n"
    "- new_string replaces old_string IN PLACE. old_string is DELETED and new_string takes its place.\n"
    "- To INSERT new code, put ONLY the anchor line(s) in old_string, then repeat them\n"
    "  at the start (or end) of new_string with the new code added.\n"
    "  Example — insert after line B:\n"
    "    old_string = \"B\\nC\"  new_string = \"B\\nNEW_LINE\\nC\"\n"
    "  WRONG — this DELETES SyncAll:\n"
    "    old_string = \"Sync();\\n\\nSyncAll\"  new_string = \"Sync();\\nNewCode();\\n\"\n"
    "- If Edit fails, use Read on the target area before retrying. Do NOT guess.\n"
    "- Returns a unified diff on success\n"
    "- Use Write to create new files or fully rewrite";

// Shared by InsertAfter and InsertBefore; only the first line differs, and it names the side.
std::string InsertDescription(const char* side) {
  return core::Sprintf("Insert new lines %s a matching anchor line.\n", side) +
         "- anchor: a unique code token or text that identifies the target line\n"
         "- content: the code to insert (indent is auto-aligned to anchor)\n"
         "- If anchor matches multiple lines, specify occurrence (1-based)\n"
         "- Skips if content already exists (prevents duplicate insertion)\n"
         "- Use Read first to verify the anchor exists";
}

// Both insert tools get the same four arguments; only the content text names the side.
ArgsSchemaList InsertSchema(const char* side) {
  return {
      {"path", "string (required) — file path"},
      {"anchor", "string (required) — text to find in a line (marks insertion point)"},
      {"content", core::Sprintf("string (required) — code to insert %s the anchor line", side)},
      {"occurrence", "int (optional) — which match to use when anchor appears multiple times (1-based)"},
  };
}

const char* const kGrepDescription =
    "Search files for a regex pattern.\n"
    "\n"
    "output_mode: \"content\" (default, matching lines with context) | \"files_with_matches\" (file paths only) | "
    "\"count\" (match count per file)\n"
    "Context: use -C for symmetric context, or -A (after) / -B (before) lines independently.\n"
    "head_limit caps total results (default 250). offset skips the first N results.\n"
    "Set multiline=true to match patterns that span lines.";

// --- the built-in list -------------------------------------------------------------

std::vector<ToolDef> MakeBuiltinDefs() {
  std::vector<ToolDef> defs;
  // Each add appends in call order, so BuiltinToolNames and BuiltinToolDefs list the tools in this
  // order.
  auto add = [&defs](std::string name, std::string description, ArgsSchemaList schema) {
    ToolDef def;
    def.Name = std::move(name);
    def.Description = std::move(description);
    def.ArgsSchema = std::move(schema);
    defs.push_back(std::move(def));
  };

  // The description teaches the model how to insert with Edit: the anchor lines appear in both
  // old_string and new_string. The WRONG example shows text being lost when they are not.
  add("Edit", kEditDescription,
      {{"path", "string (required)"},
       {"old_string", "string (required) — exact text to replace"},
       {"new_string", "string (required) — replacement text"},
       {"replace_all", "bool (optional, default false)"}});
  add("InsertAfter", InsertDescription("after"), InsertSchema("after"));
  add("InsertBefore", InsertDescription("before"), InsertSchema("before"));
  add("Read", "Read a file. Use offset+limit to read a specific line range.",
      {{"path", "string (required)"},
       {"offset", "int (optional, 1-indexed first line, default 1)"},
       {"limit", "int (optional, max lines to return, default: all)"}});
  add("Write", "Create or overwrite a file. Always provide the full file content in the content field.",
      {{"path", "string (required)"}, {"content", "string (required) — full file content"}});
  add("Glob", "Find files matching a glob pattern (supports ** recursive)", {{"pattern", "string (required)"}});
  add("Grep", kGrepDescription,
      {{"pattern", "string (required) — regex pattern"},
       {"path", "string (optional, default: .) — file or directory to search"},
       {"output_mode", "\"content\" | \"files_with_matches\" | \"count\" (default: \"content\")"},
       {"ignore_case", "bool (optional, default false) — case-insensitive matching"},
       {"multiline", "bool (optional, default false) — allow . to match newlines"},
       {"A", "int (optional) — lines of context after match"},
       {"B", "int (optional) — lines of context before match"},
       {"context", "int (optional) — symmetric context lines (shorthand for -A and -B)"},
       {"head_limit", "int (optional, default 250) — max result entries"},
       {"offset", "int (optional, default 0) — skip first N results"},
       {"glob", "string (optional) — file glob filter (e.g. '*.go')"}});
  add("Bash", "Execute a shell command and return the output",
      {{"command", "string (required)"}, {"timeout", "int (optional, seconds, default 30)"}});
  add("GitStatus", "Show git status (modified/untracked files)", {});
  add("GitDiff", "Show git diff of changes. Optionally specify a file path.",
      {{"path", "string (optional, default: all files)"}});
  add("GitLog", "Show recent git commits", {{"count", "string (optional, default: 10)"}});
  add("GitCommit", "Stage changes and create a git commit.",
      {{"message", "string (required)"},
       {"paths", "list[string] (optional) — specific files to stage; omit to git add -A"}});
  add("GitPush", "Push commits to a remote repository.",
      {{"remote", "string (optional, default: origin)"}, {"branch", "string (optional, default: current branch)"}});
  add("GitState",
      "Return structured JSON with HEAD hash, remote tracking hash, ahead/behind counts, and dirty status. Use this "
      "INSTEAD of parsing 'git pull' or 'git status' prose output when you need to compare local vs remote state "
      "precisely.",
      {});
  add("WebSearch", "Search the web via DuckDuckGo. Returns titles, URLs, snippets.",
      {{"query", "string (required)"}, {"limit", "int (optional, default 5)"}});
  add("WebFetch", "Fetch a web page URL and extract text content (HTML stripped).", {{"url", "string (required)"}});
  add("WebOpen",
      "Open a URL in the user's default browser. Works with http://, https://, and file:// URLs. Returns "
      "immediately; does NOT read page contents (use WebFetch for that).",
      {{"url", "string (required) — URL to open"}});
  // run_in_background is described as a bool, but it is only schema text; nothing here checks the
  // type.
  add("Agent",
      "Launch a subagent to autonomously handle a complex multi-step task.\n"
      "The agent runs with the same tools as the parent and reports its full output when done.\n"
      "Use run_in_background=true to start without blocking (result available via TaskGet).",
      {{"description", "(required) Short description (3-5 words) of what the agent will do"},
       {"prompt", "(required) Detailed task for the agent to perform"},
       {"subagent_type", "(optional) Hint: general-purpose, Explore, Plan"},
       {"run_in_background", "(optional) bool — start without waiting for result"}});
  add("AskUserQuestion",
      "Ask the user a clarifying question and wait for their response.\n"
      "Pauses graph execution until the user answers. Use when you need the user to make a choice or provide "
      "information before proceeding.",
      {{"questions",
        "(required) Array of question objects with fields: question (string), header (string, optional), options "
        "([]string, optional), multiSelect (bool, optional)"}});
  add("Skill", "Execute a user-invocable skill (slash command) by name.",
      {{"skill", "(required) Skill name (e.g. 'commit', 'review-pr')"},
       {"args", "(optional) Arguments to pass to the skill"}});
  add("SendMessage", "Send a message to another running agent by name or ID.",
      {{"to", "(required) Agent name or ID to send the message to"}, {"message", "(required) Message content to send"}});
  add("NotebookEdit", "Edit a Jupyter notebook cell. Supports inserting, replacing, or deleting cells.",
      {{"notebook_path", "(required) Path to the .ipynb file"},
       {"cell_type", "(required) Cell type: code or markdown"},
       {"source", "(required) New cell source content"},
       {"cell_index", "(optional) Index of cell to edit (0-based); omit to append"},
       {"edit_mode", "(optional) insert, replace, or delete"}});
  add("LSP", "Query a Language Server Protocol server for code intelligence (diagnostics, hover, references).",
      {{"method", "(required) LSP method: diagnostics, hover, definition, references"},
       {"file_path", "(required) File to query"},
       {"line", "(optional) 1-indexed line number for hover/definition/references"},
       {"character", "(optional) 0-indexed column for hover/definition/references"}});
  add("EnterPlanMode",
      "Enter plan mode: only read-only tools are allowed. Use this to explore and design an approach before "
      "writing code.",
      {});
  add("ExitPlanMode", "Exit plan mode and resume normal execution. Optionally include a plan summary.",
      {{"plan", "(optional) The implementation plan to present before resuming"}});
  add("EnterWorktree", "Create and enter an isolated git worktree for safe experimentation.",
      {{"branch", "(optional) Branch name for the worktree; auto-generated if omitted"}});
  add("ExitWorktree", "Exit the current git worktree and clean it up (if no changes were made).", {});
  add("TaskCreate", "Create a new task to track progress on a discrete step of work. Returns the task ID.",
      {{"title", "(required) Short task title"}, {"description", "(optional) Detailed description of the task"}});
  add("TaskGet", "Get details of a specific task by ID.", {{"id", "(required) Task ID"}});
  add("TaskUpdate", "Update a task's status, title, or description.",
      {{"id", "(required) Task ID"},
       {"status", "(optional) New status: pending, in_progress, completed, cancelled"},
       {"title", "(optional) Updated title"},
       {"description", "(optional) Updated description"}});
  add("TaskList", "List all tasks. Optionally filter by status.",
      {{"status", "(optional) Filter by status: pending, in_progress, completed, cancelled"}});
  add("TaskOutput", "Get the output/result of a task.", {{"id", "(required) Task ID"}});
  add("TaskStop", "Cancel a pending or running task.", {{"id", "(required) Task ID to cancel"}});
  add("CronCreate", "Create a scheduled recurring task using a cron expression.",
      {{"schedule", "(required) Cron expression (e.g. '0 9 * * 1-5' for weekdays at 9am)"},
       {"prompt", "(required) Task to run on schedule"},
       {"description", "(optional) Human-readable description of the schedule"}});
  add("CronDelete", "Delete a scheduled cron task by ID.", {{"id", "(required) Cron task ID to delete"}});
  add("CronList", "List all scheduled cron tasks.", {});
  add("RemoteTrigger", "Execute a remote trigger by name, optionally passing arguments.",
      {{"name", "(required) Trigger name"}, {"args", "(optional) Arguments to pass to the trigger"}});
  add("ToolSearch",
      "Search for available tools by name or keyword. Use 'select:ToolA,ToolB' to fetch exact tools by name, or "
      "keywords to search across tool names and descriptions.",
      {{"query", "(required) Query string: 'select:ToolName' for exact fetch, or keywords to search"},
       {"max_results", "(optional) Maximum number of results to return (default 5)"}});
  return defs;
}

// --- the document-service tools (defined, in no registry) ------------------------

std::vector<ToolDef> MakeDocumentServiceDefs() {
  // These definitions use the same add helper but go into no registry. They are reachable only
  // through DocumentServiceToolDefs, FindToolDef and BindBuiltin's name check.
  std::vector<ToolDef> defs;
  auto add = [&defs](std::string name, std::string description, ArgsSchemaList schema) {
    ToolDef def;
    def.Name = std::move(name);
    def.Description = std::move(description);
    def.ArgsSchema = std::move(schema);
    defs.push_back(std::move(def));
  };
  add("BoxList", "List all boxes (documents) in Stowbin.", {});
  add("BoxGet",
      "Get a Stowbin box (document) by its box ID. Only box IDs are accepted: drive file IDs are a DIFFERENT "
      "namespace and will return 404.",
      {{"id", "string (required) — box ID only, not a drive file ID"}});
  add("BoxGetOutline",
      "Get the outline / table of contents of a Stowbin box. Same ID namespace rules as box_get — drive file IDs "
      "will fail.",
      {{"id", "string (required) — box ID only"}});
  add("BoxCreate", "Create a new Stowbin document.", {{"title", "string (required)"}});
  add("BoxWriteMarkdown",
      "Write markdown content to a Stowbin document. Content is inserted after after_block_id (default: start of "
      "document).",
      {{"id", "string (required) — box ID"},
       {"markdown", "string (required) — markdown text to write"},
       {"after_block_id", "string (optional, default: __START__) — insert after this block"}});
  add("BoxUpdateText", "Update the text of a specific block inside a Stowbin document.",
      {{"id", "string (required) — box ID"},
       {"block_id", "string (required) — block to update"},
       {"text", "string (required) — new text content"}});
  add("Search", "Full-text search across all Stowbin content (boxes, drive, docs).", {{"query", "string (required)"}});
  add("DriveSearch", "Search files in Stowbin Drive by keyword.",
      {{"query", "string (required) — search keyword"},
       {"limit", "int (optional, default 10, max 50) — number of results"},
       {"file_type", "string (optional) — filter by file extension (e.g. 'hwp', 'pdf', 'docx', 'pptx', 'xlsx')"}});
  add("DriveList", "List files of a Stowbin Drive folder.",
      {{"parent_id", "string (optional) — folder UUID; omit for root"},
       {"limit", "int (optional, default 20, max 50) — number of results"}});
  add("DriveRecent", "List recently modified Stowbin Drive files, newest first.",
      {{"limit", "int (optional, default 10, max 50) — number of results"},
       {"since", "string (optional) — 기간 필터: today(오늘), yesterday(어제), this_week(이번 주), "
                 "last_week(지난주) 또는 YYYY-MM-DD(그 날짜부터)"}});
  // DriveGet and DriveOpen have no entry in ClassTable, so they keep the base definition's flags.
  add("DriveGet", "Download a Stowbin Drive file to a local path.",
      {{"id", "string (required) — drive file ID"},
       {"save_to", "string (required) — local filesystem path where the file should be written"}});
  add("DriveListByPath", "List a Stowbin Drive folder by its path.",
      {{"path", "string (optional) — Drive folder path (e.g. '51 근무기록/260417-간담회'). Omit for root."}});
  add("DriveReadText", "Extract the text of a Stowbin Drive file.", {{"id", "string (required) — drive file ID"}});
  add("DriveOpen", "Open a Stowbin Drive file with its default application.",
      {{"file_id", "string (required) — 파일 ID (drive_recent / drive_list / drive_search의 id)"},
       {"name", "string (optional) — 파일 이름"},
       {"path", "string (optional) — 드라이브 폴더 경로"}});
  add("DriveFileAction", "Open, read or download a Stowbin Drive file, using the local sync folder when possible.",
      {{"file_id", "string (required) — 파일 ID"},
       {"intent", "string (optional, default: open) — open(열기), read(텍스트 읽기), download(저장)"},
       {"name", "string (optional) — 파일 이름"},
       {"path", "string (optional) — 드라이브 폴더 경로"},
       {"modified_at", "string (optional) — 서버 수정 시각 (로컬 사본이 최신인지 확인)"},
       {"save_to", "string (optional) — intent=download일 때 저장할 로컬 경로"}});
  return defs;
}

// Each list is built once, on first use, inside a function-local static, which C++ initialises
// exactly once even when several threads call at the same time.
const std::vector<ToolDef>& BaseBuiltinDefs() {
  static const std::vector<ToolDef> defs = MakeBuiltinDefs();
  return defs;
}

const std::vector<ToolDef>& BaseDocumentServiceDefs() {
  static const std::vector<ToolDef> defs = MakeDocumentServiceDefs();
  return defs;
}

// Unbound tools in this set answer kNotImplemented. Any other tool without a handler answers that
// it is not available in this build.
const std::set<std::string>& PlaceholderTools() {
  static const std::set<std::string> names = {"Skill",        "SendMessage",  "NotebookEdit", "LSP",
                                              "EnterWorktree", "ExitWorktree", "CronCreate",   "CronDelete",
                                              "CronList",     "RemoteTrigger"};
  return names;
}

// by_name maps a tool name to its bound handlers; mu guards it between BindBuiltin writes and
// Finish reads.
struct Bindings {
  std::mutex mu;
  std::map<std::string, BuiltinBinding> by_name;
};

Bindings& GlobalBindings() {
  static Bindings b;
  return b;
}

// Optional hook that Finish calls before every lookup, so that handlers can be bound by it before
// any definition is finished. It is atomic, so storing and loading it need no lock.
std::atomic<void (*)()> g_family_binder{nullptr};

// A copy of the base definition with its handler side and class applied.
ToolDef Finish(const ToolDef& base) {
  // The binder runs before mu is taken. If it calls BindBuiltin, which locks mu, holding the
  // non-recursive mutex here would deadlock. It runs on every Finish, not only once.
  if (auto bind = g_family_binder.load()) bind();
  ToolDef def = base;
  {
    auto& b = GlobalBindings();
    std::lock_guard lock(b.mu);
    auto it = b.by_name.find(def.Name);
    // Without a binding, the base definition's handler, stream handler and confirmation flag stay
    // as copied.
    if (it != b.by_name.end()) {
      def.handler = it->second.handler;
      def.streamHandler = it->second.streamHandler;
      def.NeedsConfirm = it->second.NeedsConfirm;
    }
  }
  // After this step every finished definition has a handler, so a caller can always invoke it and
  // get text back.
  if (!def.handler) {
    if (PlaceholderTools().count(def.Name) != 0) {
      def.handler = [](const core::Ctx&, const Args&) { return std::string(kNotImplemented); };
    } else {
      // The text is captured by value, so each handler keeps its own copy. GitPush, for example,
      // is not a placeholder and answers "Error: GitPush is not available in this build" when
      // nothing is bound.
      std::string text = "Error: " + def.Name + " is not available in this build";
      def.handler = [text](const core::Ctx&, const Args&) { return text; };
    }
  }
  // The class comes last, so its flags override those copied from the base definition and from any
  // binding.
  ApplyClass(def);
  return def;
}

}  // namespace

// Tools not listed here, such as GitPush, GitState, DriveGet and DriveOpen, keep the flags of
// their base definition. Bash is the only entry written inline; its second field is true, where
// every shared class has false.
const std::map<std::string, toolClass>& ClassTable() {
  static const std::map<std::string, toolClass> table = {
      {"Read", kROCSBig},
      {"Write", kNone},
      {"Edit", kNone},
      {"InsertAfter", kNone},
      {"InsertBefore", kNone},
      {"Glob", kROCS},
      {"Grep", kROCSBig},
      {"Bash", {false, true, false, kLargeResult}},
      {"GitStatus", kROCS},
      {"GitLog", kROCS},
      {"GitDiff", kROCSBig},
      {"GitCommit", kNone},
      {"WebSearch", kROCSBig},
      {"WebFetch", kROCSBig},
      {"WebOpen", kRO},
      {"Agent", kROCS},
      {"AskUserQuestion", kRO},
      {"EnterPlanMode", kNone},
      {"ExitPlanMode", kRO},
      {"TaskGet", kROCS},
      {"TaskList", kROCS},
      {"TaskOutput", kROCS},
      {"TaskCreate", kNone},
      {"TaskUpdate", kNone},
      {"TaskStop", kNone},
      {"ToolSearch", kROCS},
      {"LSP", kROCS},
      {"CronList", kROCS},
      {"Skill", kNone},
      {"SendMessage", kNone},
      {"NotebookEdit", kNone},
      {"EnterWorktree", kNone},
      {"ExitWorktree", kNone},
      {"CronCreate", kNone},
      {"CronDelete", kNone},
      {"RemoteTrigger", kNone},
      // Document-service tools.
      {"BoxList", kROCS},
      {"BoxGetOutline", kROCS},
      {"DriveSearch", kROCS},
      {"DriveList", kROCS},
      {"DriveRecent", kROCS},
      {"DriveListByPath", kROCS},
      {"BoxGet", kROCSBig},
      {"DriveReadText", kROCSBig},
      {"Search", kROCSBig},
      {"DriveFileAction", kNone},
      {"BoxCreate", kNone},
      {"BoxWriteMarkdown", kNone},
      {"BoxUpdateText", kNone},
  };
  return table;
}

// Only built-in names are included, in definition order, computed once; document-service names are
// left out.
const std::vector<std::string>& BuiltinToolNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& def : BaseBuiltinDefs()) out.push_back(def.Name);
    return out;
  }();
  return names;
}

// Replaces any earlier binder. Storing nullptr turns the hook off, because Finish skips a null
// binder.
void SetFamilyBinder(void (*bind)()) { g_family_binder.store(bind); }

// A name found in neither list is not stored and gives false. Binding the same name again replaces
// the earlier binding. The scan does not stop at the first match, but the result is the same.
bool BindBuiltin(const std::string& name, BuiltinBinding binding) {
  bool known = false;
  for (const auto* defs : {&BaseBuiltinDefs(), &BaseDocumentServiceDefs()}) {
    for (const auto& def : *defs) known = known || def.Name == name;
  }
  if (!known) return false;
  auto& b = GlobalBindings();
  std::lock_guard lock(b.mu);
  b.by_name[name] = std::move(binding);
  return true;
}

// Flags are overwritten only for listed tools. MaxResultChars changes only when the class limit is
// positive, so kRO and kROCS keep the tool's own limit; the Read class, for example, sets 32768.
void ApplyClass(ToolDef& tool) {
  const auto& table = ClassTable();
  auto it = table.find(tool.Name);
  if (it == table.end()) return;
  tool.ReadOnly = it->second.readOnly;
  tool.Destructive = it->second.destructive;
  tool.ConcurrencySafe = it->second.concurrencySafe;
  if (it->second.maxResultChars > 0) tool.MaxResultChars = it->second.maxResultChars;
}

// Every definition is finished anew on each call, so bindings made after an earlier call are
// picked up.
std::vector<ToolDef> BuiltinToolDefs() {
  std::vector<ToolDef> out;
  for (const auto& base : BaseBuiltinDefs()) out.push_back(Finish(base));
  return out;
}

std::vector<ToolDef> DocumentServiceToolDefs() {
  std::vector<ToolDef> out;
  for (const auto& base : BaseDocumentServiceDefs()) out.push_back(Finish(base));
  return out;
}

// The built-in list is searched first, so a name present in both lists would resolve to the
// built-in one. An unknown name gives nullopt without running Finish or the binder.
std::optional<ToolDef> FindToolDef(const std::string& name) {
  for (const auto* defs : {&BaseBuiltinDefs(), &BaseDocumentServiceDefs()}) {
    for (const auto& def : *defs) {
      if (def.Name == name) return Finish(def);
    }
  }
  return std::nullopt;
}

// Only built-in definitions are added; the document-service tools never enter this registry.
std::shared_ptr<Registry> NewBuiltinRegistry() {
  auto reg = std::make_shared<Registry>();
  for (auto& def : BuiltinToolDefs()) reg->Add(std::move(def));
  return reg;
}

// The command is embedded verbatim between blank lines, and the only answers offered are yes and
// no.
AskRequest BashDestructiveQuestion(const std::string& command) {
  AskRequest req;
  req.Question = "[안전 게이트] Destructive 명령이 감지됩니다:\n\n  " + command +
                 "\n\n실행 전 확인사항:\n"
                 "ㅇ git status — 현재 변경사항 확인 완료?\n"
                 "ㅇ git stash push — 미저장 변경사항 백업 완료?\n"
                 "ㅇ git rev-parse HEAD — 현재 해시 기록 완료?\n\n"
                 "위 사항을 확인했습니까? (yes/no)";
  req.Options = {"yes", "no"};
  return req;
}

AskRequest DriveOpenDownloadQuestion(const std::string& file_name) {
  AskRequest req;
  // An empty file name is replaced by a generic word, so the question never shows empty quotes.
  req.Question = "'" + (file_name.empty() ? std::string("파일") : file_name) + "' 파일을 다운로드하고 열까요?";
  req.Options = {"예", "아니오"};
  return req;
}

}  // namespace tavrune::tools

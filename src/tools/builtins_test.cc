/*
 * Exercises the built-in tool set through the functions declared in builtins.h. It checks the
 * order of the 38 names and each tool's flags after the class table is applied, and the class
 * table rows. It also checks that document-service definitions stay out of the registry, that
 * model-facing texts and argument tables are exact, and how handler binding, placeholder answers
 * and the shell confirmation question behave. Registries come from NewBuiltinRegistry, and flags
 * are read into a small comparable tuple. One test changes the process-wide binding of DriveOpen
 * and rebinds the drive family at its end, because other tests in this binary expect the families
 * bound.
 */
#include "tools/builtins.h"

#include <set>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "tools/drive.h"

namespace tavrune::tools {
namespace {

// Holds the four class fields in the order of toolClass; the defaulted == compares all four, and
// each failing check names its tool through <<.
struct Flags {
  bool ro, d, cs;
  std::int64_t max;
  bool operator==(const Flags&) const = default;
};

// Every built-in tool in list order, with its flags after the class overlay.
const std::vector<std::pair<std::string, Flags>> kExpected = {
    {"Edit", {false, false, false, 0}},         {"InsertAfter", {false, false, false, 0}},
    {"InsertBefore", {false, false, false, 0}}, {"Read", {true, false, true, 32768}},
    {"Write", {false, false, false, 0}},        {"Glob", {true, false, true, 0}},
    {"Grep", {true, false, true, 32768}},       {"Bash", {false, true, false, 32768}},
    {"GitStatus", {true, false, true, 0}},      {"GitDiff", {true, false, true, 32768}},
    {"GitLog", {true, false, true, 0}},         {"GitCommit", {false, false, false, 0}},
    {"GitPush", {false, false, false, 0}},      {"GitState", {false, false, false, 0}},
    {"WebSearch", {true, false, true, 32768}},  {"WebFetch", {true, false, true, 32768}},
    {"WebOpen", {true, false, false, 0}},       {"Agent", {true, false, true, 0}},
    {"AskUserQuestion", {true, false, false, 0}}, {"Skill", {false, false, false, 0}},
    {"SendMessage", {false, false, false, 0}},  {"NotebookEdit", {false, false, false, 0}},
    {"LSP", {true, false, true, 0}},            {"EnterPlanMode", {false, false, false, 0}},
    {"ExitPlanMode", {true, false, false, 0}},  {"EnterWorktree", {false, false, false, 0}},
    {"ExitWorktree", {false, false, false, 0}}, {"TaskCreate", {false, false, false, 0}},
    {"TaskGet", {true, false, true, 0}},        {"TaskUpdate", {false, false, false, 0}},
    {"TaskList", {true, false, true, 0}},       {"TaskOutput", {true, false, true, 0}},
    {"TaskStop", {false, false, false, 0}},     {"CronCreate", {false, false, false, 0}},
    {"CronDelete", {false, false, false, 0}},   {"CronList", {true, false, true, 0}},
    {"RemoteTrigger", {false, false, false, 0}}, {"ToolSearch", {true, false, true, 0}},
};

// Reads the flags in the same order as Flags, so the brace rows of kExpected line up field for
// field.
Flags FlagsOf(const ToolDef& t) { return {t.ReadOnly, t.Destructive, t.ConcurrencySafe, t.MaxResultChars}; }

// Names and registry entries are compared by index, so a new tool needs its kExpected row inserted
// at the same position as in the built-in list.
TEST(BuiltinsTest, ListOrderAndFlagsAfterOverlay) {
  ASSERT_EQ(BuiltinToolNames().size(), 38u);
  auto reg = NewBuiltinRegistry();
  ASSERT_EQ(reg->Size(), kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    const auto& [name, flags] = kExpected[i];
    EXPECT_EQ(BuiltinToolNames()[i], name);
    EXPECT_EQ(reg->All()[i]->Name, name);
    EXPECT_TRUE(FlagsOf(*reg->All()[i]) == flags) << name;
  }
  // A second registry in the same process carries the same flags.
  auto again = NewBuiltinRegistry();
  // Applying the class table must give the same flags on every registry build; the lookup is by
  // name, so only flags are compared here, not the order of the second registry.
  for (const auto& t : reg->All()) EXPECT_TRUE(FlagsOf(*again->Get(t->Name)) == FlagsOf(*t)) << t->Name;
}

// GitPush, GitState, DriveGet and DriveOpen have no row, so they keep the flags of their own
// definitions, which the expectations require to be all false with limit 0.
TEST(BuiltinsTest, ClassTableRows) {
  const auto& table = ClassTable();
  EXPECT_EQ(table.size(), 49u);
  EXPECT_EQ(table.count("GitPush"), 0u);
  EXPECT_EQ(table.count("GitState"), 0u);
  EXPECT_EQ(table.count("DriveGet"), 0u);
  EXPECT_EQ(table.count("DriveOpen"), 0u);
  // Every built-in but GitPush and GitState has a row.
  for (const auto& name : BuiltinToolNames()) {
    if (name != "GitPush" && name != "GitState") {
      EXPECT_EQ(table.count(name), 1u) << name;
    }
  }
  // The three sets are disjoint groups of classed document tools sorted by expected flags; any
  // document tool outside them must end with every flag false and limit 0.
  const std::set<std::string> docs_ro = {"BoxList", "BoxGetOutline", "DriveSearch", "DriveList", "DriveRecent",
                                          "DriveListByPath"};
  const std::set<std::string> docs_big = {"BoxGet", "DriveReadText", "Search"};
  const std::set<std::string> docs_plain = {"DriveFileAction", "BoxCreate", "BoxWriteMarkdown", "BoxUpdateText"};
  const auto docs = DocumentServiceToolDefs();
  // The + 2 is DriveGet and DriveOpen, which are defined but unclassed: 6 + 3 + 4 + 2 = 15
  // definitions. The 36 classed built-ins plus these 13 classed document tools give the 49 rows.
  EXPECT_EQ(docs.size(), docs_ro.size() + docs_big.size() + docs_plain.size() + 2);  // + DriveGet, DriveOpen
  for (const auto& def : docs) {
    Flags want{false, false, false, 0};
    if (docs_ro.count(def.Name)) want = {true, false, true, 0};
    if (docs_big.count(def.Name)) want = {true, false, true, 32768};
    EXPECT_TRUE(FlagsOf(def) == want) << def.Name;
  }
  // The document-service tools are in no registry.
  auto reg = NewBuiltinRegistry();
  for (const auto& def : DocumentServiceToolDefs()) EXPECT_FALSE(reg->Has(def.Name)) << def.Name;
}

// These texts are what the model reads, so they are compared exactly and must change together with
// the definitions.
TEST(BuiltinsTest, ModelFacingTextsAreExact) {
  auto reg = NewBuiltinRegistry();
  EXPECT_EQ(reg->Get("Agent")->Description,
            "Launch a subagent to autonomously handle a complex multi-step task.\n"
            "The agent runs with the same tools as the parent and reports its full output when done.\n"
            "Use run_in_background=true to start without blocking (result available via TaskGet).");
  const std::string edit = reg->Get("Edit")->Description;
  // The escaped \\n in the expected fragment is a literal backslash-n inside the description, not
  // a line break, so it does not add to the 13 lines.
  EXPECT_EQ(core::Split(edit, "\n").size(), 13u);
  EXPECT_TRUE(core::Contains(edit, "\n    old_string = \"B\\nC\"  new_string = \"B\\nNEW_LINE\\nC\"\n"));
  EXPECT_TRUE(core::EndsWith(edit, "\n- Use Write to create new files or fully rewrite"));
  // 48 characters are the 47 of the first sentence plus its newline.
  EXPECT_EQ(reg->Get("InsertBefore")->Description.substr(0, 48), "Insert new lines before a matching anchor line.\n");

  // ArgsSchema is an ordered list of name and text pairs, so positions such as index 2 are fixed
  // by the definition.
  const auto& grep = reg->Get("Grep")->ArgsSchema;
  ASSERT_EQ(grep.size(), 11u);
  EXPECT_EQ(grep[2].first, "output_mode");
  EXPECT_EQ(grep[2].second, "\"content\" | \"files_with_matches\" | \"count\" (default: \"content\")");
  EXPECT_EQ(reg->Get("GitCommit")->ArgsSchema[1].second,
            "list[string] (optional) — specific files to stage; omit to git add -A");
  EXPECT_EQ(reg->Get("InsertBefore")->ArgsSchema[2].second, "string (required) — code to insert before the anchor line");

  // BuildDocs writes "## Name", the description, an "Args:" block of "  - name: text" lines when
  // the tool has arguments, and a blank line between tools; GitStatus shows the case with no Args
  // block.
  const std::string docs = reg->BuildDocs();
  EXPECT_TRUE(core::Contains(docs, "## GitStatus\nShow git status (modified/untracked files)\n\n## GitDiff\n"));
  EXPECT_TRUE(core::Contains(docs, "## Read\nRead a file. Use offset+limit to read a specific line range.\nArgs:\n"
                                   "  - path: string (required)\n"
                                   "  - offset: int (optional, 1-indexed first line, default 1)\n"
                                   "  - limit: int (optional, max lines to return, default: all)\n\n"));
}

TEST(BuiltinsTest, HandlersPlaceholdersAndBinding) {
  auto ctx = core::Background();
  // Other tests of this binary bind the tool families for the whole process: DriveOpen is
  // unbound here to see the text of a tool without a handler, and bound again at the end.
  ASSERT_TRUE(BindBuiltin("DriveOpen", {}));
  auto reg = NewBuiltinRegistry();
  for (const char* name : {"Skill", "SendMessage", "NotebookEdit", "LSP", "EnterWorktree", "ExitWorktree",
                           "CronCreate", "CronDelete", "CronList", "RemoteTrigger"}) {
    // Placeholder tools answer kNotImplemented whatever the arguments.
    EXPECT_EQ(reg->Get(name)->Call(ctx, {{"x", 1}}), "not implemented") << name;
  }
  auto unbound = FindToolDef("DriveOpen");
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(unbound->Call(ctx, {{"path", "a"}}), "Error: DriveOpen is not available in this build");
  // An unbound tool has no confirmation function either.
  EXPECT_FALSE(unbound->NeedsConfirm);

  // A name without a definition is refused rather than added.
  EXPECT_FALSE(BindBuiltin("NoSuchTool", {}));
  // The stream handler is left empty; the confirmation function returns the download question for
  // an empty file name.
  ASSERT_TRUE(BindBuiltin("DriveOpen", {[](const core::Ctx&, const Args&) { return std::string("opened"); }, nullptr,
                                        [](const Args&) { return std::optional(DriveOpenDownloadQuestion("")); }}));
  // Looking the tool up again picks up the binding that was just made.
  auto drive_open = FindToolDef("DriveOpen");
  ASSERT_TRUE(drive_open.has_value());
  EXPECT_EQ(drive_open->Call(ctx, {}), "opened");
  ASSERT_TRUE(drive_open->NeedsConfirm);
  auto question = drive_open->NeedsConfirm({});
  ASSERT_TRUE(question.has_value());
  // The empty file name is replaced by a fixed word inside the quotes of the question.
  EXPECT_EQ(question->Question, "'파일' 파일을 다운로드하고 열까요?");
  EXPECT_EQ(question->Options, (std::vector<std::string>{"예", "아니오"}));
  ASSERT_TRUE(BindBuiltin("DriveOpen", {}));  // back to unbound
  EXPECT_EQ(FindToolDef("DriveOpen")->Call(ctx, {}), "Error: DriveOpen is not available in this build");
  // Rebinds the drive family so that later tests in this process find DriveOpen bound again.
  BindDriveTools();
}

// The question has an empty AskID and the options yes and no, and it embeds the command indented
// by two spaces between blank lines.
TEST(BuiltinsTest, BashQuestion) {
  auto q = BashDestructiveQuestion("git reset --hard");
  EXPECT_EQ(q.AskID, "");
  EXPECT_EQ(q.Options, (std::vector<std::string>{"yes", "no"}));
  EXPECT_EQ(q.Question,
            "[안전 게이트] Destructive 명령이 감지됩니다:\n\n  git reset --hard\n\n실행 전 확인사항:\n"
            "ㅇ git status — 현재 변경사항 확인 완료?\nㅇ git stash push — 미저장 변경사항 백업 완료?\n"
            "ㅇ git rev-parse HEAD — 현재 해시 기록 완료?\n\n위 사항을 확인했습니까? (yes/no)");
}

}  // namespace
}  // namespace tavrune::tools

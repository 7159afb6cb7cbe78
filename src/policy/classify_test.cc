/*
 * Checks ClassifyBash against a table of commands, each with the level it must get and a reason,
 * then checks the four base pieces from the header on their own. The table starts with the plain
 * base tables and moves through the cases the shell-aware layer adds: redirections into files,
 * separators the base split misses, substitutions and subshells, wrapper programs, quoting of the
 * program name, Unicode look-alikes, very long lines, writing options of read-only programs and
 * git subcommands, abbreviated long options, evaluating expansions, carriage returns and words as
 * bash expands them. Each failure message names the command, shortened when long, together with
 * the row's reason.
 */
#include "policy/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrune::policy {
namespace {

// One table row: the command text, the level ClassifyBash must return for it, and a short reason
// that is printed only when the row fails.
struct Case {
  // Held as std::string rather than a view so that rows can be built at run time, as the long
  // listing and the deeply nested parentheses are.
  std::string command;
  // One of BashSafe, BashMutating or BashDestructive. EXPECT_EQ compares the raw BashLevel
  // integers, so a mismatch prints 0, 1 or 2 rather than a name.
  BashLevel level;
  // Static text, streamed into the failure message after the command.
  const char* why;
};

// EXPECT_EQ does not stop the test, so every row is checked and one run reports all the rows that
// disagree, not just the first.
TEST(ClassifyBash, Table) {
  // ls followed by one word of 200000 a's gives a line of 200003 bytes. The row with it alone must
  // stay safe, and the rows that append ' ; rm -rf build' or ' > out' check that something at the
  // very end of such a line is still found.
  const std::string long_listing = "ls " + std::string(200000, 'a');
  // Rows are grouped by the behaviour they pin down. Within a group, safe rows sit next to rows
  // that differ by one word or flag, such as git branch against git branch newfeature or date -d
  // against date -s, so each pair fixes one side of a boundary. Several rows are mutating only
  // because the text cannot be known, such as a $X argument, an unquoted glob among find's
  // arguments or a bracket pattern in the program's place. These hold the rule that uncertainty
  // never comes out as safe. The fullwidth semicolon row is one unknown word, so it is mutating
  // and not destructive.
  const Case cases[] = {
      // The base tables.
      {"", BashSafe, "empty"},
      {"   \t ", BashSafe, "blank"},
      {"git status && git diff", BashSafe, "both read-only git"},
      {"git status; git push", BashMutating, "git push is a mutating pattern"},
      {"git status; git push --force", BashDestructive, "force push"},
      {"ls -la | grep foo", BashSafe, "read-only first words"},
      {"python build.py > out.txt", BashMutating, "python is not listed"},
      {"rm -rf build", BashDestructive, "rm with -r"},
      {"rm file.txt", BashMutating, "plain rm"},
      {"find . -name x", BashSafe, "find that only lists"},
      {"git -C repo status", BashMutating, "an option before the subcommand"},
      {"DROP TABLE users;", BashDestructive, "SQL drop, any case"},
      {"drop table", BashMutating, "the keyword needs a blank after it"},
      {"git log --oneline -5", BashSafe, "read-only git"},
      {"cat a.txt | wc -l", BashSafe, "read-only pipeline"},
      {"grep -rn \"TODO\" src 2>/dev/null | head -20", BashSafe, "error output thrown away"},
      {"ls > /dev/null 2>&1", BashSafe, "output thrown away"},
      {"echo \"$(date)\"", BashSafe, "a read-only substitution"},
      {"grep \"rm -rf\" notes.txt", BashSafe, "a quoted pattern is not a command"},
      {"git push -f origin main", BashDestructive, "short force flag"},
      {"chmod -R 755 .", BashDestructive, "recursive chmod"},
      {"dd if=/dev/zero of=/dev/sda", BashDestructive, "disk overwrite"},
      {":(){ :|:& };:", BashDestructive, "fork bomb, seen on the whole line"},

      // Output into files: the base table calls these safe because the first word reads.
      {"echo hello > out.txt", BashMutating, "redirect into a file"},
      {"echo hello >> ~/.bashrc", BashMutating, "append to a dotfile"},
      {"cat /etc/hosts > /tmp/h", BashMutating, "redirect to an absolute path"},
      {"echo x>out", BashMutating, "redirect without blanks"},
      {"ls &> log.txt", BashMutating, "both streams into a file"},
      {"printf x 1<>f", BashMutating, "read-write open creates the file"},
      {"git log > /tmp/log.txt", BashMutating, "read-only git writing a file"},
      {"echo \"a > b\"", BashSafe, "a quoted > is no redirect"},

      // Chains and separators the base split misses.
      {"ls & rm notes.txt", BashMutating, "a single & runs both"},
      {"ls\nrm notes.txt", BashMutating, "a newline separates commands"},
      {"ls\nrm -rf build", BashDestructive, "destructive after a newline"},
      {"ls || touch x", BashMutating, "or-chain"},
      {"cat a | tee b", BashMutating, "tee writes"},

      // Subshells, groups and substitutions.
      {"echo $(rm -rf build)", BashDestructive, "command substitution"},
      {"echo `rm -rf build`", BashDestructive, "backquotes"},
      {"echo \"$(rm notes.txt)\"", BashMutating, "substitution inside double quotes"},
      {"(rm -rf build)", BashDestructive, "subshell"},
      {"{ rm -rf build; }", BashDestructive, "group"},
      {"ls $(touch x)", BashMutating, "mutating substitution in an argument"},
      {"cat <(rm -rf build)", BashDestructive, "process substitution"},
      {"echo ${X:-$(rm -rf build)}", BashDestructive, "substitution in a parameter default"},
      {"echo $((1+$(rm -rf build)))", BashDestructive, "substitution inside arithmetic"},
      {"echo 'rm -rf build' $(echo ok)", BashSafe, "single quotes are data"},
      {"echo $(", BashMutating, "unbalanced: cannot be read"},
      {"echo 'unterminated", BashMutating, "unbalanced quote"},
      {std::string(100, '(') + "ls" + std::string(100, ')'), BashMutating, "nesting too deep to follow"},
      {"cat <<EOF\nrm is just text here\nEOF", BashSafe, "a here-document body is data"},
      {"cat <<EOF > notes.md\nhello\nEOF", BashMutating, "here-document written to a file"},
      {"cat <<EOF\n$(rm -rf build)\nEOF", BashDestructive, "substitution in an unquoted here-document"},

      // Other shells and wrappers.
      {"bash -c 'rm -rf build'", BashDestructive, "a script handed to another shell"},
      {"sh -c \"ls\"", BashMutating, "any script run through a shell needs a rule"},
      {"eval \"rm -rf build\"", BashDestructive, "eval"},
      {"sudo ls", BashMutating, "sudo is not read-only"},
      {"sudo rm -rf /", BashDestructive, "sudo rm"},
      {"FOO=1 ls", BashMutating, "environment prefix"},
      {"LD_PRELOAD=./x.so cat a", BashMutating, "environment prefix that changes the program"},
      {"env rm notes.txt", BashMutating, "env runs its command"},
      {"env -S 'rm -rf build'", BashDestructive, "env -S splits a command line"},
      {"env X=1 ls", BashMutating, "env with an assignment"},
      {"env", BashSafe, "env alone prints"},
      {"ls | xargs rm -rf", BashDestructive, "xargs rm"},

      // Quoting tricks around the program name.
      {"\\rm -rf build", BashDestructive, "backslash before the name"},
      {"'rm' -rf build", BashDestructive, "quoted name"},
      {"r\"\"m -rf build", BashDestructive, "empty quotes inside the name"},
      {"\"touch\" x", BashMutating, "quoted mutating name"},
      {"l's' > x", BashMutating, "quoted read-only name still redirects"},

      // Unicode look-alikes are never taken for the listed programs.
      {"ｌｓ", BashMutating, "fullwidth letters"},
      {"ls\u00a0-la", BashMutating, "no-break space is part of the word"},
      {"гm -rf build", BashMutating, "Cyrillic letter in the name"},
      {"ls；rm -rf build", BashMutating, "a fullwidth semicolon separates nothing: one unknown program"},

      // Very long lines.
      {long_listing, BashSafe, "long but harmless"},
      {long_listing + " ; rm -rf build", BashDestructive, "destructive at the end of a long line"},
      {long_listing + " > out", BashMutating, "redirect at the end of a long line"},

      // Read-only programs with options that write or run programs.

      {"find . -exec touch {} ;", BashMutating, "find -exec"},
      {"find . -fprint list.txt", BashMutating, "find -fprint writes"},
      {"fd -e tmp -x touch", BashMutating, "fd -x runs a program"},
      {"rg --pre ./run.sh foo", BashMutating, "rg --pre runs a program"},
      {"date -s '2020-01-01'", BashMutating, "date -s sets the clock"},
      {"date +%Y-%m-%d", BashSafe, "date prints"},
      {"date -d tomorrow", BashSafe, "date -d computes"},
      {"hostname newname", BashMutating, "hostname NAME renames the host"},
      {"hostname -f", BashSafe, "hostname prints"},
      {"history -c", BashMutating, "history -c clears"},
      {"history 20", BashSafe, "history lists"},
      {"less -o copy.txt log", BashMutating, "less -o writes a log file"},
      {"less '+!touch x' f", BashMutating, "less runs a shell command"},
      {"man -P 'touch x' ls", BashMutating, "man with a pager command"},
      {"info -o out.txt ls", BashMutating, "info -o writes"},
      {"file -C -m magic", BashMutating, "file -C compiles into a file"},

      // Read-only git subcommands used to change things.
      {"git branch", BashSafe, "lists branches"},
      {"git branch -a -v", BashSafe, "lists branches"},
      {"git branch --contains abc123", BashSafe, "lists branches"},
      {"git branch newfeature", BashMutating, "creates a branch"},
      {"git branch -D old", BashMutating, "deletes a branch"},
      {"git branch -m old new", BashMutating, "renames a branch"},
      {"git branch --list 'feat*'", BashSafe, "lists matching branches"},
      {"git tag", BashSafe, "lists tags"},
      {"git tag -l 'v1.*'", BashSafe, "lists matching tags"},
      {"git tag v1.0", BashMutating, "creates a tag"},
      {"git tag -d v1.0", BashMutating, "deletes a tag"},
      {"git remote -v", BashSafe, "lists remotes"},
      {"git remote show origin", BashSafe, "shows a remote"},
      {"git remote add evil https://x", BashMutating, "adds a remote"},
      {"git remote set-url origin x", BashMutating, "changes a remote"},
      {"git config user.name", BashSafe, "reads a key"},
      {"git config --get user.email", BashSafe, "reads a key"},
      {"git config --list", BashSafe, "lists"},
      {"git config user.name Eve", BashMutating, "sets a key"},
      {"git config --unset user.name", BashMutating, "removes a key"},
      {"git config core.pager 'touch x'", BashMutating, "sets a command"},
      {"git worktree list", BashSafe, "lists worktrees"},
      {"git worktree add ../x", BashMutating, "adds a worktree"},
      {"git reflog", BashSafe, "shows the reflog"},
      {"git reflog expire --all", BashMutating, "expires the reflog"},
      {"git diff --output=patch.txt", BashMutating, "diff written to a file"},
      {"git log --output patch.txt", BashMutating, "log written to a file"},
      {"git grep -O'touch x' foo", BashMutating, "grep with a pager command"},
      {"git grep -n foo", BashSafe, "searches"},

      // Long options abbreviated: programs and git take any unambiguous prefix.
      {"env --spl='rm -fr d'", BashDestructive, "--split-string abbreviated"},
      {"env --s='rm -fr d'", BashDestructive, "--split-string by its first letter"},
      {"env -vS'rm -fr d'", BashDestructive, "-S inside a cluster, value attached"},
      {"env -iS 'touch x'", BashMutating, "-S in a cluster, value in the next word"},
      {"git config --remo user", BashMutating, "--remove-section abbreviated"},
      {"git config --unset-a user.name", BashMutating, "--unset-all abbreviated"},
      {"git grep --open=cmd foo", BashMutating, "--open-files-in-pager abbreviated"},
      {"date --s='2020-01-01'", BashMutating, "--set abbreviated"},
      {"less --log-fi=x f", BashMutating, "--log-file abbreviated"},
      {"git diff --outp=x", BashMutating, "--output abbreviated"},
      {"git reset --har HEAD~1", BashDestructive, "--hard abbreviated"},
      {"git push --forc origin main", BashDestructive, "--force abbreviated"},
      {"git push origin +main", BashDestructive, "a forced refspec"},
      {"git diff --stat", BashSafe, "an option that is no prefix of a writing one"},

      // Expansions that evaluate text as code.
      {"printf -v x '%s' '$(touch y)'; echo ${x@P}", BashMutating, "printf -v, then prompt expansion"},
      {"echo ${x@P}", BashMutating, "prompt expansion runs substitutions in the value"},
      {"printf -v 'a[$(touch y)]' x", BashMutating, "printf -v into an evaluated subscript"},
      {"printf '%s\\n' hello", BashSafe, "printf that prints"},
      {"echo $[i]", BashMutating, "old-style arithmetic on a name"},
      {"echo $((i + 1))", BashMutating, "arithmetic on a name"},
      {"echo $((1 + 0x10))", BashSafe, "arithmetic on numbers"},
      {"echo ${a[i]}", BashMutating, "a subscript is arithmetic"},
      {"echo ${a[0]} ${#a[@]}", BashSafe, "plain subscripts"},
      {"echo ${!x}", BashMutating, "indirection evaluates a subscript in the value"},
      {"echo ${s:i:2}", BashMutating, "a substring offset is arithmetic"},
      {"echo \"${x:-'$(rm -rf build)'}\"", BashDestructive, "single quotes are no quotes in a double-quoted default"},
      {"echo ${x:-'$(touch y)'}", BashMutating, "substitution in a quoted default"},
      {"echo $((echo<<x))\n/bin/rm -rf build", BashDestructive, "arithmetic is no here-document"},
      {"echo $((1+2))\nls", BashSafe, "arithmetic then a command"},

      // A carriage return is part of the word: bash does not start a comment after it.
      {"ls \r#&/bin/rm -rf build", BashDestructive, "CR then #: the & still separates"},
      {"ls \r#&touch x", BashMutating, "CR then #: the command after & runs"},
      {"ls # \r&touch x", BashSafe, "a comment after a blank runs to the end of the line"},

      // What bash runs after expansion.
      {"/bin/rm -fr build", BashDestructive, "program by path"},
      {"/usr/bin/ls -la", BashSafe, "read-only program by path"},
      {"sudo /bin/rm -rf /", BashDestructive, "wrapped program by path"},
      {"ls | xargs /bin/rm -rf", BashDestructive, "xargs runs a program by path"},
      {"rm${IFS}-rf${IFS}build", BashDestructive, "$IFS splits words"},
      {"rm$IFS-rf$IFS'build'", BashDestructive, "$IFS without braces"},
      {"\"rm${IFS}-rf\" build", BashMutating, "$IFS inside quotes splits nothing: an unknown program"},
      {"{rm,-rf,build}", BashDestructive, "brace expansion makes the words"},
      {"rm$IFS-rf$IFS/$X", BashDestructive, "an unknown part of a word leaves the other words known"},
      {"chown${IFS}-R${IFS}me${IFS}$(pwd)", BashDestructive, "recursive, whatever the folder"},
      {"r{m,x} -rf build", BashDestructive, "brace expansion of the name"},
      {"$'\\x72m' -rf build", BashDestructive, "ANSI-C quoting of the name"},
      {"$'\\162\\155' -rf build", BashDestructive, "ANSI-C octal escapes"},
      {"echo $'rm -rf'", BashSafe, "ANSI-C quoting of data"},
      {"/bin/r? -rf build", BashDestructive, "a pattern that may name rm"},
      {"/bin/l[s] -la", BashMutating, "a pattern in the program's place is never read-only"},
      {"$CMD -la", BashMutating, "unknown program"},
      {"$(echo ls) -la", BashMutating, "program from a substitution"},
      {"find . $X", BashMutating, "unknown argument may be -delete"},
      {"find . -name *.c", BashMutating, "a pattern argument may match a file named -delete"},
      {"find . -name '*.c'", BashSafe, "a quoted pattern"},
      {"cat \"$F\"", BashSafe, "unknown argument of a program without dangerous options"},
      {"bash -c $'rm -rf build'", BashDestructive, "ANSI-C quoted script"},

      // Destructive spellings that the patterns alone miss.
      {"rm -- *", BashDestructive, "deletes every file of the folder"},
      {"rm *.o", BashDestructive, "deletes every match"},
      {"rm --rec build", BashDestructive, "--recursive abbreviated"},
      {"rm '*.o'", BashMutating, "a quoted star names one file"},
      {"find . -name '*.tmp' -delete", BashDestructive, "find -delete"},
      {"find . -exec /bin/rm -rf {} +", BashDestructive, "find runs rm"},
      {"chmod -R 000 build", BashDestructive, "recursive chmod"},
      {"chmod -vR 000 build", BashDestructive, "recursive flag in a cluster"},
      {"chown --recursive me build", BashDestructive, "recursive chown, long option"},
      {"git clean -d -f -x", BashDestructive, "force flag after another"},
      {"git clean --forc", BashDestructive, "--force abbreviated"},
      {"git checkout -- .", BashDestructive, "discards changes of every file"},
      {"git checkout .", BashDestructive, "discards changes of every file"},
      {"git checkout main", BashMutating, "switches branches"},
      {"git restore .", BashDestructive, "discards changes"},
      {"git restore --staged .", BashMutating, "unstages only"},
      {"git -C repo reset --hard", BashDestructive, "global options before the subcommand"},
  };
  // Each row is checked on its own. The reason in the message shows which group and which boundary
  // a failing row belongs to.
  for (const auto& c : cases) {
    // Commands over 80 bytes are cut to their first 40 bytes plus an ellipsis before printing. The
    // long listing prints as 'ls ' followed by 37 a's, and the 202-byte nesting row prints as 40
    // open parentheses. Shorter commands print whole.
    std::string shown = c.command.size() > 80 ? c.command.substr(0, 40) + "…" : c.command;
    // The full command is what gets classified; the shortened text is used only in the message.
    EXPECT_EQ(ClassifyBash(c.command), c.level) << "command: " << shown << " (" << c.why << ")";
  }
}

// Calls the base pieces directly, without the shell-aware layer on top, so the base behaviour that
// ClassifyBash has to override stays pinned down here.
TEST(ClassifyBash, BasePieces) {
  // Five pieces: each of &&, ||, | and ; splits, and the blanks around each operator stay in the
  // pieces ('a ', ' b ', ...). The single & keeps 'e & f' together. The table row 'ls & rm
  // notes.txt' is mutating only because the full classifier treats & as a separator where this
  // split does not.
  EXPECT_EQ(splitChain("a && b || c | d ; e & f"),
            (std::vector<std::string>{"a ", " b ", " c ", " d ", " e & f"}));
  // Both the space and the tab before the word are skipped, and the tab after git ends it, so
  // git's arguments never appear in the result.
  EXPECT_EQ(firstToken(" \t git\tstatus"), "git");
  // Two spaces between git and the subcommand still count as directly followed, and the argument
  // HEAD does not change the answer.
  EXPECT_TRUE(isSafeGit("git  rev-parse HEAD"));
  // git alone has no subcommand, so it is not the read-only git form.
  EXPECT_FALSE(isSafeGit("git"));
  // An option before the subcommand fails the check even though log is read-only. The table row
  // 'git -C repo status' shows the same rule giving mutating.
  EXPECT_FALSE(isSafeGit("git --no-pager log"));
  // The base per-segment table alone, for the case the full classifier overrides.
  EXPECT_EQ(classifySegment("echo hello > out.txt"), BashSafe);
  // git push alone is mutating in the base table. The table row that adds --force is where it
  // becomes destructive.
  EXPECT_EQ(classifySegment("git push"), BashMutating);
}

}  // namespace
}  // namespace tavrune::policy

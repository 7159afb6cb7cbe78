// How dangerous a shell command is, from its text alone: safe (may run without a rule in
// the default mode), mutating (changes something or is not known to be harmless) or
// destructive (needs an explicit allow rule). Nothing is run.
//
// The base classification works on the command split at "&&", "||", "|" and ";", with
// fixed pattern tables and a table of commands that only read. On top of it the command
// is read the way the shell reads it (quotes, substitutions, subshells, every command
// separator, redirections), and a command that can still change something is never
// reported safe: output redirected into a file, commands inside $(...) or backquotes,
// read-only programs used with options that write or run other programs (find -delete,
// find -exec, fd -x, rg --pre, env COMMAND, date -s, history -c, less -o, ...), and the
// git subcommands of the read-only list used to create, delete or rewrite (git branch
// NAME, git tag -d, git remote add, git config KEY VALUE, git worktree add, git diff
// --output=FILE, ...). A download piped into an interpreter is destructive.
//
// The commands are classified as bash will run them: program names by their base name
// (/bin/rm is rm), words after brace expansion, ANSI-C quoting and $IFS splitting, long
// options by any prefix GNU getopt and git accept (--spl for --split-string, --har for
// --hard), a carriage return as part of a word. What cannot be known from the text (a
// program named by $X or $(...), an unknown or pattern argument of a program whose options
// can write or run things) is never read-only, nor is a line with an expansion that
// evaluates text as code ($((i)), ${a[i]}, ${!x}, ${x@P}). Destructive besides the
// patterns: rm with -r/-f or a file pattern, find -delete, recursive chmod/chown/chgrp, git
// reset --hard, clean -f, push --force or +ref, checkout or restore of paths, also behind
// git's global options and wrappers such as sudo, xargs and find -exec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::policy {

using BashLevel = std::int64_t;
inline constexpr BashLevel BashSafe = 0;
inline constexpr BashLevel BashMutating = 1;
inline constexpr BashLevel BashDestructive = 2;

BashLevel ClassifyBash(std::string_view command);

// The pieces of the base classification.
// Every "&&", "||", "|" and ";" splits (a single "&" does not).
std::vector<std::string> splitChain(std::string_view command);
// Leading spaces and tabs removed, then everything up to the next space or tab.
std::string firstToken(std::string_view segment);
// "git" followed directly by one of the read-only subcommands.
bool isSafeGit(std::string_view segment);
// One segment by the pattern tables and the read-only command table.
BashLevel classifySegment(std::string_view segment);

}  // namespace tavrune::policy

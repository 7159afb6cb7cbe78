// A quote-aware reading of a shell command line, for the permission checks: the simple
// commands it is made of (top level and nested in subshells, groups and substitutions),
// each with its words as the shell would see them after quote removal and its
// redirections. Nothing is expanded or run; anything the scanner cannot follow marks the
// parse incomplete, and callers treat that as "could do anything".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::policy {

struct ShellRedirect {
  std::string op;      // ">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<<", "<<<", "<&", ...
  std::string target;  // the word after the operator, quotes removed
  // True for an operator that opens a file for writing, unless the target is a device that
  // discards or passes output on (/dev/null, /dev/stdout, ...) or a descriptor duplication.
  bool WritesFile() const;
};

struct ShellWord {
  std::string text;  // after quote removal (substitutions left as written)
  std::string raw;   // as written
};

struct ShellCommand {
  std::vector<ShellWord> words;  // redirections excluded
  std::vector<ShellRedirect> redirects;
  std::string text;   // the command as written, from its first to its last token
  int depth = 0;      // 0 at top level; deeper inside subshells and substitutions

  // The words joined by single spaces: each word without its quotes when that leaves no
  // white space or shell syntax in it, else as written. "\rm" and 'rm' both read "rm",
  // while "a; b" stays quoted.
  std::string Normalized() const;
};

struct ShellParse {
  std::vector<ShellCommand> commands;  // in order of appearance (outer before inner)
  bool complete = true;  // false: unbalanced quotes or brackets, or nesting too deep
  bool nested = false;   // some subshell, group in brackets, or substitution
};

ShellParse ParseShell(std::string_view command);

// The command's words with leading variable assignments and wrapper commands (sudo, env,
// command, exec, nohup, time, nice, timeout, doas, builtin) and their options removed:
// the program that actually runs and its arguments.
std::vector<std::string> StripWrappers(const std::vector<ShellWord>& words);

// The command line a command hands to another shell: the script of sh, bash, zsh, ...
// with -c, or the arguments of eval. Nothing for any other command.
std::optional<std::string> InnerScript(const std::vector<ShellWord>& words);

}  // namespace tavrune::policy

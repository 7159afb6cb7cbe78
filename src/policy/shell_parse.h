// A quote-aware reading of a shell command line, for the permission checks: the simple
// commands it is made of (top level and nested in subshells, groups and substitutions),
// each with its words as the shell would see them after quote removal and its
// redirections. Nothing is run; anything the scanner cannot follow marks the parse
// incomplete, and callers treat that as "could do anything".
//
// Each word is also expanded as far as that is possible without running anything: brace
// expansion, ANSI-C quoting ($'\x72m'), $IFS (split as the default IFS splits) and quote
// removal. What depends on the environment or on other commands ($X, $(...), `...`) is
// marked unknown rather than guessed.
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

// One word of the command after expansion.
struct ShellField {
  std::string text;
  bool unknown = false;  // holds an expansion whose value is not known here ($X, $(...))
  bool glob = false;     // holds an unquoted *, ? or [ the shell matches against file names
};

struct ShellWord {
  std::string text;  // after quote removal (substitutions left as written)
  std::string raw;   // as written
  std::vector<ShellField> fields;  // what the word expands to: none, one or several words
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
  // Every word's fields, in order.
  std::vector<ShellField> Fields() const;
};

struct ShellParse {
  std::vector<ShellCommand> commands;  // in order of appearance (outer before inner)
  bool complete = true;  // false: unbalanced quotes or brackets, or nesting too deep
  bool nested = false;   // some subshell, group in brackets, or substitution
  // Some expansion evaluates text as code and may run commands that the line does not
  // show: arithmetic on names ($((i)), $[i], where i may hold "a[$(cmd)]"), array
  // subscripts, ${!name} and ${name@P}.
  bool evaluates = false;
};

ShellParse ParseShell(std::string_view command);

// The command's words with leading variable assignments and wrapper commands (sudo, env,
// command, exec, nohup, time, nice, timeout, doas, builtin) and their options removed:
// the program that actually runs and its arguments.
// Wrappers are recognised by their base name (/usr/bin/sudo is sudo).
std::vector<std::string> StripWrappers(const std::vector<ShellWord>& words);
std::vector<std::string> StripWrappers(const std::vector<std::string>& words);

// The command line a command hands to another shell: the script of sh, bash, zsh, ...
// with -c, or the arguments of eval. Nothing for any other command.
std::optional<std::string> InnerScript(const std::vector<ShellWord>& words);
std::optional<std::string> InnerScript(const std::vector<std::string>& words);

// The last path component of a program name: "/bin/rm" -> "rm".
std::string ProgramBaseName(std::string_view program);
// NAME=value or NAME+=value, as the shell reads a leading assignment.
bool IsShellAssignment(std::string_view word);

}  // namespace tavrune::policy

// The command tree: flags, subcommands, help texts, and the root run function.
#pragma once

#include <string>
#include <vector>

namespace tavrune::app {

// Command-line settings, written once by the parser.
struct Flags {
  bool verbose = false;
  bool plain = false;
  bool json = false;
  bool print_last_session = false;
  std::string connect;
  long long max_tool_result = 0;
  int port = 7373;
};

const Flags& CommandFlags();

// Result cap settings handed to result capping: maximum, head share, tail share.
struct ResultCap {
  long long max = 8000;
  long long head = 4000;
  long long tail = 2000;
};
// --max-tool-result above this is taken as this (a larger cap would never apply anyway, and
// the shares must not overflow).
inline constexpr long long kMaxToolResultLimit = 1LL << 30;
long long ClampToolResult(long long max_tool_result);
ResultCap ResultCapFor(long long max_tool_result);
const ResultCap& CurrentResultCap();

// The command line as the parser must see it: unless its first plain word selects a
// subcommand (no root-only flag before it, and the subcommand takes the words after it),
// the root's flags come first and every plain word follows "--", so that task words that
// name a subcommand stay task words.
std::vector<std::string> NormalizeCommandLine(const std::vector<std::string>& args);

// Parses and runs the command line; returns the process exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace tavrune::app

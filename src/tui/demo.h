// `tvr demo <subcommand>`: single pieces of the console interface run on their own, for
// trying them out: the command picker, the raw key bytes the console delivers, the markdown
// renderer on a given text, and the colour palette.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavrune::tui {

// Returns the exit status.
int RunDemo(const std::vector<std::string>& args);

// The key diagnostic's console input: raw bytes as the console delivers them (Windows: with
// virtual-terminal input, so cursor keys arrive as escape sequences).
class RawKeyInput {
 public:
  RawKeyInput();
  ~RawKeyInput();
  RawKeyInput(const RawKeyInput&) = delete;
  RawKeyInput& operator=(const RawKeyInput&) = delete;
  // Switches raw mode on; the error text when it cannot.
  std::optional<std::string> Enter();
  // Up to max bytes; nothing at the end of input or on a read error.
  std::optional<std::string> Read(std::size_t max);

 private:
  struct Saved;
  Saved* saved_ = nullptr;
};

// "hex: %-20s  %q" of one read.
std::string keyLogLine(const std::string& bytes);

}  // namespace tavrune::tui

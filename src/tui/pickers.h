// Two small keyboard menus drawn in place under the prompt: the command picker (opened by
// "/" as the first key, or by an ambiguous command) and the option picker (a tool's question
// with fixed options, answered with the arrow keys). Both need a console; without one they
// fall back to a numbered list read as a line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tui/commands.h"

namespace tavrune::tui {

struct PickerKey {
  enum Kind { kNone, kChar, kUp, kDown, kBackspace, kEnter, kEsc, kCtrlC };
  Kind kind = kNone;
  std::string text;  // kChar: the character(s)
};
using PickerKeySource = std::function<PickerKey()>;

// One read of raw console bytes as the pickers understand it: 3 Ctrl+C, 8/127 Backspace,
// 10/13 Enter, ESC [ A up, ESC [ B down, any other ESC sequence (and an empty read) Escape,
// otherwise the first UTF-8 character (an invalid one gives kNone).
PickerKey parsePickerInput(std::string_view bytes);

// The command picker on the console; the numbered list when raw mode is not available.
// The list follows the first word typed; what is typed after it (a command's arguments,
// "/memory 할 일") is handed back in *args when args is given.
const SlashCommand* RunSlashPicker(const std::string& query, std::string* args = nullptr);
const SlashCommand* numberPicker(const std::string& query);
// The picker loop itself on a key source (the console's, or a test's).
const SlashCommand* runSlashPickerWith(const std::string& query, const PickerKeySource& keys, std::string* args = nullptr);
// Lines the command picker has on screen (0 when nothing is drawn).
int pickerLinesDrawn();

struct OptionAnswer {
  std::string answer;
  std::int64_t index = -1;  // -1: a free answer typed in the numbered list
};
core::Result<OptionAnswer> runOptionPicker(const std::string& question, const std::vector<std::string>& options);
// Reads its line with read_line (default: one line of standard input, up to 64 KiB).
core::Result<OptionAnswer> numberOptionPicker(const std::string& question, const std::vector<std::string>& options,
                                              const std::function<core::Result<std::string>()>& read_line = nullptr);
core::Result<OptionAnswer> runOptionPickerWith(const std::string& question, const std::vector<std::string>& options,
                                               const PickerKeySource& keys);

}  // namespace tavrune::tui

// Slash commands of the interactive console: the command table (English and Korean names,
// a one-line description, a handler), the dispatcher, the saved-conversation pickers and the
// connection to the companion application's pipe server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "memory/session_store.h"
#include "tui/repl.h"

namespace tavrune::tui {

struct SlashCommand {
  std::string Name;    // "/clear"
  std::string Korean;  // "/초기화"
  std::string Short;   // one-line description
  std::function<core::Result<CommandResult>(const std::vector<std::string>& args, ReplState& state)> handler;
};

// The command table, in its fixed order.
const std::vector<SlashCommand>& Commands();

// The first command whose English name equals the word without regard to case, or whose
// Korean name equals it exactly.
const SlashCommand* lookupCommand(std::string_view word);
// The commands whose name (either, without the slash) or description the query matches
// (matchJamo; one leading "/" of the query is dropped), in table order. An empty query
// matches every command.
std::vector<const SlashCommand*> searchCommands(std::string_view query);

// Display width as the command lists count it: every character above code 126 is 2 wide.
int dispWidth(std::string_view text);
// text followed by spaces up to that display width.
std::string dispPad(std::string_view text, int width);

void printCommandHelp();

// What the interactive parts of the commands use; tests replace them.
struct CommandHooks {
  // The command picker pre-filled with a query (default: RunSlashPicker).
  std::function<const SlashCommand*(const std::string& query)> slash_picker;
  // One line typed by the user (default: cookedReadLine).
  std::function<core::Result<std::string>()> read_line;
};
CommandHooks& commandHooks();

// A choice from a list of saved conversations: an id, nothing (Enter alone, or no list),
// or a cancelled choice (input that is no number of the list).
struct SessionChoice {
  std::string id;
  bool cancelled = false;
};
core::Result<SessionChoice> PickSession();
core::Result<SessionChoice> PickSessionSearch(const std::string& query);
core::Result<SessionChoice> pickSessionFromList(const std::vector<memory::SessionMeta>& list, const std::string& header,
                                                const std::string& enter_label);

// A pasted connection text: the URI "pontiq://connect?pipe=...&token=...", a text holding
// "키:" and an eight-digit lower-case hex token, or the token alone. Returns {pipe, token};
// the token is empty when none was recognised. A pipe that is not a plain name (letters,
// digits, ".", "_", "-") is refused as a whole.
std::pair<std::string, std::string> parseConnectInput(std::string_view text);
// True for a pipe name made only of letters, digits, ".", "_" and "-" (and not only dots).
bool isPlainPipeName(std::string_view name);

// The name of the companion server's registration and secret record.
inline constexpr const char* kCompanionServer = "pontiq";

}  // namespace tavrune::tui

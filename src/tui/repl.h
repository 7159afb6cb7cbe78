// The interactive console session: the prompt, one request at a time, pasted blocks,
// slash commands, Ctrl+C and Escape, the history file and the saving of the conversation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/session.h"
#include "core/context.h"
#include "core/error.h"
#include "tools/tool_def.h"

namespace tavrune::tui {

// The state of one interactive session, handed to every slash command.
struct ReplState {
  std::shared_ptr<agent::Session> Session;  // absent until the first request, and after /clear
  std::string SessionID;                    // the conversation's id in the session store
};

// What a slash command asks the loop to do afterwards.
struct CommandResult {
  bool Exit = false;
  bool ClearSession = false;  // save the conversation, then forget it
  std::string Restore;        // id of a saved conversation to load
};

// The slash-command dispatcher (tui/commands.h): either name of a command, a partial name
// that finds one command, or the command picker pre-filled with what was typed.
core::Result<CommandResult> Handle(const std::string& line, ReplState& state);

// What the loop needs from the rest of the program.
struct ReplDeps {
  // Runs one request on the session and shows its events.
  std::function<void(const core::Ctx& ctx, const std::string& prompt, agent::Session& session)> run_graph;
  // The context every request starts from (carrying the configured model).
  std::function<core::Ctx()> agent_context;
  // Orderly shutdown (clean-up list, task cancel, exit with a status).
  std::function<void(std::function<void()>)> register_cleanup;
  std::function<void(std::function<void()>)> set_shutdown_task_cancel;
  std::function<void(int)> graceful_shutdown;
  // The saved-conversation store: Save returns the id (a new one for an empty id); Load
  // returns the session and its title. Either may be absent (nothing is saved then).
  std::function<core::Result<std::string>(const std::string& id, const agent::Session& session)> save_session;
  std::function<core::Result<std::shared_ptr<agent::Session>>(const std::string& id, std::string* title)> load_session;
  // The command picker opened by "/" as the first key; absent: the "/" goes into the
  // editor and the command is typed.
  std::function<std::optional<std::string>(const std::string& query)> slash_picker;
  // Capability envelopes; absent: no text is taken as one.
  std::function<bool(const std::string& text, ReplState& state)> try_ingest_envelope;
  // The history file (empty: none).
  std::string history_path;
};

// The interactive session; returns when the user leaves.
core::Status RunREPL(const std::string& initial_prompt, const std::string& connect_uri, ReplDeps deps);

// The console's input function for the tools: options go to the option picker (a numbered
// choice when the input is no console), a free question reads one line (on the console with
// the line editor, from the key reader the Escape watcher shares).
core::Result<tools::AskResult> cliInputFunc(const core::Ctx& ctx, const tools::AskRequest& req);

// The same input function, asked one question at a time: the calls of a parallel batch may
// each need the user's word (an ask rule on WebFetch, say), and two menus drawn and read at
// once would share the screen and the keys.
tools::InputFunc OneQuestionAtATime(tools::InputFunc inner);

}  // namespace tavrune::tui

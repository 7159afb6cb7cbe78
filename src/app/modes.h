// Run modes and start-up steps the root command chooses between. Modes that are not
// part of this build answer with a clear error instead of pretending to run.
#pragma once

#include <optional>
#include <string>

#include "app/plain.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrune::app {

// The context every run mode hands to the run loop: background, carrying the
// configured model name.
core::Ctx AgentContext();
// The same values under another parent: the serve mode cancels its runs itself, after it has
// given each open stream its error and end frame.
core::Ctx AgentContextFrom(const core::Ctx& parent);

// Hands the project and account memory to the system prompt of every run (the working
// folder of the run's context, else the process's). Called once at start-up.
void InstallMemoryContext();

core::Status runPlainJSON(const std::string& task);
core::Status runOneShot(const std::string& task);
core::Status runEval(const std::string& task);
core::Status RunREPL(const std::string& connect_uri);
core::Status replayLastSession();

// Capability envelopes (from QUILLPAD_AGENT_CONNECTION or as the task itself). Returns the
// result when the envelope handling ended the run, nothing when the agent run goes ahead.
// The JSON mode (json) prints no expiry warnings and reports in its own words.
std::optional<core::Status> EnvelopeSeam(const std::string& task, const PlainOutput& output, bool json = false);

// Login: true when no key is stored for the configured provider or the gateway refuses it.
bool NeedsLogin();
core::Status EnsureAuthenticated();
void PrintBanner(bool logged_in);

}  // namespace tavrune::app

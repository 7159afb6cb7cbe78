// Preflight checks: risky tool calls are refused before they run, without asking the
// user, with a text that tells the model what to do instead: an Edit that would wipe
// code, a Write that replaces most of a file, an insertion with unbalanced braces or a
// vague anchor, destructive git before the safety steps, and further changes once a
// request has made many.
#pragma once

#include <string>

#include "agent/session.h"
#include "core/json.h"

namespace tavrune::agent {

// Changes one request may make before further ones are refused.
inline constexpr std::int64_t kMutationBudget = 7;

// The refusal text for the call, or "" to let it run. Without a session the checks that
// need its counters (mutation budget, destructive git) are skipped.
std::string preflightCheck(const std::string& tool, const core::Json& args, const Session* session);
inline std::string preflightCheck(const std::string& tool, const core::Json& args, Session& session) {
  return preflightCheck(tool, args, &session);
}

// Share of the old file's distinct non-blank lines (trimmed) that the new text still has,
// from 0 to 1; 1 when the old text has none.
double calcLineSimilarity(const std::string& old_text, const std::string& new_text);

// The anchor opens a tag without closing it ("<Button x:Name=\"a\"").
bool looksLikeOpenTag(const std::string& anchor);

}  // namespace tavrune::agent

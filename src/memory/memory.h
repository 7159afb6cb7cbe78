// Standing context for the system prompt: the user's own preferences (global memory, kept
// per account), the project's instruction files, the kind of codebase and a glimpse of the
// git state. Every source is optional and size-capped; reading never fails the caller.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::memory {

inline constexpr std::size_t kProjectMemoryLimit = 4000;
inline constexpr std::size_t kGlobalMemoryLimit = 800;
inline constexpr int kGitStatusLines = 8;
inline constexpr const char* kTruncatedMark = "\n... (truncated)";
inline constexpr const char* kProjectSeparator = "\n\n---\n\n";

// The folder name of an account: the host (without port) of the drive provider's API URL,
// every character other than an ASCII letter, digit or "-" replaced by "_"; "default" when
// there is no URL, it does not parse or its host is empty.
std::string AccountSlug(std::string_view api_url);

// The account's global memory file: HomeDir()/memory/<slug>/memory.md, the slug taken from
// the "stowbin" provider's URL.
std::string GlobalMemPath();
// The file of older versions, shared by every account: HomeDir()/memory/memory.md.
std::string LegacyGlobalMemPath();

// The account's file, else the legacy one: the first whose trimmed text is not empty, cut
// to 800 bytes (on a character boundary) plus "\n... (truncated)"; "" when none.
std::string LoadGlobal();
// Adds "- " + the trimmed text + "\n" to the account's file: its folder is created with
// mode 0700, the file with mode 0600.
core::Status AppendGlobal(std::string_view text);

// The project's memory files ("CLAUDE.md", "claude.md", ".tavrune.md" in the folder; ""
// is the working folder), each file read once even when two names lead to it, their
// trimmed texts joined by "\n\n---\n\n", cut to 4000 bytes plus "\n... (truncated)".
std::string LoadProject(const std::string& folder = "");
// The stacks whose marker files are in the folder: "Go (go.mod), Make (Makefile)".
std::string DetectCodebase(const std::string& folder = "");
// "[Git status]\n" with the branch, up to 8 changed files and the last three commits of
// the repository holding the folder ("" is the working folder); "" outside a repository
// or without git.
// Whether git could find a repository from folder (empty: the current folder): a ".git" entry
// there or above, a repository folder itself, or git's own variables naming one. A few file
// checks, where asking git costs a process.
bool MayBeInGitRepository(const std::string& folder);
std::string LoadGitContext(const core::Ctx& ctx = core::Background(), const std::string& folder = "");

// The memory block of the system prompt: "\n" + the non-empty sections joined by "\n\n"
// ("[User preferences]", "[Project context]", "[Detected stack]", the git status); "" when
// every source is empty.
std::string BuildContext(const core::Ctx& ctx = core::Background(), const std::string& folder = "");

// Writes a starter ".tavrune.md" in the folder ("" is the working folder) unless an entry
// of that name is already there (never written through, not even a link). Returns its path.
core::Result<std::string> CreateProjectTemplate(const std::string& folder = "");

}  // namespace tavrune::memory

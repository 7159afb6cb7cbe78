/*
 * Implements the git tools by running the git program through platform::Run with an argument list,
 * in the context's working folder when one is set. gitCmd is the shared runner: each tool builds
 * an argument vector, calls it and uses its text, where a leading "Exit code" marks a failure that
 * printed nothing. gitCommit runs a staging call before the commit, gitState combines rev-parse,
 * rev-list and status calls into one JSON object, and BindGitTools registers the six handlers.
 */
#include "tools/git.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "tools/args.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"

namespace tavrune::tools {

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// Git's output with the surrounding white space removed, except the spaces that open its
// first line: in short and porcelain status the first column is the staged state, and a
// space there is what tells an unstaged change from a staged one.
std::string TrimOutput(std::string_view s) {
  while (!s.empty() && IsLineEnd(s.front())) s.remove_prefix(1);
  // Only line breaks were dropped from the front; TrimSpace here just locates the trailing end,
  // and the result runs from s's start to there. "\n M a.txt\n" becomes " M a.txt".
  std::string_view trimmed = core::TrimSpace(s);
  if (trimmed.empty()) return "";
  return std::string(s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size()));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// White-space-separated words.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
    std::size_t start = i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) == 0) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A whole field of decimal digits, else 0.
std::int64_t FieldInt(const std::string& s) {
  // More than 18 digits could overflow stoll, so such a field gives 0 like a non-numeric one.
  if (!AllDigits(s) || s.size() > 18) return 0;
  return std::stoll(s);
}

}  // namespace

std::string gitCmd(const core::Ctx& ctx, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.timeout = std::chrono::seconds(kGitTimeoutSec);
  // Without a working-folder value git runs in the process's current folder.
  if (const std::string* dir = ctx->Value(workdirKey)) spec.dir = *dir;

  auto run = platform::Run(ctx, spec);
  std::string result;
  bool failed = true;
  // Stays -1 when git could not be started at all, as with a missing working folder, giving "Exit
  // code -1".
  int code = -1;
  if (run.ok()) {
    const platform::RunResult& r = *run;
    std::string out = TrimOutput(r.out);
    std::string err(core::TrimSpace(r.err));
    result = out;
    if (!err.empty()) {
      if (!result.empty()) result += "\n";
      result += err;
    }
    // A timeout or cancellation counts as a failure just like a nonzero exit status.
    failed = r.timed_out || r.cancelled || !r.status.ok();
    code = r.status.code;
  }
  // Printed output takes precedence over the exit code, so a failing command that wrote to stderr
  // returns that text instead of "Exit code N".
  if (failed && result.empty()) return core::Sprintf("Exit code %d", code);
  if (result.empty()) return "(no output)";
  return result;
}

std::string gitStatus(const core::Ctx& ctx, const Args&) { return gitCmd(ctx, {"status", "--short"}); }

std::string gitDiff(const core::Ctx& ctx, const Args& args) {
  std::string path = strArg(args, "path");
  if (path.empty()) return gitCmd(ctx, {"diff"});
  // After "--" the path can only ever be a path, never an option of git diff.
  return gitCmd(ctx, {"diff", "--", path});
}

std::string gitLog(const core::Ctx& ctx, const Args& args) {
  std::string count = strArg(args, "count", "10");
  // "-" + count must stay a count: anything else would reach git as an option.
  if (!AllDigits(count)) return "Error: count must be a whole number";
  // Count "3" becomes the single argument "-3", the number of commits shown.
  return gitCmd(ctx, {"log", "--oneline", "-" + count});
}

std::string gitCommit(const core::Ctx& ctx, const Args& args) {
  std::string message = strArg(args, "message");
  if (message.empty()) return "Error: message is required";
  std::vector<std::string> paths;
  if (args.is_object()) {
    auto it = args.find("paths");
    if (it != args.end() && it->is_array()) {
      for (const auto& p : *it) {
        // Non-string elements of paths are skipped.
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
  }
  if (!paths.empty()) {
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    std::string staged = gitCmd(ctx, add);
    // Only a silent failure shows up as "Exit code"; a staging failure that printed text lets the
    // commit step run.
    if (core::StartsWith(staged, "Exit code")) return "Error staging files: " + staged;
  } else {
    std::string staged = gitCmd(ctx, {"add", "-A"});
    if (core::StartsWith(staged, "Exit code")) return "Error staging: " + staged;
  }
  // The message is its own argument after -m, so a message starting with a dash stays the message.
  return gitCmd(ctx, {"commit", "-m", message});
}

std::string gitPush(const core::Ctx& ctx, const Args& args) {
  std::string remote = strArg(args, "remote", "origin");
  // An empty remote argument also falls back to origin.
  if (remote.empty()) remote = "origin";
  std::string branch = strArg(args, "branch");
  // "--" keeps the remote and the branch from being read as options (such as a
  // --receive-pack that names a program to run).
  std::vector<std::string> push = {"push", "--", remote};
  if (!branch.empty()) push.push_back(branch);
  return gitCmd(ctx, push);
}

std::string gitState(const core::Ctx& ctx, const Args&) {
  std::string head(core::TrimSpace(gitCmd(ctx, {"rev-parse", "HEAD"})));
  std::string branch(core::TrimSpace(gitCmd(ctx, {"rev-parse", "--abbrev-ref", "HEAD"})));
  // Only origin is compared, whatever other remotes exist.
  std::string remote = "origin/" + branch;

  std::string remote_hash(core::TrimSpace(gitCmd(ctx, {"rev-parse", "--verify", remote})));
  // A missing remote ref makes gitCmd return either its exit-code text or git's fatal message;
  // both become "(no remote)".
  if (core::StartsWith(remote_hash, "Exit") || core::StartsWith(remote_hash, "fatal")) remote_hash = "(no remote)";

  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  // The symmetric range prints two counts: commits only in HEAD (ahead), then commits only on the
  // remote (behind). Any other output, such as an error, leaves both at 0.
  std::string counts = gitCmd(ctx, {"rev-list", "--left-right", "--count", "HEAD..." + remote});
  std::vector<std::string> fields = Fields(counts);
  if (fields.size() == 2) {
    ahead = FieldInt(fields[0]);
    behind = FieldInt(fields[1]);
  }

  std::string status = gitCmd(ctx, {"status", "--porcelain"});
  // gitCmd reports a clean tree as "(no output)", so that text and empty text both mean not dirty.
  bool dirty = status != "(no output)" && !core::TrimSpace(status).empty();

  core::OrderedJson j;
  j["HEAD"] = head;
  j["branch"] = branch;
  j["remote"] = remote;
  j["remote_hash"] = remote_hash;
  j["ahead_by"] = ahead;
  j["behind_by"] = behind;
  j["dirty"] = dirty;
  if (dirty) j["status"] = status;
  return core::Dump(j);
}

void BindGitTools() {
  // Each binding supplies only the handler; its other two fields stay null.
  BindBuiltin("GitStatus", BuiltinBinding{gitStatus, nullptr, nullptr});
  BindBuiltin("GitDiff", BuiltinBinding{gitDiff, nullptr, nullptr});
  BindBuiltin("GitLog", BuiltinBinding{gitLog, nullptr, nullptr});
  BindBuiltin("GitCommit", BuiltinBinding{gitCommit, nullptr, nullptr});
  BindBuiltin("GitPush", BuiltinBinding{gitPush, nullptr, nullptr});
  BindBuiltin("GitState", BuiltinBinding{gitState, nullptr, nullptr});
}

}  // namespace tavrune::tools

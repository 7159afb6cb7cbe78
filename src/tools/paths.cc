#include "tools/paths.h"

#include <filesystem>

#include "config/config.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "tools/context_keys.h"

namespace tavrune::tools {

namespace fs = std::filesystem;

namespace {
// Lexically cleaned, without a trailing separator (except for a bare root).
fs::path Clean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.empty()) return fs::path(".");
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether `p` is `dir` or lies below it, element by element (ASCII case ignored on
// Windows, whose file names are case-insensitive).
bool Within(const fs::path& p, const fs::path& dir) {
  auto same = [](const fs::path& a, const fs::path& b) {
    if constexpr (fs::path::preferred_separator == '\\') {
      return core::ToLower(core::PathText(a)) == core::ToLower(core::PathText(b));
    }
    return a == b;
  };
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == dir.end()) break;  // a trailing separator
    if (pi == p.end() || !same(*pi, *di)) return false;
  }
  return true;
}

// The path with symbolic links resolved as far as it exists; the rest appended as it is.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p : out;
}

// The agent's own secret store (~/.tavrune/secrets, and the credential file of the old
// layout) is never a tool's business: the key in it would end up in the conversation.
core::Status CheckNotSecret(const std::string& path) {
  const std::string home = config::HomeDir();
  if (home.empty() || path.empty()) return {};
  std::error_code ec;
  fs::path p = core::U8Path(path);
  if (!p.is_absolute()) p = fs::current_path(ec) / p;
  const fs::path lexical = Clean(p);
  const fs::path real = Resolved(lexical);
  const fs::path home_path = Clean(core::U8Path(home));
  const fs::path secrets = Clean(home_path / "secrets");
  const fs::path legacy = Clean(home_path / "auth.json");
  const fs::path real_secrets = Resolved(secrets);
  const fs::path real_legacy = Resolved(legacy);
  for (const fs::path& candidate : {lexical, real}) {
    if (Within(candidate, secrets) || Within(candidate, real_secrets) || Within(candidate, legacy) ||
        Within(candidate, real_legacy)) {
      return core::Error("access to the agent's secret store is not allowed: " + path,
                         core::ErrorKind::kInvalidArgument);
    }
  }
  return {};
}
}  // namespace

bool IsSecretPath(const std::string& path) { return !CheckNotSecret(path).ok(); }

core::Result<std::string> cwdAbs(const core::Ctx& ctx, const std::string& path) {
  auto checked = cwdAbsUnchecked(ctx, path);
  if (!checked.ok()) return checked;
  if (core::Status s = CheckNotSecret(*checked); !s.ok()) return s.error();
  return checked;
}

core::Result<std::string> cwdAbsUnchecked(const core::Ctx& ctx, const std::string& path) {
  const std::string* root_value = ctx ? ctx->Value(cwdKeyType) : nullptr;
  if (root_value == nullptr || root_value->empty()) {
    // A run with its own working folder (serve mode's workdir): relative paths start there.
    const std::string* workdir = ctx ? ctx->Value(workdirKey) : nullptr;
    if (workdir == nullptr || workdir->empty()) return path;
    fs::path p = core::U8Path(path);
    if (p.is_absolute() || p.has_root_directory() || p.has_root_name()) return path;
    return core::PathText(Clean(core::U8Path(*workdir) / p));
  }

  fs::path p = core::U8Path(path);
  // A rooted path (or, on Windows, one naming a drive) would leave the workspace.
  if (p.is_absolute() || p.has_root_directory() || p.has_root_name()) {
    return core::Error("absolute paths are not allowed in sandboxed mode: " + path,
                       core::ErrorKind::kInvalidArgument);
  }
  fs::path root = Clean(core::U8Path(*root_value));
  fs::path joined = Clean(root / p);
  fs::path rel = joined.lexically_relative(root);
  if (rel.empty()) {
    return core::Error(core::Sprintf("invalid path %s: %s", core::Quote(path).c_str(),
                                     "cannot make it relative to the workspace"),
                       core::ErrorKind::kInvalidArgument);
  }
  if (*rel.begin() == "..") {
    return core::Error(core::Sprintf("path %s escapes workspace", core::Quote(path).c_str()),
                       core::ErrorKind::kInvalidArgument);
  }
  // A symbolic link inside the workspace (the file itself or a folder on the way) may
  // lead out of it: the resolved path must stay inside the resolved root too.
  if (!Within(Resolved(joined), Resolved(root))) {
    return core::Error(core::Sprintf("path %s leaves the workspace through a symbolic link", core::Quote(path).c_str()),
                       core::ErrorKind::kInvalidArgument);
  }
  return core::PathText(joined);
}

}  // namespace tavrune::tools

#include "tools/paths.h"

#include <filesystem>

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
}  // namespace

core::Result<std::string> cwdAbs(const core::Ctx& ctx, const std::string& path) {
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
  return core::PathText(joined);
}

}  // namespace tavrune::tools

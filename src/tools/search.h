// The search tools: Glob lists files by name pattern, Grep searches file contents with
// a regular expression. Both walk the tree themselves (walker.h), in parallel, and skip
// the usual dependency and build folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "tools/result_sink.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

inline constexpr std::size_t kGlobMaxResults = 200;
inline constexpr std::size_t kGrepMaxFileSize = 1 << 20;
inline constexpr std::int64_t kGrepDefaultHeadLimit = 250;

// Folder names neither tool enters: node_modules, .git, __pycache__, .venv, venv, .tox,
// dist, build, .mypy_cache, .pytest_cache.
bool IsSkippedDir(std::string_view name);
// Extensions Grep never reads (.png, .zip, .lock, ...), compared in lower case.
bool HasBinaryExtension(std::string_view path);

// Glob: pattern (required). Matching paths one per line (at most 200), or
// "No files matched.". A pattern with "**" walks the tree below the part before it.
std::string globFiles(const core::Ctx& ctx, const Args& args);

// Grep: pattern, path, output_mode, ignore_case, multiline, A, B, context, head_limit,
// offset, glob. Per-file records in walk order, or "No matches found.".
std::string grepFiles(const core::Ctx& ctx, const Args& args);
// The same output written into sink piece by piece: each record goes in as soon as every
// file before it in walk order is done, and the walk runs only a few megabytes of records
// ahead of the sink, so a large result is never held whole.
void grepFilesInto(const core::Ctx& ctx, const Args& args, ResultSink& sink);
// Grep as the dispatcher runs it: into the call's result sink (resultSinkKey) when the
// context carries one, else as grepFiles.
std::string grepTool(const core::Ctx& ctx, const Args& args);

}  // namespace tavrune::tools

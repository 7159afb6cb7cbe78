#include "tools/search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/strings.h"
#include "policy/rule_engine.h"
#include "tools/args.h"
#include "tools/context_keys.h"
#include "tools/fsys.h"
#include "tools/glob_match.h"
#include "tools/line_match.h"
#include "tools/paths.h"
#include "tools/result_sink.h"
#include "tools/walker.h"

namespace tavrune::tools {

namespace {

// ".tavrune" holds the agent's own logs, sessions and saved results (and, in the home
// folder, its secrets): a search is about the user's files.
constexpr std::string_view kSkippedDirs[] = {"node_modules", ".git",  "__pycache__", ".venv",
                                             "venv",         ".tox",  "dist",        "build",
                                             ".mypy_cache",  ".pytest_cache", ".tavrune"};
constexpr std::string_view kBinaryExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".pdf",
                                                  ".zip", ".tar", ".gz",   ".exe", ".dll",
                                                  ".so",  ".bin", ".wasm", ".lock"};

constexpr const char* kNoFiles = "No files matched.";
constexpr const char* kNoMatches = "No matches found.";

std::string ErrorText(const core::Error& err) { return "Error: " + err.message(); }

std::string JoinRelPath(std::string_view dir, std::string_view name) {
  std::string rel(dir);
  if (!rel.empty()) rel += '/';
  rel += name;
  return rel;
}

// Which files a search leaves out although they match: those a Read rule denies, and the
// agent's secret store (a link in the tree may lead there).
class HiddenFiles {
 public:
  explicit HiddenFiles(const core::Ctx& ctx) : engine_(EngineFrom(ctx)) {
    auto* rules = dynamic_cast<const policy::RuleEngine*>(engine_.get());
    if (rules != nullptr && !rules->MayDeny("Read")) engine_.reset();
  }

  bool Hidden(const std::string& path, fsys::EntryType type) const {
    // Only a link can lead from a searched tree into the secret store: other files there
    // are skipped with the ".tavrune" folder.
    if ((type == fsys::EntryType::kSymlink || type == fsys::EntryType::kUnknown) && IsSecretPath(path)) return true;
    if (!engine_) return false;
    policy::ToolMetadata read{"Read", true, false};
    return engine_->Evaluate(read, path).decision == policy::Decision::kDeny;
  }

 private:
  std::shared_ptr<policy::Engine> engine_;
};

// --- Glob ------------------------------------------------------------------------------

std::string GlobRecursive(const core::Ctx& ctx, const std::string& pattern) {
  std::size_t stars = pattern.find("**");
  std::string root = core::TrimRight(pattern.substr(0, stars), "/\\");
  if (root.empty()) root = ".";
  std::string_view rest = std::string_view(pattern).substr(stars + 2);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The rest is matched against the end of each file's relative path: a rest without a
  // separator against the base name, "test/*.go" against the last two elements.
  const std::string tail = rest.empty() ? std::string() : "**/" + std::string(rest);

  std::vector<std::string> paths;
  const HiddenFiles hidden(ctx);
  WalkSpec spec;
  spec.root = root;
  spec.skip_dir = IsSkippedDir;
  // "*.css": a star and a plain suffix, the common case, compared directly.
  std::string_view suffix;
  if (rest.size() > 1 && rest[0] == '*' && rest.substr(1).find_first_of("*?[\\/") == std::string_view::npos) {
    suffix = rest.substr(1);
  }
  if (!suffix.empty()) {
    spec.accept_file = [suffix](std::string_view name, std::string_view) { return name.ends_with(suffix); };
    spec.accept_uses_rel = false;
  } else if (!rest.empty() && rest.find('/') == std::string_view::npos) {
    // One element: it is matched against the base name alone.
    spec.accept_file = [rest](std::string_view name, std::string_view) {
      auto m = MatchPattern(rest, name);
      return m.ok() && *m;
    };
    spec.accept_uses_rel = false;
  } else if (!tail.empty()) {
    spec.accept_file = [&tail](std::string_view name, std::string_view rel_dir) {
      return MatchPathPattern(tail, JoinRelPath(rel_dir, name));
    };
  }
  spec.work = [&hidden](int, const WalkFile& file) -> std::unique_ptr<WalkItem> {
    if (hidden.Hidden(file.path, file.type)) return nullptr;
    return std::make_unique<WalkItem>();
  };
  spec.sink = [&paths](const std::string& path, std::unique_ptr<WalkItem>) {
    paths.push_back(path);
    return paths.size() < kGlobMaxResults;
  };
  Walk(ctx, spec);
  if (paths.empty()) return kNoFiles;
  return core::Join(paths, "\n");
}

// --- Grep ------------------------------------------------------------------------------

struct GrepRecord : WalkItem {
  std::int64_t count = 0;
  std::string text;  // the record as printed in content mode
};

enum class Mode { kContent, kFilesWithMatches, kCount, kOther };

Mode ParseMode(const std::string& mode) {
  if (mode == "content") return Mode::kContent;
  if (mode == "files_with_matches") return Mode::kFilesWithMatches;
  if (mode == "count") return Mode::kCount;
  return Mode::kOther;
}

// The file filter of the "glob" argument: "{a,b}" alternatives; a pattern with a "/" is
// matched element by element against the path below the search root ("**" for any
// number of folders), one without against the base name.
class FileFilter {
 public:
  static core::Result<FileFilter> Make(const std::string& glob) {
    FileFilter f;
    for (std::string& p : ExpandBraces(glob)) {
      std::string_view view = p;
      while (core::StartsWith(view, "./")) view.remove_prefix(2);
      while (core::StartsWith(view, "/")) view.remove_prefix(1);
      bool by_path = view.find('/') != std::string_view::npos;
      for (const auto& element : core::Split(view, "/")) {
        auto ok = MatchPattern(element, "");
        if (!ok.ok()) return ok.error();
      }
      (by_path ? f.path_patterns_ : f.name_patterns_).emplace_back(view);
    }
    return f;
  }

  bool UsesPaths() const { return !path_patterns_.empty(); }

  bool Accepts(std::string_view name, std::string_view rel_dir) const {
    for (const auto& p : name_patterns_) {
      auto m = MatchPattern(p, name);
      if (m.ok() && *m) return true;
    }
    if (path_patterns_.empty()) return false;
    const std::string rel = JoinRelPath(rel_dir, name);
    for (const auto& p : path_patterns_) {
      if (MatchPathPattern(p, rel)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> name_patterns_;
  std::vector<std::string> path_patterns_;
};

// What one thread keeps between files: the read buffer and its own matcher.
struct GrepWorker {
  std::unique_ptr<char[]> buffer;
  std::optional<LineMatcher> matcher;
  std::vector<std::size_t> line_starts;
};

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

struct GrepOptions {
  Mode mode = Mode::kContent;
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// Builds the content-mode lines of one file when context is asked for: each match with
// the lines around it, every line printed once, "> " for a match and "  " for context (a
// line first printed as context keeps that prefix).
void AppendWithContext(std::string_view text, const std::vector<std::size_t>& matches,
                       const GrepOptions& opt, GrepWorker& w, std::string& out) {
  std::vector<std::size_t>& starts = w.line_starts;
  starts.clear();
  starts.push_back(0);
  const char* base = text.data();
  for (std::size_t pos = 0; pos < text.size();) {
    const void* nl = std::memchr(base + pos, '\n', text.size() - pos);
    if (!nl) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    starts.push_back(pos);
  }
  const std::size_t last = starts.size() - 1;
  const auto before = static_cast<std::uint64_t>(opt.before);
  const auto after = static_cast<std::uint64_t>(opt.after);
  bool first = true;
  std::size_t next_unprinted = 0;  // every line before this one is printed already
  for (std::size_t m : matches) {
    std::size_t from = m > before ? m - static_cast<std::size_t>(before) : 0;
    std::size_t to = after >= last - m ? last : m + static_cast<std::size_t>(after);
    for (std::size_t t = std::max(from, next_unprinted); t <= to; ++t) {
      std::size_t begin = starts[t];
      std::size_t end = t < last ? starts[t + 1] - 1 : text.size();
      if (!first) out += '\n';
      first = false;
      out += t == m ? "> " : "  ";
      out += std::to_string(t + 1);
      out += ": ";
      out.append(base + begin, end - begin);
    }
    next_unprinted = std::max(next_unprinted, to + 1);
  }
}

std::unique_ptr<WalkItem> GrepOneFile(const WalkFile& file, const GrepOptions& opt,
                                      const LineMatcher& prototype, GrepWorker& w,
                                      std::atomic<std::int64_t>* too_large) {
  if (!w.buffer) w.buffer = std::make_unique_for_overwrite<char[]>(kGrepMaxFileSize);
  if (!w.matcher) w.matcher = prototype.Clone();
  std::size_t size = 0;
  fsys::ReadStatus status = fsys::ReadSmallFile(file.path, w.buffer.get(), kGrepMaxFileSize, &size);
  if (status == fsys::ReadStatus::kTooLarge) too_large->fetch_add(1, std::memory_order_relaxed);
  if (status != fsys::ReadStatus::kOk) return nullptr;
  std::string_view text(w.buffer.get(), size);
  auto record = std::make_unique<GrepRecord>();
  if (opt.mode == Mode::kContent) {
    std::vector<std::size_t> matches;
    std::string lines;
    const bool with_context = opt.before > 0 || opt.after > 0;
    bool first = true;
    w.matcher->ForEach(text, [&](std::size_t index, std::string_view line) {
      matches.push_back(index);
      if (!with_context) {
        if (!first) lines += '\n';
        first = false;
        lines += "> ";
        lines += std::to_string(index + 1);
        lines += ": ";
        lines.append(line.data(), line.size());
      }
      return true;
    });
    if (matches.empty()) return nullptr;
    if (with_context) AppendWithContext(text, matches, opt, w, lines);
    record->count = static_cast<std::int64_t>(matches.size());
    record->text.reserve(file.path.size() + lines.size() + 6);
    record->text = "## ";
    record->text += file.path;
    record->text += '\n';
    record->text += lines;
    record->text += "\n\n";
    record->bytes = sizeof(GrepRecord) + record->text.capacity();
    return record;
  }
  const bool first_only = opt.mode == Mode::kFilesWithMatches;
  w.matcher->ForEach(text, [&](std::size_t, std::string_view) {
    ++record->count;
    return !first_only;
  });
  if (record->count == 0) return nullptr;
  record->bytes = sizeof(GrepRecord);
  return record;
}

}  // namespace

bool IsSkippedDir(std::string_view name) {
  return std::find(std::begin(kSkippedDirs), std::end(kSkippedDirs), name) != std::end(kSkippedDirs);
}

bool HasBinaryExtension(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string ext = core::ToLower(path.substr(dot));
  return std::find(std::begin(kBinaryExtensions), std::end(kBinaryExtensions), ext) !=
         std::end(kBinaryExtensions);
}

std::string globFiles(const core::Ctx& ctx, const Args& args) {
  std::string pattern = strArg(args, "pattern");
  if (pattern.empty()) return "Error: pattern is required";
  auto resolved = cwdAbs(ctx, pattern);
  if (!resolved.ok()) return ErrorText(resolved.error());
  pattern = *resolved;
  if (auto valid = MatchPattern(pattern, ""); !valid.ok()) return ErrorText(valid.error());
  if (pattern.find("**") != std::string::npos) return GlobRecursive(ctx, pattern);
  auto matches = Glob(pattern);
  if (!matches.ok()) return ErrorText(matches.error());
  const HiddenFiles hidden(ctx);
  matches->erase(std::remove_if(matches->begin(), matches->end(),
                                [&](const std::string& m) { return hidden.Hidden(m, fsys::EntryType::kUnknown); }),
                 matches->end());
  if (matches->empty()) return kNoFiles;
  if (matches->size() > kGlobMaxResults) matches->resize(kGlobMaxResults);
  return core::Join(*matches, "\n");
}

namespace {

bool IsTrimmedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Passes the output on with the white space around it removed, as trimming the whole
// text would: leading white space is dropped, and a run of white space is held back
// until something follows it.
class TrimmedOutput {
 public:
  explicit TrimmedOutput(ResultSink& out) : out_(out) {}

  void Append(std::string_view piece) {
    if (!started_) {
      while (!piece.empty() && IsTrimmedSpace(piece.front())) piece.remove_prefix(1);
      if (piece.empty()) return;
      started_ = true;
    }
    std::size_t keep = piece.size();
    while (keep > 0 && IsTrimmedSpace(piece[keep - 1])) --keep;
    if (keep == 0) {
      held_.append(piece);
      return;
    }
    if (!held_.empty()) {
      out_.Append(held_);
      held_.clear();
    }
    out_.Append(piece.substr(0, keep));
    held_.assign(piece.substr(keep));
  }

  // The trailing white space is dropped.
  void End() { held_.clear(); }

 private:
  ResultSink& out_;
  bool started_ = false;
  std::string held_;
};

}  // namespace

void grepFilesInto(const core::Ctx& ctx, const Args& args, ResultSink& sink) {
  auto answer = [&sink](std::string_view text) {
    sink.Reset();
    sink.Append(text);
  };
  const std::string pattern = strArg(args, "pattern");
  if (pattern.empty()) return answer("Error: pattern is required");
  std::string path = strArg(args, "path", ".");
  if (path.empty()) path = ".";
  auto resolved = cwdAbs(ctx, path);
  if (!resolved.ok()) return answer(ErrorText(resolved.error()));
  const std::string mode_name = strArg(args, "output_mode", "content");
  const bool ignore_case = boolArg(args, "ignore_case");
  const bool multiline = boolArg(args, "multiline");
  const std::int64_t head_limit = intArg(args, "head_limit", kGrepDefaultHeadLimit);
  const std::int64_t offset = intArg(args, "offset", 0);
  constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();
  const std::int64_t a = intArg(args, "A", kAbsent);
  const std::int64_t b = intArg(args, "B", kAbsent);
  const std::int64_t c = intArg(args, "context", kAbsent);

  GrepOptions opt;
  opt.mode = ParseMode(mode_name);
  const std::int64_t symmetric = c >= 0 ? c : 0;
  opt.after = a >= 0 ? a : symmetric;
  opt.before = b >= 0 ? b : symmetric;

  std::string expr = std::string(ignore_case ? "(?i)" : "") + (multiline ? "(?s)" : "") + pattern;
  auto matcher = LineMatcher::Compile(expr);
  if (!matcher.ok()) return answer("Error: invalid pattern: " + matcher.error().message());

  std::optional<FileFilter> filter;
  if (std::string glob = strArg(args, "glob"); !glob.empty()) {
    auto f = FileFilter::Make(glob);
    if (!f.ok()) return answer("Error: invalid glob " + core::Quote(glob) + ": " + f.error().message());
    filter = std::move(*f);
  }

  // Records beyond offset + head_limit are never printed; one more tells that the list
  // was cut, so the walk can stop there.
  const std::int64_t skip = offset > 0 ? offset : 0;
  const std::int64_t wanted =
      head_limit > 0 ? SaturatingAdd(SaturatingAdd(skip, head_limit), 1) : std::numeric_limits<std::int64_t>::max();

  // Records arrive in walk order and go straight into the output, so the result is never
  // held whole here: the sink decides where it goes.
  sink.Reset();
  TrimmedOutput out(sink);
  std::string line;
  std::int64_t records = 0;
  auto print = [&](const std::string& file_path, const GrepRecord& record) {
    switch (opt.mode) {
      case Mode::kCount:
        line.assign(file_path);
        line += ": ";
        line += std::to_string(record.count);
        line += '\n';
        out.Append(line);
        break;
      case Mode::kFilesWithMatches:
        line.assign(file_path);
        line += '\n';
        out.Append(line);
        break;
      case Mode::kContent:
        out.Append(record.text);
        break;
      case Mode::kOther:
        // The lines are built only in content mode: the header stands alone.
        line = "## " + file_path + "\n\n\n";
        out.Append(line);
        break;
    }
  };
  std::vector<GrepWorker> workers(static_cast<std::size_t>(WalkSlots()));

  WalkSpec spec;
  spec.root = *resolved;
  spec.skip_dir = IsSkippedDir;
  spec.accept_file = [&filter](std::string_view name, std::string_view rel_dir) {
    if (HasBinaryExtension(name)) return false;
    return !filter || filter->Accepts(name, rel_dir);
  };
  spec.accept_uses_rel = filter && filter->UsesPaths();
  const LineMatcher& prototype = *matcher;
  const HiddenFiles hidden(ctx);
  std::atomic<std::int64_t> too_large{0};
  spec.work = [&](int worker, const WalkFile& file) -> std::unique_ptr<WalkItem> {
    if (hidden.Hidden(file.path, file.type)) return nullptr;
    return GrepOneFile(file, opt, prototype, workers[static_cast<std::size_t>(worker)], &too_large);
  };
  spec.sink = [&](const std::string& file_path, std::unique_ptr<WalkItem> item) {
    ++records;
    if (records > skip && (head_limit <= 0 || records - skip <= head_limit)) {
      print(file_path, static_cast<const GrepRecord&>(*item));
    }
    return records < wanted;
  };
  Walk(ctx, spec);
  if (ctx->Done()) return answer(ErrorText(ctx->Err()));

  // Files over the size limit are not searched: say so, rather than a bare "no match".
  const std::int64_t skipped = too_large.load();
  const std::string skipped_note =
      skipped == 0 ? std::string()
                   : core::Sprintf("\n(%lld MiB를 넘는 파일 %lld개는 검색하지 않음)",
                                   static_cast<long long>(kGrepMaxFileSize >> 20), static_cast<long long>(skipped));
  if (records == 0 || records <= skip) return answer(kNoMatches + skipped_note);
  if (head_limit > 0 && records - skip > head_limit) {
    out.Append(core::Sprintf("(결과가 %lld개로 제한됨)\n", static_cast<long long>(head_limit)));
  }
  out.End();
  if (!skipped_note.empty()) sink.Append(skipped_note);
}

std::string grepFiles(const core::Ctx& ctx, const Args& args) {
  StringSink sink;
  grepFilesInto(ctx, args, sink);
  return *sink.Finish();
}

std::string grepTool(const core::Ctx& ctx, const Args& args) {
  if (ResultSink* sink = ctx->ValueOr<ResultSink*>(resultSinkKey, nullptr)) {
    grepFilesInto(ctx, args, *sink);
    if (auto text = sink->Finish()) return std::move(*text);
  }
  return grepFiles(ctx, args);
}

}  // namespace tavrune::tools

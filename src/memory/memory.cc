#include "memory/memory.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/auth.h"
#include "config/config.h"
#include "config/file_io.h"
#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "memory/files.h"
#include "memory/text.h"
#include "platform/process.h"

namespace tavrune::memory {
namespace {

// The provider whose URL names the account.
constexpr const char* kAccountProvider = "stowbin";
constexpr const char* kDefaultSlug = "default";
constexpr const char* kMemoryFile = "memory.md";
constexpr const char* kProjectFiles[] = {"CLAUDE.md", "claude.md", ".tavrune.md"};
constexpr const char* kTemplateFile = ".tavrune.md";
// A git that hangs (a network file system, a locked repository) must not hold up a run.
constexpr std::chrono::seconds kGitTimeout{10};

struct Marker {
  const char* file;
  const char* stack;
};
constexpr Marker kMarkers[] = {
    {"go.mod", "Go"},
    {"package.json", "Node.js"},
    {"Cargo.toml", "Rust"},
    {"pyproject.toml", "Python"},
    {"requirements.txt", "Python"},
    {"pom.xml", "Java (Maven)"},
    {"build.gradle", "Java/Kotlin (Gradle)"},
    {"CMakeLists.txt", "C/C++ (CMake)"},
    {"Makefile", "Make"},
    {"composer.json", "PHP"},
    {"mix.exs", "Elixir"},
    {"pubspec.yaml", "Dart/Flutter"},
};

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ":" followed by nothing but digits, or nothing at all.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of a URL without its port, as the usual URL grammar reads it (percent escapes
// decoded); nothing when the URL does not parse.
std::optional<std::string> URLHostname(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  std::string_view rest = url;
  bool has_scheme = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      has_scheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!core::StartsWith(rest, "//") || (!has_scheme && core::StartsWith(rest, "///"))) return std::string();
  std::string_view authority = rest.substr(2);
  if (auto slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  if (core::StartsWith(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(authority.substr(close + 1))) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
      host = host.substr(0, colon);
    }
  }
  // Percent escapes stand only for bytes of non-ASCII characters (and "%25" for a zone);
  // ASCII that a host may not hold makes the URL invalid.
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (i + 2 >= host.size() || Unhex(host[i + 1]) < 0 || Unhex(host[i + 2]) < 0) return std::nullopt;
      const int byte = Unhex(host[i + 1]) << 4 | Unhex(host[i + 2]);
      if (byte < 0x80 && host.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(byte));
      i += 2;
      continue;
    }
    if (c < 0x80 && !IsAlnum(c) && std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The trimmed text of a file; "" when it is missing, unreadable or blank.
std::string ReadTrimmed(const std::string& path) {
  auto text = config::ReadFileBytes(path);
  if (!text.ok()) return "";
  return std::string(core::TrimSpace(*text));
}

std::string FolderOrCwd(const std::string& folder) { return folder.empty() ? config::CurrentDir() : folder; }

// git with the arguments in dir; its output when it ran and exited 0.
std::optional<std::string> Git(const core::Ctx& ctx, const std::string& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.dir = dir;
  // A look at the state takes no lock that the user's own git commands could run into.
  spec.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  spec.stderr_mode = platform::StderrMode::kDiscard;
  spec.timeout = kGitTimeout;
  spec.stdout_cap = 1u << 20;
  auto r = platform::Run(ctx, spec);
  if (!r.ok() || !r->status.ok() || r->timed_out || r->cancelled) return std::nullopt;
  return std::move(r->out);
}


std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string AccountSlug(std::string_view api_url) {
  if (api_url.empty()) return kDefaultSlug;
  auto host = URLHostname(api_url);
  if (!host || host->empty()) return kDefaultSlug;
  std::string slug;
  const std::string& h = *host;
  for (std::size_t i = 0; i < h.size();) {
    const unsigned char c = static_cast<unsigned char>(h[i]);
    if (c < 0x80) {
      slug.push_back(IsAlnum(c) || c == '-' ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" for each character (each byte of a broken one).
    const std::size_t len = core::MultiByteLength(h, i);
    slug.push_back('_');
    i += len == 0 ? 1 : len;
  }
  return slug;
}

std::string GlobalMemPath() {
  const std::string slug = AccountSlug(config::GetAPIURL(kAccountProvider));
  return config::JoinPath(config::JoinPath(config::JoinPath(config::HomeDir(), "memory"), slug), kMemoryFile);
}

std::string LegacyGlobalMemPath() {
  return config::JoinPath(config::JoinPath(config::HomeDir(), "memory"), kMemoryFile);
}

std::string LoadGlobal() {
  for (const std::string& path : {GlobalMemPath(), LegacyGlobalMemPath()}) {
    std::string text = ReadTrimmed(path);
    if (!text.empty()) return CutText(text, kGlobalMemoryLimit, kTruncatedMark);
  }
  return "";
}

core::Status AppendGlobal(std::string_view text) {
  const std::string path = GlobalMemPath();
  const std::string dir = path.substr(0, path.size() - std::string_view(kMemoryFile).size() - 1);
  if (core::Status s = core::MakeDirs(dir, core::kPrivateDirMode); !s.ok()) return s;
  std::string line = "- ";
  line += core::TrimSpace(text);
  line += "\n";
  return AppendToFile(path, line, core::kPrivateFileMode);
}

std::string LoadProject(const std::string& folder) {
  const std::string dir = FolderOrCwd(folder);
  std::vector<std::string> read;  // the files already read
  std::vector<std::string> parts;
  for (const char* name : kProjectFiles) {
    const std::string path = config::JoinPath(dir, name);
    // Two names of one file (a case-insensitive file system, a hard link) are read once:
    // the same file is the same device and file number, not the same spelling.
    bool seen = false;
    for (const auto& other : read) {
      if (config::SameFile(other, path)) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    auto text = config::ReadFileBytes(path);
    if (!text.ok()) continue;
    read.push_back(path);
    std::string_view trimmed = core::TrimSpace(*text);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  if (parts.empty()) return "";
  return CutText(core::Join(parts, kProjectSeparator), kProjectMemoryLimit, kTruncatedMark);
}

std::string DetectCodebase(const std::string& folder) {
  const std::string dir = FolderOrCwd(folder);
  std::vector<std::string> found;
  for (const auto& m : kMarkers) {
    if (config::PathExists(config::JoinPath(dir, m.file))) found.push_back(std::string(m.stack) + " (" + m.file + ")");
  }
  return core::Join(found, ", ");
}

bool MayBeInGitRepository(const std::string& dir) {
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return true;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = dir.empty() ? fs::current_path(ec) : fs::absolute(core::U8Path(dir), ec);
  if (ec) return true;  // can't tell: let git decide
  for (;;) {
    if (fs::exists(fs::symlink_status(p / ".git", ec))) return true;
    if (fs::is_regular_file(p / "HEAD", ec) && fs::is_directory(p / "objects", ec)) return true;
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return false;
    p = std::move(parent);
  }
}

std::string LoadGitContext(const core::Ctx& ctx, const std::string& folder) {
  // Outside a repository each of the commands below fails and the section stays empty.
  if (!MayBeInGitRepository(folder)) return "";
  const std::string heading = "[Git status]\n";
  std::string out = heading;
  if (auto branch = Git(ctx, folder, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    out += "Branch: " + std::string(core::TrimSpace(*branch)) + "\n";
  }
  if (auto status = Git(ctx, folder, {"status", "--short"})) {
    std::string_view trimmed = core::TrimSpace(*status);
    if (!trimmed.empty()) {
      std::vector<std::string> lines = core::Split(trimmed, "\n");
      const std::size_t total = lines.size();
      if (total > static_cast<std::size_t>(kGitStatusLines)) lines.resize(kGitStatusLines);
      out += core::Join(lines, "\n") + "\n";
      if (total > static_cast<std::size_t>(kGitStatusLines)) out += core::Sprintf("... (%zu files changed)\n", total);
    }
  }
  if (auto log = Git(ctx, folder, {"log", "--oneline", "-3"})) {
    std::string_view trimmed = core::TrimSpace(*log);
    if (!trimmed.empty()) out += "Recent commits:\n" + std::string(trimmed) + "\n";
  }
  return out == heading ? "" : out;
}

std::string BuildContext(const core::Ctx& ctx, const std::string& folder) {
  std::vector<std::string> sections;
  if (std::string global = LoadGlobal(); !global.empty()) sections.push_back("[User preferences]\n" + global);
  if (std::string project = LoadProject(folder); !project.empty()) sections.push_back("[Project context]\n" + project);
  if (std::string stack = DetectCodebase(folder); !stack.empty()) sections.push_back("[Detected stack]\n" + stack);
  if (std::string git = LoadGitContext(ctx, folder); !git.empty()) sections.push_back(git);
  if (sections.empty()) return "";
  return "\n" + core::Join(sections, "\n\n");
}

core::Result<std::string> CreateProjectTemplate(const std::string& folder) {
  const std::string dir = FolderOrCwd(folder);
  const std::string path = config::JoinPath(dir, kTemplateFile);
  const std::string name = BaseName(config::AbsolutePath(dir));
  std::string text = "# Project: " + name + "\n\n";
  const std::pair<const char*, const char*> sections[] = {
      {"Overview", "Briefly describe this project"},
      {"Architecture", "Key directories and their roles"},
      {"Rules", "Coding conventions, constraints"},
      {"Tech Stack", "Languages, frameworks, tools"},
      {"Notes", "Anything Tavrune should know about this project"},
  };
  for (const auto& [heading, hint] : sections) {
    text += std::string("## ") + heading + "\n<!-- " + hint + " -->\n\n";
  }
  auto created = CreateExclusive(path, text, 0644);
  if (!created.ok()) return created.error();
  return path;
}

}  // namespace tavrune::memory

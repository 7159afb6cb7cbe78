/*
 * Builds the startup banner. A five-row coloured block picture, built from the `kSnail` rows, sits
 * beside five text lines: the account name or a welcome, the sign-in state, a rule, the shortened
 * working folder and a git summary. These are framed by box-drawing borders sized to the console
 * width. `PrintBanner` reads the home folder, working folder and git summary once per process
 * through `git` subprocesses. On each call it loads the auth entry and user name, then hands a
 * `BannerInfo` to `RenderBanner` and writes the text to stderr or the terminal writer.
 */
#include "tui/banner.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/auth.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/console.h"
#include "render/controls.h"
#include "platform/home.h"
#include "memory/memory.h"
#include "platform/process.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace {

struct RGB {
  int r, g, b;
};

// Wraps the text in a 24-bit foreground colour escape followed by a reset.
std::string Paint(RGB c, const std::string& text) {
  return core::Sprintf("\033[38;2;%d;%d;%dm%s\033[0m", c.r, c.g, c.b, text.c_str());
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr const char* kSnail[5] = {
    "...OOOO...BBB.", "..OOGGOO.BBBBB", "..OGOOOO.TWDT.", "..OGO0G0GTTTT.", ".TOOGG00TTTT..",
};

// Any key without its own case, 'D' included, gets the default colour.
RGB CellColour(char key) {
  switch (key) {
    case 'O': return {130, 85, 50};
    case 'G': return {225, 185, 90};
    case '0': return {185, 135, 75};
    case 'B': return {80, 80, 160};
    case 'T': return {235, 205, 155};
    case 'W': return {250, 240, 220};
    default: return {60, 60, 60};  // 'D'
  }
}

// The last n characters of s.
std::string LastChars(const std::string& s, std::size_t n) {
  // Skips leading characters one at a time until n remain, stepping at least one byte so a bad
  // byte can't stall the loop. For example, "héllo" with n=3 skips "h" (1 byte) and "é" (2 bytes),
  // leaving "llo".
  std::size_t count = core::RuneCount(s);
  std::size_t i = 0;
  while (count > n && i < s.size()) {
    i += std::max<std::size_t>(1, core::MultiByteLength(s, i));
    --count;
  }
  return s.substr(i);
}

// Runs git with a 5 s limit and stderr discarded. A failed start or an unsuccessful exit yields
// nullopt. Disabling the terminal prompt keeps git from waiting for credentials.
std::optional<std::string> Git(const std::string& dir, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.dir = dir;
  // A look at the state takes no lock that the user's own git commands could run into.
  spec.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  spec.stderr_mode = platform::StderrMode::kDiscard;
  spec.timeout = std::chrono::seconds(5);
  auto res = platform::Run(core::Background(), spec);
  if (!res.ok() || !res->status.ok()) return std::nullopt;
  return res->out;
}

}  // namespace

std::vector<std::string> renderSnailLines() {
  std::vector<std::string> rows;
  for (int r = 0; r < 5; ++r) {
    std::string row;
    for (const char* p = kSnail[r]; *p; ++p) {
      // '.' cells stay blank; row 0 uses lower half blocks and the other rows full blocks.
      row += *p == '.' ? " " : Paint(CellColour(*p), r == 0 ? "▄" : "█");
    }
    rows.push_back(row);
  }
  return rows;
}

// Tries the full path, then the home-relative form, then a left-cut tail. For example, with a
// limit of 10, "/home/u/src/app" (15 characters) and home "/home/u" give "~/src/app" (9). The
// boundary check keeps "/home/u2" from counting as inside "/home/u".
std::string renderCWD(const std::string& cwd, const std::string& home, int max) {
  const auto limit = static_cast<std::size_t>(std::max(0, max));
  if (core::RuneCount(cwd) <= limit) return cwd;
  if (!home.empty() && core::StartsWith(cwd, home) && (cwd.size() == home.size() || cwd[home.size()] == '/')) {
    std::string tilde = "~" + cwd.substr(home.size());
    if (core::RuneCount(tilde) <= limit) return tilde;
  }
  // Below 5 there is no room for a useful tail after "...".
  if (max < 5) return "...";
  return "..." + LastChars(cwd, limit - 3);
}

std::string gitSummary(const std::string& dir) {
  // A quick check avoids starting git outside a repository; if the branch can't be read, no
  // summary is shown.
  if (!memory::MayBeInGitRepository(dir)) return "";
  auto branch = Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return "";
  const std::string b(core::TrimSpace(*branch));
  int changed = 0;
  if (auto status = Git(dir, {"status", "--porcelain"})) {
    // Each non-empty porcelain line is one changed entry; for example, three entries give "· main
    // +3".
    for (const auto& line : core::Split(*status, "\n")) changed += line.empty() ? 0 : 1;
  }
  if (changed > 0) return core::Sprintf("· %s  +%d", b.c_str(), changed);
  return "· " + b;
}

std::string RenderBanner(const BannerInfo& info) {
  const int W = info.width > 20 ? info.width : 80;
  std::string name;
  const std::size_t at = info.email.find('@');
  // The name is the part of the email before '@'. The whole email is used when there is no '@' or
  // it comes first. Without an email, the user name is used, or else "user".
  if (!info.email.empty()) name = at == std::string::npos || at == 0 ? info.email : info.email.substr(0, at);
  if (name.empty()) name = info.user.empty() ? "user" : info.user;
  name = render::ShowControls(name);  // the account name came from the gateway
  std::string name_line = name;
  if (info.signed_in) {
    name_line = "Welcome back, " + name;
  } else if (!info.email.empty()) {
    name_line = name + " (session expired)";
  }
  // With W=80 the interior is 78 columns. 19 of them go to the picture and spacing, which leaves
  // 59 for the folder (80 − 21).
  const std::string cwd = render::ShowControls(renderCWD(info.cwd, info.home, std::max(10, W - 21)));
  const std::string git = info.git.empty() ? "· (no git)" : info.git;
  struct Line {
    std::string text;
    int width;
  };
  // Widths are given apart from the painted text because the escape codes take no columns. "●
  // Ready" takes 7 columns and "○ Login required" 16.
  const Line lines[5] = {
      {Paint({229, 231, 235}, name_line), core::DisplayWidth(name_line)},
      info.signed_in ? Line{Paint({34, 197, 94}, "●") + Paint({156, 163, 175}, " Ready"), 7}
                     : Line{Paint({156, 163, 175}, "○ Login required"), 16},
      {Paint({55, 65, 81}, Repeat("─", 18)), 18},
      {Paint({156, 163, 175}, cwd), core::DisplayWidth(cwd)},
      {Paint({107, 114, 128}, git), core::DisplayWidth(git)},
  };
  const int M = std::max(30, W - 2);
  std::string version = info.version;
  if (core::StartsWith(version, "v")) version = version.substr(1);
  const std::string title = "Tavrune CLI " + version;
  // "╭─ ", title and " " take title+3 of the M interior columns, and the rest is dashes. For
  // example, "Tavrune CLI 1.2.3" (17) with M=78 gives 58.
  const int fill = std::max(1, M - static_cast<int>(core::RuneCount(title)) - 3);
  std::string out = "╭─ " + core::Sprintf("\033[1;38;2;249;250;251m%s\033[0m", "Tavrune CLI") + " " +
                    Paint({107, 114, 128}, version) + " " + Repeat("─", fill) + "╮\n";
  const auto snail = renderSnailLines();
  for (int i = 0; i < 5; ++i) {
    const std::string row = "  " + snail[static_cast<std::size_t>(i)] + "   " + lines[i].text;
    // 19 = 2 leading spaces + 14 picture cells + 3 spaces. Padding fills to M so the right border
    // lines up; a line wider than that gets no padding.
    const int visible = lines[i].width + 19;
    out += "│" + row + std::string(static_cast<std::size_t>(std::max(0, M - visible)), ' ') + "│\n";
  }
  out += "╰" + Repeat("─", M) + "╯\n\n";
  return out;
}

void PrintBanner(bool signed_in, const std::string& version, bool to_stderr) {
  // The folder and the git summary are read once per process, when first shown.
  static std::once_flag once;
  static std::string cwd, home, git;
  std::call_once(once, [] {
    home = platform::UserHomeDir();
    // Backslashes are turned into slashes so the home-prefix test in `renderCWD` matches Windows
    // paths too.
    std::replace(home.begin(), home.end(), '\\', '/');
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    // If the working folder can't be read, the home folder is shown instead.
    cwd = ec ? home : core::PathText(here);
    std::replace(cwd.begin(), cwd.end(), '\\', '/');
    git = gitSummary("");
  });
  BannerInfo info;
  const int cols = platform::ConsoleColumns();
  info.width = cols > 20 ? cols : 80;
  info.signed_in = signed_in;
  const auto auth = config::LoadAuth();
  // The email comes from the auth entry stored under "stowbin", when there is one.
  if (auto it = auth.find("stowbin"); it != auth.end()) info.email = it->second.email;
  if (auto u = platform::GetEnv("USERNAME"); u && !u->empty()) {
    info.user = *u;
  } else if (auto u2 = platform::GetEnv("USER"); u2 && !u2->empty()) {
    info.user = *u2;
  }
  info.version = version;
  info.cwd = cwd;
  info.home = home;
  info.git = git;
  const std::string text = RenderBanner(info);
  if (to_stderr) {
    // Flushes stdout first so anything already buffered there appears before the banner on stderr.
    std::fflush(stdout);
    (void)platform::WriteStd(platform::StdStream::kErr, text);
  } else {
    getTermOut()->Write(text);
  }
}

}  // namespace tavrune::tui

// The start-up banner: a rounded frame with the product name and version in its top edge,
// a small pixel-art snail on the left and five lines to its right (who is signed in, whether
// the account is ready, a rule, the working folder, the git branch with its changed files).
#pragma once

#include <string>
#include <vector>

namespace tavrune::tui {

struct BannerInfo {
  int width = 80;          // terminal columns
  bool signed_in = false;
  std::string email;       // of the drive account; may be empty
  std::string user;        // USERNAME, else USER; may be empty
  std::string version;     // "v1.2.3" or "1.2.3"
  std::string cwd;         // with "/" separators
  std::string home;
  std::string git;         // gitSummary(); empty outside a repository
};

// The banner's text.
std::string RenderBanner(const BannerInfo& info);
// The snail, one string per row.
std::vector<std::string> renderSnailLines();
// The working folder in at most max characters.
std::string renderCWD(const std::string& cwd, const std::string& home, int max);
// "· branch", or "· branch  +N" with N changed files; "" when dir is not in a git
// repository (or git is missing). Runs git twice.
std::string gitSummary(const std::string& dir);

// Prints the banner for this process (the folder and git summary are read once, on the
// first call) through the terminal writer, or to standard error when to_stderr.
void PrintBanner(bool signed_in, const std::string& version, bool to_stderr = false);

}  // namespace tavrune::tui

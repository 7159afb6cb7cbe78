// The start-up banner against golden files (escape bytes shown as "\e"), and its rules for
// the name and the working folder.
#include "tui/banner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/strings.h"
#include "tui/tui_golden.h"

namespace tavrune::tui {
namespace {

// Each ESC byte becomes the two characters backslash and 'e', so golden files stay printable text;
// every other byte is copied unchanged.
std::string VisibleEscapes(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\x1b' ? std::string("\\e") : std::string(1, c);
  return out;
}

using testing::ExpectTuiGolden;

// The folder sits under home and is long enough that narrow widths must shorten it; only width,
// sign-in state, email and git summary vary between cases.
BannerInfo Info(int width, bool signed_in, std::string email, std::string git) {
  BannerInfo b;
  b.width = width;
  b.signed_in = signed_in;
  b.email = std::move(email);
  b.user = "dev";
  b.version = "v0.3.111";
  b.home = "/home/dev";
  b.cwd = "/home/dev/projects/a-rather-long-folder-name/tavrune";
  b.git = std::move(git);
  return b;
}

TEST(Banner, GoldenFramesAtThreeWidths) {
  struct Case {
    std::string file;
    BannerInfo info;
  };
  const Case cases[] = {
      {"banner_w25_signed_out_no_git.txt", Info(25, false, "", "")},
      {"banner_w80_signed_in_branch.txt", Info(80, true, "kim.dev@example.com", "· main  +3")},
      {"banner_w120_expired_branch.txt", Info(120, false, "kim.dev@example.com", "· feature/login")},
      {"banner_w80_signed_out_no_git.txt", Info(80, false, "", "")},
  };
  for (const auto& c : cases) ExpectTuiGolden(c.file, VisibleEscapes(RenderBanner(c.info)));
}

TEST(Banner, EveryRowIsAsWideAsTheFrame) {
  for (int width : {60, 80, 120}) {
    const std::string text = RenderBanner(Info(width, true, "kim@example.com", "· main  +3"));
    // Mirrors the frame's width rule: a width of 20 or less falls back to 80, and the inner width
    // is never below 30. For 60 the inner width is 58, so every row with both borders must measure
    // 60 columns.
    const int inner = std::max(30, (width > 20 ? width : 80) - 2);
    int rows = 0;
    for (const auto& line : core::Split(text, "\n")) {
      if (line.empty()) continue;
      std::string plain;
      for (std::size_t i = 0; i < line.size(); ++i) {
        // A colour sequence is skipped from ESC through its final 'm', so only text that takes
        // columns is measured.
        if (line[i] == '\x1b') {
          while (i < line.size() && line[i] != 'm') ++i;
          continue;
        }
        plain += line[i];
      }
      EXPECT_EQ(core::DisplayWidth(plain), inner + 2) << width << ": " << plain;
      ++rows;
    }
    // Seven non-empty rows: the top edge, the five lines beside the snail, and the bottom edge.
    EXPECT_EQ(rows, 7);
  }
}

TEST(Banner, NameAndFolderRules) {
  struct Case {
    std::string email, user;
    bool signed_in;
    std::string shown;
  };
  const Case cases[] = {
      {"kim@example.com", "dev", true, "Welcome back, kim"},
      {"kim@example.com", "dev", false, "kim (session expired)"},
      {"@example.com", "", false, "@example.com (session expired)"},
      {"", "dev", false, "dev"},
      {"", "", true, "Welcome back, user"},
      // The stored name came from the gateway: its control characters are shown, not sent.
      {"x\x1b]0;pwned\x07@example.com", "dev", true, "Welcome back, x\u241b]0;pwned\u2407"},
  };
  for (const auto& c : cases) {
    BannerInfo b = Info(80, c.signed_in, c.email, "");
    b.user = c.user;
    // The shown text must be followed directly by a reset, so the check matches the whole name and
    // not a prefix of a longer one.
    EXPECT_TRUE(core::Contains(RenderBanner(b), c.shown + "\x1b[0m")) << c.shown;
  }
  EXPECT_EQ(renderCWD("/home/dev/x", "/home/dev", 20), "/home/dev/x");
  EXPECT_EQ(renderCWD("/home/dev/projects/tavrune", "/home/dev", 20), "~/projects/tavrune");
  EXPECT_EQ(renderCWD("/srv/projects/tavrune-long", "/home/dev", 10), "...ne-long");
  // With a maximum of 4, nothing of the path fits beside the "...", so only the dots remain.
  EXPECT_EQ(renderCWD("/srv/projects/tavrune-long", "/home/dev", 4), "...");
  // Home is a prefix of the text but not at a folder boundary, so no "~" is used, and the path is
  // cut from the left to 20 characters, the "..." included.
  EXPECT_EQ(renderCWD("/home/devil/projects/xyz", "/home/dev", 20), "...evil/projects/xyz");
}

}  // namespace
}  // namespace tavrune::tui

// Syntax highlighting of source text for the code views, by file type, in 256 colours.
//
// The highlighter is a helper program of ours, "tvr-highlight" beside tvr, started on the
// first request of a session and kept for it: tvr itself stays one small static program
// that starts in a few milliseconds. A missing helper, or one that fails, answers garbage
// or takes longer than the time limit, gives plain lines without an error, and it is not
// asked again in this session. The Windows build always gives plain lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::platform {
class Process;
}

namespace tavrune::render {

// One line per line of the text (split at "\n", no trailing empty element). Highlighted
// lines end with the foreground-only reset "\033[39m" and hold no full reset, so that a
// surrounding colour survives. Plain lines when TAVRUNE_SYNTAX_HIGHLIGHT is "false", "0",
// "off" or "no", when no highlighter knows the file type, or on any failure. Control
// characters (other than tab) are shown as stand-ins either way. Results are cached by
// path and text (the cache is emptied before it would hold a 34th entry).
std::vector<std::string> HighlightLines(std::string_view text, std::string_view path);

bool highlightDisabled();
// The 64-bit FNV-1a hash of the text in base 36.
std::string quickHash(std::string_view text);
std::size_t HighlightCacheSize();

// The client of the helper program: one request at a time, each within the time limit.
class HighlightHelper {
 public:
  // The protocol, both ways over the helper's standard streams:
  //   request:  "HL1 <path bytes> <text bytes>\n" <path> <text>
  //   answer:   "OK <bytes>\n" <highlighted text, lines as in the request>  or  "NO\n"
  //             (no highlighter for this type: plain lines)
  HighlightHelper(std::string program, std::chrono::milliseconds limit);
  ~HighlightHelper();
  HighlightHelper(const HighlightHelper&) = delete;
  HighlightHelper& operator=(const HighlightHelper&) = delete;

  // The highlighted text, or nullopt for plain lines.
  std::optional<std::string> Highlight(std::string_view path, std::string_view text);
  // Whether the helper process was ever started, and whether it has been given up.
  bool Started() const;
  bool Failed() const;

 private:
  std::optional<std::string> request(std::string_view path, std::string_view text);
  void giveUp();

  const std::string program_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::unique_ptr<platform::Process> proc_;
  bool started_ = false;
  bool failed_ = false;
};

// The helper used by HighlightLines: by default "tvr-highlight" beside the running program
// with a limit of three seconds a request. Replacing it (tests, benchmarks) empties the cache.
void UseHighlightHelper(std::shared_ptr<HighlightHelper> helper);
std::shared_ptr<HighlightHelper> CurrentHighlightHelper();
// "tvr-highlight" (".exe" on Windows) in the folder of the running program.
std::string DefaultHighlightHelperPath();

}  // namespace tavrune::render

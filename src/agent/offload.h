// Keeping tool results in bounds before they enter the conversation: a result larger than
// its tool's MaxResultChars is written to a file under the project's ".tavrune/task-output"
// folder and replaced by a pointer to it; every result is then capped to a per-tool size
// (head and tail kept, or, for search output, its matching lines).
//
// Sizes are UTF-8 byte counts (the texts call them "chars"); cuts are made at byte
// positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tools/result_sink.h"
#include "tools/tool_def.h"

namespace tavrune::agent {

// The general cap and the head and tail it keeps.
struct ResultCapSettings {
  std::int64_t max = 8000;
  std::int64_t head = 4000;
  std::int64_t tail = 2000;
};

inline constexpr std::size_t kGrepCap = 16000;
inline constexpr std::size_t kGitDiffCap = 16000;
inline constexpr std::size_t kGitDiffHead = 10000;
inline constexpr std::size_t kGitDiffTail = 4000;
inline constexpr std::size_t kDocumentBlockCap = 16000;
inline constexpr std::size_t kMarkdownDocumentCap = 24000;
inline constexpr std::size_t kOffloadPreview = 200;

// The cap for n > 0: max n, head n*2/3, tail the rest; n <= 0 restores 8000/4000/2000.
// Set once at start-up from the "max-tool-result" option.
void SetResultCap(std::int64_t n);
ResultCapSettings CurrentResultCap();

// The general cap: text up to the cap unchanged, else head + tail with a notice.
std::string capResult(const std::string& text);
// Search output: file headers ("## ") and matching lines ("> ") up to 16000 bytes, with a
// count of the matches; output without matching lines gets the general cap.
std::string capGrep(const std::string& text);
// The cap of the tool's results, by its name.
std::string capResultForTool(const std::string& tool, const std::string& result);

// "<working folder>/.tavrune/task-output" (the home folder stands in for a working folder
// that cannot be determined).
std::string offloadDir();
// Writes text to a new file in offloadDir() (folder 0700, file 0600) named after the tool
// with 8 hex digits; an existing file is never replaced. Returns the file's path.
core::Result<std::string> saveOffload(const std::string& tool, const std::string& text);
// The same with the time stamp that goes into the digest.
core::Result<std::string> saveOffload(const std::string& tool, const std::string& text,
                                      std::chrono::system_clock::time_point now);
// A result above the tool's MaxResultChars becomes a pointer to the saved file with a
// 200-byte preview; when saving fails, the result is returned unchanged.
std::string maybeOffloadResult(const tools::ToolDef& tool, const std::string& result);

class NewFile;

// Takes a tool's result in pieces and gives the same answer maybeOffloadResult would give
// for the whole text, without holding it: up to max_chars bytes are kept in memory; past
// them the result goes into a new offload file as it comes (same folder, name and modes as
// saveOffload; a file left unfinished is removed), and Finish returns the pointer to it.
// When no file can be created the result is kept whole and returned; when writing it
// fails, Finish returns nullopt (the caller then produces the result the ordinary way).
class OffloadSink final : public tools::ResultSink {
 public:
  OffloadSink(std::string tool, std::int64_t max_chars);
  ~OffloadSink() override;
  void Append(std::string_view piece) override;
  void Reset() override;
  std::optional<std::string> Finish() override;

 private:
  void Flush(bool all);

  std::string tool_;
  std::int64_t max_ = 0;
  std::string text_;     // the result until it is offloaded; then its preview
  std::string pending_;  // offloaded bytes not yet written
  std::size_t total_ = 0;
  std::unique_ptr<NewFile> file_;
  std::string path_;
  bool in_memory_ = false;  // no file could be made: the result stays here whole
  bool failed_ = false;
};

// An OffloadSink for the tool's results, or null when they are never offloaded.
std::unique_ptr<tools::ResultSink> MakeOffloadSink(const tools::ToolDef& tool);

// The file-name stem a tool's offload files start with: the name with every byte other
// than ASCII letters, digits, '_', '-' and '.' replaced by '_' (MCP tool names come from
// outside and must not reach outside the folder).
std::string OffloadFileStem(const std::string& tool);
// SHA-1 digest of data (20 bytes).
std::string Sha1(const std::string& data);

}  // namespace tavrune::agent

// Where the per-request records go and how their files are made: the working folder's
// ".tavrune" (the home folder stands in when the working folder is unknown), time-stamped
// names that never replace an earlier file, and the account keys masked in everything
// written.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::tui {

// The folders the records are placed by. An empty workdir means it could not be determined.
struct LogPlace {
  std::string workdir;
  std::string home;  // the user's profile folder
};
// The process's working folder (as the system reports it) and the user's home folder.
LogPlace CurrentLogPlace();

// <workdir>/.tavrune/logs, or <home>/.tavrune/logs without a working folder.
std::string tavruneLogDir(const LogPlace& place);
// <workdir>/.tavrune/projects/<8 hex digits of SHA-1(workdir)>/sessions, or
// <home>/.tavrune/projects/unknown/sessions.
std::string TranscriptDir(const LogPlace& place);
// The first 4 bytes of the SHA-1 digest of the path, as 8 lower-case hex digits.
std::string ProjectID(std::string_view workdir);

// Local time as 20250131_142501.
std::string FileStamp(std::chrono::system_clock::time_point t);
// Local time in RFC 3339 with nanoseconds, trailing zero digits of the fraction left out.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

// Creates dir/<base><ext> for writing (mode 0666 before the umask). A name that is already
// taken is never truncated: base_2, base_3, ... are tried instead (they sort after it).
// Null when the folder or the file cannot be made.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
FilePtr CreateFresh(const std::string& dir, const std::string& base, const std::string& ext, std::string* path);

// Masks secrets in text that is about to be written to disk.
class Redactor {
 public:
  static constexpr std::string_view kMask = "[REDACTED]";
  Redactor() = default;
  // Secrets shorter than 8 bytes are ignored: masking them would garble ordinary text.
  explicit Redactor(std::vector<std::string> secrets);
  // The account keys of every provider (stored or from the environment).
  static Redactor AccountKeys();
  std::string Apply(std::string_view text) const;
  bool empty() const { return secrets_.empty(); }

 private:
  std::vector<std::string> secrets_;
};

}  // namespace tavrune::tui

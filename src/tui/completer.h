// Tab completion of the prompt and the matching of slash-command queries: Korean typed as
// initial consonants only (ㅊㄱ finds "/초기화"), plain substrings and in-order subsequences.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tui/line_editor.h"

namespace tavrune::tui {

// Every Hangul syllable replaced by its initial consonant (as a compatibility jamo); other
// characters kept.
std::string decomposeChosung(std::string_view text);
// The query's characters appear in the target in order (lower-cased, not necessarily
// adjacent).
bool matchFuzzy(std::string_view query, std::string_view target);
// Empty: true. Only Hangul jamo: a substring of decomposeChosung(target). Otherwise a
// case-insensitive substring, else matchFuzzy.
bool matchJamo(std::string_view query, std::string_view target);

// For each command searchCommands finds: its Korean name, then its English name.
std::vector<std::string> CompletionCandidates(std::string_view query);

class SmartCompleter {
 public:
  static constexpr std::size_t kHistoryMax = 500;
  static constexpr std::size_t kHistoryOffered = 8;
  static constexpr std::chrono::seconds kGitCacheFor{30};

  // dir: the folder paths and git branches are completed in ("" is the working folder).
  explicit SmartCompleter(std::string dir = "") : dir_(std::move(dir)) {}

  Completion Complete(const std::string& line, std::size_t cursor);
  void AddHistory(const std::string& entry);
  // The line editor's completer bound to this one.
  Completer AsCompleter();

 private:
  std::vector<std::string> completePath(const std::string& word, bool filter_extensions) const;
  std::vector<std::string> completeGitRef(const std::string& word);
  std::vector<std::string> completeHistory(const std::string& word) const;

  std::string dir_;
  mutable std::shared_mutex histMu_;
  std::vector<std::string> history_;
  std::mutex gitMu_;
  std::vector<std::string> gitRef_;
  std::chrono::steady_clock::time_point gitAt_{};
  bool gitQueried_ = false;
};

}  // namespace tavrune::tui

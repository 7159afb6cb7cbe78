#include "policy/router.h"

#include <array>

namespace tavrune::policy {

namespace {

// One alternative of a keyword pattern: a word, or two words in this order on one line
// (the "A.*B" form, where the dot does not cross a line end).
struct Keyword {
  std::string_view first;
  std::string_view then = {};
};

constexpr std::array<Keyword, 12> kGitKeywords = {{
    {"git"}, {"커밋"}, {"commit"}, {"diff"}, {"branch"}, {"변경"},
    {"상태"}, {"status"}, {"log"}, {"push"}, {"pull"}, {"merge"},
}};

constexpr std::array<Keyword, 20> kWebKeywords = {{
    {"웹"},     {"web"},  {"검색"},   {"search"}, {"뉴스"},      {"news"},   {"트렌드"},
    {"최신"},   {"latest"}, {"조사"}, {"research"}, {"알려줘"}, {"찾아"},   {"url"},
    {"http"},   {"홈페이지"}, {"사이트"}, {"페이지"}, {"내용", "확인"}, {"확인", "페이지"},
}};

constexpr std::array<Keyword, 16> kStowbinKeywords = {{
    {"box"}, {"드라이브"}, {"drive"}, {"문서"}, {"보고서"}, {"report"}, {"저장"}, {"노트"},
    {"note"}, {"페이지"}, {"page"}, {"스토빈"}, {"stowbin"}, {"자료"}, {"기록"}, {"문서화"},
}};

// Lower-cases ASCII letters and folds the long s (U+017F), the one non-ASCII letter that
// case-insensitive matching equates with a letter of the keywords.
std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) == 0xC5 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out += 's';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool LineMatches(std::string_view line, const Keyword& k) {
  std::size_t at = line.find(k.first);
  if (at == std::string_view::npos) return false;
  return k.then.empty() || line.find(k.then, at + k.first.size()) != std::string_view::npos;
}

template <std::size_t N>
bool Matches(std::string_view text, const std::array<Keyword, N>& keywords) {
  for (const Keyword& k : keywords) {
    if (k.then.empty()) {
      if (text.find(k.first) != std::string_view::npos) return true;
      continue;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (LineMatches(line, k)) return true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

std::vector<Category> Route(std::string_view request) {
  std::vector<Category> out = {kCategoryFile, kCategoryExec};
  const std::string text = Fold(request);
  if (Matches(text, kGitKeywords)) out.emplace_back(kCategoryGit);
  if (Matches(text, kWebKeywords)) out.emplace_back(kCategoryWeb);
  if (Matches(text, kStowbinKeywords)) out.emplace_back(kCategoryStowbin);
  return out;
}

}  // namespace tavrune::policy

// The web tools: WebSearch (the search engine's HTML-only result page), WebFetch (one
// page's visible text) and WebOpen (the user's default browser).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// The search engine's HTML-only result page.
inline constexpr const char* kSearchEndpoint = "https://html.duckduckgo.com/html/";
// Sent with every request of WebSearch and WebFetch.
inline constexpr const char* kWebUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr std::size_t kSearchBodyLimit = 512 * 1024;
inline constexpr std::size_t kFetchBodyLimit = 1024 * 1024;
inline constexpr std::size_t kFetchTextLimit = 6000;
inline constexpr std::size_t kSnippetLimit = 120;

// Where WebSearch and WebFetch go and how long a request may take (connection,
// redirects and body included). The tools use the defaults; tests point them elsewhere.
struct WebOptions {
  std::string search_endpoint = kSearchEndpoint;
  std::chrono::milliseconds timeout{15000};
};

struct searchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
};

// The results of one search page, at most `limit` of them.
std::vector<searchResult> parseSearchResults(const std::string& page, std::int64_t limit);
// The visible text of an HTML page: script, style, nav, footer and header elements
// removed, tags replaced by spaces, the common entities decoded, white space collapsed.
std::string extractPageText(const std::string& html);
// Percent-encoding of a query component (spaces become "+").
std::string queryEscape(const std::string& s);

std::string webSearch(const core::Ctx& ctx, const Args& args, const WebOptions& opts = {});
std::string webFetch(const core::Ctx& ctx, const Args& args, const WebOptions& opts = {});
// Whether opening the local file would run something: a program, a script, a shortcut or
// desktop entry, an installer (by its extension, an execute bit or a "#!" line). The
// opener starts such files instead of showing them.
bool RunsWhenOpened(const std::string& path);
// Hands an http, https or file URL to the system's opener and returns at once.
std::string openURL(const core::Ctx& ctx, const Args& args);

// Binds WebSearch, WebFetch and WebOpen to their built-in definitions.
void BindWebTools();

}  // namespace tavrune::tools

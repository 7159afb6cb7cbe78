/*
 * Provides the web tools: a search that lists result titles, links and snippets, a fetch that
 * turns a page into plain text, and an opener that hands a URL to the system browser. Get is the
 * one network path; it accepts only http and https, stops reading at a byte limit, and splits
 * failures into a request error (no response) and a read error (body cut short). webSearch and
 * webFetch both go through Get and then parse the body with RE2 patterns. openURL never fetches
 * anything; it checks the URL's scheme and, for file URLs, the local file before passing the URL
 * on. BindWebTools registers the three entry points as builtins.
 */
#include "tools/web.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "core/strings.h"
#include "net/http.h"
#include "core/u8path.h"
#include "platform/open_url.h"
#include "tools/args.h"
#include "tools/builtins.h"

namespace tavrune::tools {

namespace {

// ---------------------------------------------------------------------------------------
// Pages are fetched with the program's shared HTTP client (kept connections, instant
// cancel): redirects followed (at most 10), no cookies, an overall time-out, the body read
// up to a limit and the rest never read.

struct Fetched {
  // Holds the bytes read so far, never more than the limit passed to Get.
  std::string body;
  // Set when no response arrived ("Get ...: cause").
  std::optional<std::string> request_error;
  // Set when the response arrived but its body could not be read to the end.
  std::optional<std::string> read_error;
};

std::string SchemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return core::ToLower(url.substr(0, colon));
}

Fetched Get(const core::Ctx& ctx, const std::string& url, std::size_t limit, std::chrono::milliseconds timeout) {
  Fetched f;
  const std::string what = "Get " + core::Quote(url) + ": ";
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    f.request_error = what + "unsupported protocol scheme " + core::Quote(scheme);
    return f;
  }
  net::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kWebUserAgent}};
  req.follow_redirects = true;
  // Compressed bodies are decoded; the limit counts decoded bytes.
  req.decode_content = true;
  req.header_timeout = std::chrono::milliseconds(0);  // the overall time-out covers it
  req.total_timeout = timeout;
  // Tells the two kinds of failure apart: a failure after the head callback has run counts as a
  // read error, with no "Get" prefix.
  bool got_head = false;
  auto st = net::SharedClient().Send(
      ctx, req,
      [&](const net::Response&) {
        got_head = true;
        return core::Ok();
      },
      [&](std::string_view data) -> core::Result<bool> {
        // The body is capped at room on each append, so limit - size never underflows. For
        // example, with limit 10, 8 bytes held and a 5-byte chunk, room is 2: two bytes are kept
        // and false stops the read.
        const std::size_t room = limit - f.body.size();
        if (data.size() > room) {
          f.body.append(data.substr(0, room));
          return false;  // what came is kept; the rest is never read
        }
        f.body.append(data);
        return true;
      });
  if (!st.ok()) {
    // The plain cause from net::Failure is preferred to the full error message, so the "Get ...: "
    // prefix is not doubled.
    const net::Failure* failure = st.error().Find<net::Failure>();
    std::string cause = failure != nullptr ? failure->cause : st.error().message();
    if (got_head) {
      f.read_error = cause;
    } else {
      f.request_error = what + cause;
    }
  }
  return f;
}

// ---------------------------------------------------------------------------------------
// Text helpers

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replacement output is never rescanned within
  // one call; from must be non-empty, or find keeps matching at the same place.
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Matches any "<...>" run with no '>' inside; the function-local static compiles it once, and its
// first use is thread-safe.
const RE2& TagRe() {
  static const RE2 re(R"(<[^>]+>)");
  return re;
}

const RE2& SpaceRe() {
  static const RE2 re(R"(\s+)");
  return re;
}

// Tags removed, white space collapsed, trimmed.
std::string CleanFragment(std::string s) {
  // Tags go first, so the white space left around them is collapsed in the next step.
  RE2::GlobalReplace(&s, TagRe(), "");
  RE2::GlobalReplace(&s, SpaceRe(), " ");
  return std::string(core::TrimSpace(s));
}

// Returns -1 for anything that is not a hex digit; QueryUnescape treats that as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding ("+" is a space); none for a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A '%' needs two characters after it: "%4" (i 0, size 2) fails here, while "%41" passes and
      // gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Keeps letters, digits and "-_.~", turns a space into '+', and writes every other byte as %XX
// with upper-case hex. For example "a b&c" becomes "a+b%26c", and each byte of a multi-byte UTF-8
// character is escaped on its own.
std::string queryEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splitting on the result class opener makes each piece after the first one result block; piece 0
// is the page before any result. The anchor must match for a block to count, and the snippet is
// optional. A limit of 0 or less gives no results.
std::vector<searchResult> parseSearchResults(const std::string& page, std::int64_t limit) {
  static const RE2 link_re(R"re(class="result__a"[^>]*href="([^"]*)"[^>]*>([\s\S]*?)</a>)re");
  static const RE2 snippet_re(R"re(class="result__snippet"[^>]*>([\s\S]*?)</a>)re");
  static const RE2 uddg_re(R"(uddg=([^&]+))");
  std::vector<searchResult> results;
  std::vector<std::string> pieces = core::Split(page, "class=\"result ");
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (static_cast<std::int64_t>(results.size()) >= limit) break;
    const std::string& piece = pieces[i];
    std::string link;
    std::string title;
    if (!RE2::PartialMatch(piece, link_re, &link, &title)) continue;
    std::string wrapped;
    // If the uddg value cannot be decoded, the wrapper link is kept, and the duckduckgo.com check
    // below then drops that result.
    if (RE2::PartialMatch(link, uddg_re, &wrapped)) {
      // The engine's redirect wrapper: the target is the uddg parameter.
      if (auto target = QueryUnescape(wrapped)) link = *target;
    }
    title = CleanFragment(title);
    std::string snippet;
    if (RE2::PartialMatch(piece, snippet_re, &snippet)) snippet = CleanFragment(snippet);
    // Results are skipped after cleaning, so a title made only of tags or spaces counts as empty.
    if (title.empty() || link.empty() || core::Contains(link, "duckduckgo.com")) continue;
    results.push_back(searchResult{title, link, snippet});
  }
  return results;
}

std::string extractPageText(const std::string& html) {
  // Each element from its opening tag to the nearest closing tag of the same name.
  static const auto* elements = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    RE2::Options opts;
    // Caps each compiled pattern's memory at 64 MiB.
    opts.set_max_mem(64 << 20);
    for (const char* name : {"script", "style", "nav", "footer", "header"}) {
      std::string pattern = core::Sprintf(R"((?is)<%s(?:\s[^>]*)?>.*?</%s\s*>)", name, name);
      v->push_back(std::make_unique<RE2>(pattern, opts));
    }
    return v;
  }();
  std::string text = html;
  for (const auto& re : *elements) RE2::GlobalReplace(&text, *re, "");
  // Tags become a space, not nothing, so text in neighbouring elements stays apart:
  // "<p>a</p><p>b</p>" ends as "a b".
  RE2::GlobalReplace(&text, TagRe(), " ");
  // Entities are decoded only after the tags are gone, so "&lt;b&gt;" shows as the text "<b>"
  // instead of being removed as a tag.
  ReplaceAll(text, "&nbsp;", " ");
  ReplaceAll(text, "&amp;", "&");
  ReplaceAll(text, "&lt;", "<");
  ReplaceAll(text, "&gt;", ">");
  ReplaceAll(text, "&quot;", "\"");
  RE2::GlobalReplace(&text, SpaceRe(), " ");
  return std::string(core::TrimSpace(text));
}

std::string webSearch(const core::Ctx& ctx, const Args& args, const WebOptions& opts) {
  std::string query = strArg(args, "query");
  if (query.empty()) return "Error: query is required";
  std::int64_t limit = intArg(args, "limit", 5);
  std::string url = opts.search_endpoint;
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "q=" + queryEscape(query);
  Fetched page = Get(ctx, url, kSearchBodyLimit, opts.timeout);
  if (page.request_error) return "Error: " + *page.request_error;
  // A body that was cut short is not parsed, even though part of it was read.
  if (page.read_error) return "Error: " + *page.read_error;

  std::vector<searchResult> results = parseSearchResults(page.body, limit);
  if (results.empty()) return "No results found.";
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const searchResult& r = results[i];
    // Results are numbered from 1, with the URL on an indented second line.
    out += core::Sprintf("[%zu] %s\n    %s\n", i + 1, r.Title.c_str(), r.URL.c_str());
    if (!r.Snippet.empty()) {
      // At most 120 bytes, never ending inside a character.
      out += "    " + std::string(core::TruncateUTF8(r.Snippet, kSnippetLimit)) + "\n";
    }
  }
  // The trim drops the newline after the last entry.
  return std::string(core::TrimSpace(out));
}

std::string webFetch(const core::Ctx& ctx, const Args& args, const WebOptions& opts) {
  std::string url = strArg(args, "url");
  if (url.empty()) return "Error: url is required";
  Fetched page = Get(ctx, url, kFetchBodyLimit, opts.timeout);
  if (page.request_error) return "Error: " + *page.request_error;
  if (page.read_error) return "Error reading response: " + *page.read_error;
  std::string text = extractPageText(page.body);
  // The "..." is added after truncation, so the result can be up to kFetchTextLimit + 3 bytes
  // long.
  if (text.size() > kFetchTextLimit) {
    text = std::string(core::TruncateUTF8(text, kFetchTextLimit)) + "...";
  }
  return text;
}

namespace {

// The local file a file: URL names (percent escapes decoded, "localhost" host dropped), or
// nothing for a URL naming another host.
std::optional<std::string> FilePathOfURL(std::string_view url) {
  // Called only after SchemeOf found "file", so a colon exists.
  std::string_view rest = url.substr(url.find(':') + 1);
  if (core::StartsWith(rest, "//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && core::ToLower(host) != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The query and fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) && hex(rest[i + 2])) {
      path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // "/C:/dir/file" on Windows.
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

}  // namespace

// Returns true when the extension, lower-cased, is in the list, when a regular file has any
// execute bit, or when it starts with "#!". A missing or non-regular file with an unlisted
// extension returns false.
bool RunsWhenOpened(const std::string& path) {
  static const std::set<std::string, std::less<>> kRunnable = {
      ".exe", ".com", ".bat", ".cmd", ".ps1", ".psm1", ".psd1", ".vbs", ".vbe", ".js", ".jse", ".wsf",
      ".wsh", ".msi", ".msp", ".msix", ".appx", ".scr", ".pif", ".cpl", ".hta", ".lnk", ".url", ".reg",
      ".inf", ".scf", ".jar", ".dll", ".sys", ".sh", ".bash", ".zsh", ".csh", ".ksh", ".fish", ".py",
      ".pyw", ".pl", ".rb", ".php", ".command", ".tool", ".desktop", ".app", ".appimage", ".run",
      ".deb", ".rpm", ".flatpakref", ".snap", ".pkg", ".dmg", ".so", ".elf", ".out", ".bin"};
  namespace fs = std::filesystem;
  const fs::path p = core::U8Path(path);
  std::string ext = core::ToLower(core::PathText(p.extension()));
  // "name.EXE." and "name.exe " are the same file to Windows.
  while (!ext.empty() && (ext.back() == '.' || ext.back() == ' ')) ext.pop_back();
  if (kRunnable.count(ext) != 0) return true;
  std::error_code ec;
  // fs::status follows symlinks, so a link is judged by its target.
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  if ((st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none) return true;
  // A script without an extension.
  std::FILE* f = core::OpenFile(path, "rb");
  if (f == nullptr) return false;
  char head[2] = {0, 0};
  // A file shorter than two bytes cannot start with "#!" and gives false.
  std::size_t n = std::fread(head, 1, 2, f);
  std::fclose(f);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

std::string openURL(const core::Ctx&, const Args& args) {
  std::string url = strArg(args, "url");
  if (url.empty()) return "Error: url is required";
  url = std::string(core::TrimSpace(url));
  // These characters are rejected before the scheme is checked, whatever the scheme.
  if (url.find_first_of("\n\r`$") != std::string::npos) return "Error: url contains disallowed characters";
  // Only what a browser opens: an address of any other kind (a program, a
  // command-handler scheme, an option of the opener) is never handed over.
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https" && scheme != "file") {
    return "Error: only http, https and file URLs can be opened";
  }
  if (scheme == "file") {
    // The check runs on the decoded path, but the original URL is what gets opened.
    auto path = FilePathOfURL(url);
    if (!path) return "Error: only local files can be opened: " + url;
    if (RunsWhenOpened(*path)) {
      return "Error: refusing to open a program, script or shortcut: " + *path;
    }
  }
  if (auto st = platform::OpenURL(url); !st) {
    return core::Sprintf("Error: failed to open %s: %s", url.c_str(), st.error().message().c_str());
  }
  // Reached only after all checks pass and the platform opener reports success.
  return core::Sprintf("Opened %s in default browser", url.c_str());
}

// Registers the three tools under their builtin names; search and fetch are wrapped in lambdas
// with the two-argument builtin signature.
void BindWebTools() {
  BindBuiltin("WebSearch", BuiltinBinding{[](const core::Ctx& ctx, const Args& args) { return webSearch(ctx, args); },
                                          nullptr, nullptr});
  BindBuiltin("WebFetch", BuiltinBinding{[](const core::Ctx& ctx, const Args& args) { return webFetch(ctx, args); },
                                         nullptr, nullptr});
  BindBuiltin("WebOpen", BuiltinBinding{openURL, nullptr, nullptr});
}

}  // namespace tavrune::tools

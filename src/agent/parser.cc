/*
 * Pulls tool calls out of a model's free-text answer. parseToolCalls tries five stages in turn and
 * keeps the result of the first one that yields any call: <tool_call> tags, "call:"/"tool:" lines
 * with a brace body, fenced JSON blocks, any brace-balanced object mentioning "tool", and a
 * create-file phrase followed by a code fence. Every call's argument keys pass through
 * applyArgAliases. Then <content>/<block> sections fill empty content or new_string arguments in
 * order. Finally dedupCalls drops exact repeats and near-copies, comparing canonical "key=value"
 * entries. looksLikeFailedToolCall separately spots a JSON fence with a "tool" key close behind
 * it.
 */
#include "agent/parser.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string_view>

#include "core/strings.h"
#include "diag/log.h"

namespace tavrune::agent {

namespace {

using core::Json;

// Bounds on how many regex matches one stage examines, and on how many content-block matches are
// read.
constexpr int kMaxMatches = 30;
constexpr int kMaxContentBlocks = 10;

// Every non-overlapping match (at most max), each as its groups 0..n.
std::vector<std::vector<std::string_view>> FindAll(const re2::RE2& re, std::string_view text, int max) {
  std::vector<std::vector<std::string_view>> out;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (static_cast<int>(out.size()) < max && pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    std::vector<std::string_view> m;
    m.reserve(groups.size());
    // An optional group that did not take part in the match has null data and becomes an empty
    // view.
    for (const auto& g : groups) m.emplace_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match advances the search by one byte so the loop cannot stall; for example, an
    // empty match at 5 makes the next search start at 6.
    pos = groups[0].empty() ? end + 1 : end;
    out.push_back(std::move(m));
  }
  return out;
}

// The first listed key whose value is a non-empty string.
std::string PickName(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return "";
}

// The first listed key holding an object, or a string that parses as one.
Json AnyMap(const Json& obj, std::initializer_list<const char*> keys) {
  // For {"arguments": "{\"path\":\"a\"}"} the string is parsed and {"path":"a"} returned; when no
  // key qualifies, the result is an empty object.
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->is_object()) return *it;
    if (it->is_string()) {
      auto parsed = core::ParseJson(it->get_ref<const std::string&>());
      if (parsed && parsed->is_object()) return *parsed;
    }
  }
  return Json::object();
}

// A call from one decoded candidate object; nothing when it names no tool.
bool CallFromObject(const Json& obj, std::initializer_list<const char*> name_keys,
                    std::initializer_list<const char*> arg_keys, std::vector<ToolCall>& out) {
  // Non-objects, such as the null entries stage2 tolerates, yield nothing.
  if (!obj.is_object()) return false;
  std::string name = PickName(obj, name_keys);
  if (name.empty()) return false;
  out.push_back({name, applyArgAliases(name, AnyMap(obj, arg_keys))});
  return true;
}

// Each stage first looks for a literal its pattern cannot match without, so that an answer
// without one neither compiles nor runs the pattern (most final answers have no call).

std::vector<ToolCall> stage1Hermes(const std::string& text) {
  if (text.find("<tool_call>") == std::string::npos) return {};
  // (?s) lets the body span lines, and the lazy match takes the shortest {...} before each closing
  // tag.
  static const re2::RE2 re(R"((?s)<tool_call>\s*(\{.*?\})\s*</tool_call>)");
  std::vector<ToolCall> calls;
  for (const auto& m : FindAll(re, text, kMaxMatches)) {
    auto obj = core::ParseJson(core::TrimSpace(m[1]));
    if (!obj) continue;
    CallFromObject(*obj, {"name", "tool"}, {"arguments", "args", "parameters"}, calls);
  }
  return calls;
}

std::vector<ToolCall> stage1bLooseCall(const std::string& text) {
  if (text.find('{') == std::string::npos) return {};
  // Matches text such as "tool: Bash {cmd: ls}" at the start or after white space. The body stops
  // at the first '}', so it holds no nested object.
  static const re2::RE2 re(R"((?i)(?:^|[\s\n])(?:call|tool)\s*:\s*([A-Za-z0-9_-]+)\s*\{([^}]*)\})");
  std::vector<ToolCall> calls;
  for (const auto& m : FindAll(re, text, kMaxMatches)) {
    std::string name(core::TrimSpace(m[1]));
    if (name.empty()) continue;
    std::string body(m[2]);
    Json args;
    auto parsed = core::ParseJson("{" + body + "}");
    if (parsed && parsed->is_object()) {
      args = std::move(*parsed);
    } else {
      // A body that is not JSON, like "cmd: ls", is read key by key; the Bash alias table then
      // turns it into {"command":"ls"}.
      args = parseLooseArgs(body);
    }
    calls.push_back({name, applyArgAliases(name, args)});
  }
  return calls;
}

std::vector<ToolCall> stage2JSONBlocks(const std::string& text) {
  if (text.find("```") == std::string::npos) return {};
  // An optional "json" tag after the backquotes; the lazy body ends at the next fence.
  static const re2::RE2 re(R"((?s)```(?:json)?\s*(.*?)```)");
  std::vector<ToolCall> calls;
  for (const auto& m : FindAll(re, text, kMaxMatches)) {
    std::string_view body = core::TrimSpace(m[1]);
    if (body.empty()) continue;
    auto parsed = core::ParseJson(body);
    if (!parsed) continue;
    if (parsed->is_array()) {
      // A list must hold objects only (null entries are tolerated and yield nothing).
      bool all_objects = true;
      for (const auto& el : *parsed) all_objects = all_objects && (el.is_object() || el.is_null());
      if (!all_objects) continue;
      // Here "tool" is tried before "name", the reverse of stage1's order.
      for (const auto& el : *parsed) CallFromObject(el, {"tool", "name"}, {"args", "arguments", "parameters"}, calls);
    } else if (parsed->is_object()) {
      CallFromObject(*parsed, {"tool", "name"}, {"args", "arguments", "parameters"}, calls);
    }
  }
  return calls;
}

std::vector<ToolCall> stage3LooseJSON(const std::string& text) {
  std::vector<ToolCall> calls;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    // Find the brace that closes this one, skipping strings and escaped characters.
    int depth = 0;
    bool in_string = false;
    std::size_t end = std::string::npos;
    for (std::size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      // A backslash skips the following byte inside or outside strings, so an escaped quote does
      // not toggle in_string.
      if (c == '\\') {
        ++j;
        continue;
      }
      if (c == '"') {
        in_string = !in_string;
        continue;
      }
      if (in_string) continue;
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
        if (depth == 0) {
          end = j;
          break;
        }
      }
    }
    if (end == std::string::npos) break;  // an unmatched brace ends the scan
    std::string_view candidate(text.data() + i, end - i + 1);
    // Only spans mentioning a "tool" key are parsed; an object with only "name" is not taken by
    // this stage.
    if (core::Contains(candidate, "\"tool\"")) {
      auto obj = core::ParseJson(candidate);
      if (obj) CallFromObject(*obj, {"tool", "name"}, {"args", "arguments", "parameters"}, calls);
    }
    // Scanning resumes after the closing brace, so objects nested inside a candidate are not tried
    // on their own.
    i = end + 1;
  }
  return calls;
}

std::vector<ToolCall> stage4Simple(const std::string& text) {
  if (text.find("```") == std::string::npos) return {};
  // Needs one of three verbs and then a path with an extension, optionally wrapped in backquotes
  // or quotes; for "create file `main.go`" the path is main.go.
  static const re2::RE2 intent(R"re((?i)(?:create|write|생성)\s+(?:file\s+)?`?'?"?(\S+\.\w+)"?'?`?)re");
  // The fence must be followed by an optional tag and a newline; the first such block becomes the
  // Write content.
  static const re2::RE2 fence(R"((?s)```\w*\n(.*?)```)");
  std::string path;
  std::string content;
  if (!re2::RE2::PartialMatch(text, intent, &path)) return {};
  if (!re2::RE2::PartialMatch(text, fence, &content)) return {};
  return {ToolCall{"Write", Json{{"path", path}, {"content", std::string(core::TrimSpace(content))}}}};
}

// Strings as they are; numbers with an integral value print as integers so that 30 and
// 30.0 read alike; everything else in its compact JSON form.
std::string CanonicalText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The 9.0e15 bound keeps the value inside the range where doubles hold integers exactly, so
    // the int64 conversion loses nothing; 30.0 prints as "30".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
  }
  return core::Dump(v);
}

// One "key=value" string per member, with the value text trimmed; a non-object gives no entries.
std::vector<std::string> Entries(const Json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  for (auto it = args.begin(); it != args.end(); ++it) {
    out.push_back(it.key() + "=" + std::string(core::TrimSpace(CanonicalText(it.value()))));
  }
  return out;
}

// True when the key is absent or holds an empty string; any other value, even a non-string, is
// left alone.
bool WantsBlock(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return true;
  return it->is_string() && it->get_ref<const std::string&>().empty();
}

// Strips one leading sign; false when what follows is not a plain decimal start.
bool SplitSign(std::string_view& s, bool& negative) {
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A leading '.' is accepted so that ".5" counts as a number start; "-12" leaves s at "12" with
  // negative set.
  return !s.empty() && (std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.');
}

// Decimal integer with an optional sign.
bool ParseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!SplitSign(s, negative)) return false;
  // from_chars accepts '-' but not '+' for integers, so the sign is put back only when negative.
  // Text such as "1.5" fails the full-length check and goes on to ParseFloat; overflow also fails.
  std::string digits = (negative ? "-" : "") + std::string(s);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

// Finite decimal floating-point number with an optional sign (no "inf" or "nan").
bool ParseFloat(std::string_view s, double& out) {
  bool negative = false;
  if (!SplitSign(s, negative)) return false;
  // The sign was stripped earlier because from_chars rejects '+'. SplitSign already refuses "inf"
  // and "nan", since they start with neither a digit nor '.'. For "+2.5e3" the result is 2500.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(out)) return false;
  if (negative) out = -out;
  return true;
}

}  // namespace

core::Json applyArgAliases(const std::string& tool, const core::Json& args) {
  struct Alias {
    const char* from;
    const char* to;
  };
  static const std::vector<Alias> kPath = {
      {"file_path", "path"}, {"filename", "path"}, {"file", "path"}, {"filepath", "path"}};
  static const std::vector<Alias> kEdit = {{"file_path", "path"}, {"filename", "path"}, {"file", "path"},
                                           {"filepath", "path"},  {"old_text", "old_string"}, {"new_text", "new_string"}};
  static const std::vector<Alias> kBash = {
      {"script", "command"}, {"cmd", "command"}, {"bash", "command"}, {"shell", "command"}, {"code", "command"}};
  static const std::vector<Alias> kGlob = {{"glob", "pattern"}, {"glob_pattern", "pattern"}};
  static const std::vector<Alias> kGrep = {
      {"regex", "pattern"}, {"search", "pattern"}, {"query", "pattern"}, {"text", "pattern"}};
  static const std::vector<Alias> kWebSearch = {
      {"q", "query"}, {"search_query", "query"}, {"keyword", "query"}, {"text", "query"}};
  static const std::vector<Alias> kWebFetch = {{"link", "url"}, {"href", "url"}, {"uri", "url"}};
  static const std::vector<Alias> kBox = {{"box_id", "id"}};

  const std::vector<Alias>* table = nullptr;
  if (tool == "Read" || tool == "Write") table = &kPath;
  else if (tool == "Edit") table = &kEdit;
  else if (tool == "Bash") table = &kBash;
  else if (tool == "Glob") table = &kGlob;
  else if (tool == "Grep") table = &kGrep;
  else if (tool == "WebSearch") table = &kWebSearch;
  else if (tool == "WebFetch") table = &kWebFetch;
  else if (tool == "BoxGet" || tool == "BoxGetOutline" || tool == "BoxWriteMarkdown" || tool == "BoxUpdateText") table = &kBox;

  // Non-object arguments become an empty object for every tool; tools with no table get their
  // arguments back unchanged.
  if (!args.is_object()) return Json::object();
  if (table == nullptr) return args;
  Json out = Json::object();
  // Canonical keys first, so that a canonical key beats any of its variants.
  for (auto it = args.begin(); it != args.end(); ++it) {
    bool is_alias = false;
    for (const auto& a : *table) is_alias = is_alias || it.key() == a.from;
    // First pass: every key that is not an alias is copied, so for Edit
    // {"file_path":"a","path":"b"} the result keeps path "b".
    if (!is_alias) out[it.key()] = it.value();
  }
  for (auto it = args.begin(); it != args.end(); ++it) {
    for (const auto& a : *table) {
      // When several aliases map to one key, the first in the arguments' iteration order wins;
      // later ones and the alias keys themselves are dropped.
      if (it.key() == a.from && !out.contains(a.to)) out[a.to] = it.value();
    }
  }
  return out;
}

// Splits on commas at bracket depth 0 outside quotes, keeping the quotes in the pieces. For
// example, `a: 1, b: [1,2], c: "x,y"` gives three pieces. A closer at depth 0 does not lower
// depth.
std::vector<std::string> splitLooseArgs(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  bool in_double = false;
  bool in_single = false;
  int depth = 0;
  for (char c : s) {
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (!in_double && !in_single) {
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (c == ',' && depth == 0) {
        parts.push_back(std::move(cur));
        cur.clear();
        continue;
      }
    }
    cur += c;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

core::Json parseLooseArgs(const std::string& s) {
  Json out = Json::object();
  for (const auto& piece : splitLooseArgs(s)) {
    auto colon = piece.find(':');
    if (colon == std::string::npos) continue;
    std::string key(core::TrimSpace(std::string_view(piece).substr(0, colon)));
    std::string_view value = core::TrimSpace(std::string_view(piece).substr(colon + 1));
    if (key.empty()) continue;
    // Matching outer quotes are removed without unescaping what lies between them.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      out[key] = std::string(value.substr(1, value.size() - 2));
      continue;
    }
    if (!value.empty() && (value.front() == '[' || value.front() == '{')) {
      if (auto parsed = core::ParseJson(value)) {
        out[key] = std::move(*parsed);
        continue;
      }
    }
    // After quoted strings and JSON arrays or objects, values are tried as null, booleans,
    // integer, then float; anything else stays a raw string.
    if (value == "null") {
      out[key] = nullptr;
    } else if (value == "true") {
      out[key] = true;
    } else if (value == "false") {
      out[key] = false;
    } else if (std::int64_t i = 0; ParseInt(value, i)) {
      out[key] = i;
    } else if (double d = 0; ParseFloat(value, d)) {
      out[key] = d;
    } else {
      out[key] = std::string(value);
    }
  }
  return out;
}

std::vector<std::string> extractContentBlocks(const std::string& text) {
  if (text.find("</") == std::string::npos) return {};
  // Tags are content or block with an optional _suffix. White space and one newline next to the
  // tags are left out of the captured body.
  static const re2::RE2 re(R"((?s)<(?:content|block)(?:_\w+)?>\s*\n?(.*?)\n?\s*</(?:content|block)(?:_\w+)?>)");
  std::vector<std::string> blocks;
  for (const auto& m : FindAll(re, text, kMaxContentBlocks)) {
    // Blank blocks are skipped but still count toward the kMaxContentBlocks matches examined.
    if (core::TrimSpace(m[1]).empty()) continue;
    blocks.emplace_back(m[1]);
  }
  return blocks;
}

// Blocks are handed out in order to calls that want one. For Write{path:a}, Read,
// Edit{new_string:"x"}, Write{path:b} with blocks B1, B2, the first Write gets B1, the Edit keeps
// "x", and the second Write gets B2.
std::vector<ToolCall> mergeContentBlocks(std::vector<ToolCall> calls, const std::vector<std::string>& blocks) {
  std::size_t next = 0;
  for (auto& call : calls) {
    if (next >= blocks.size()) break;
    const char* key = nullptr;
    if (call.Tool == "Edit") {
      key = "new_string";
    } else if (call.Tool == "Write" || call.Tool == "InsertAfter" || call.Tool == "InsertBefore") {
      key = "content";
    }
    if (key == nullptr) continue;
    if (!call.Args.is_object()) call.Args = Json::object();
    if (!WantsBlock(call.Args, key)) continue;
    call.Args[key] = blocks[next++];
  }
  return calls;
}

// For {"path":"a","limit":30.0} this gives "limit=30;path=a;".
std::string normalizeKey(const core::Json& args) {
  std::string out;
  for (const auto& entry : Entries(args)) out += entry + ";";  // Json objects iterate keys in byte order
  return out;
}

// Shared entries divided by all distinct entries. For {path:x, offset:1} against {path:x,
// offset:2}: 1 shared of 3, so 0.33. Two empty argument sets give 1.0, and one empty against one
// non-empty gives 0.
double argSimilarity(const core::Json& a, const core::Json& b) {
  auto ea = Entries(a);
  auto eb = Entries(b);
  if (ea.empty() && eb.empty()) return 1.0;
  std::set<std::string> sa(ea.begin(), ea.end());
  std::set<std::string> all(ea.begin(), ea.end());
  int shared = 0;
  for (const auto& e : eb) {
    if (sa.count(e)) ++shared;
    all.insert(e);
  }
  return static_cast<double>(shared) / static_cast<double>(all.size());
}

std::vector<ToolCall> dedupCalls(const std::vector<ToolCall>& calls) {
  if (calls.size() < 2) return calls;
  std::set<std::string> seen;
  std::vector<ToolCall> kept;
  for (const auto& call : calls) {
    std::string key = call.Tool + "|" + normalizeKey(call.Args);
    if (seen.count(key)) continue;
    // A call of the same tool whose arguments are over 0.9 similar to the previous kept call is
    // dropped. That needs many arguments: 10 shared of 11 gives 0.909. Such a dropped call's key
    // is not recorded in seen.
    if (!kept.empty() && kept.back().Tool == call.Tool && argSimilarity(kept.back().Args, call.Args) > 0.9) continue;
    kept.push_back(call);
    seen.insert(std::move(key));
  }
  return kept;
}

std::vector<ToolCall> parseToolCalls(const std::string& text) {
  std::vector<ToolCall> calls;
  // The first stage that yields anything wins, so an answer with <tool_call> tags is never read by
  // the later stages.
  for (auto stage : {stage1Hermes, stage1bLooseCall, stage2JSONBlocks, stage3LooseJSON, stage4Simple}) {
    calls = stage(text);
    if (!calls.empty()) break;
  }
  if (calls.empty()) return calls;

  auto blocks = extractContentBlocks(text);
  // Blocks are merged before dedup, so two Writes that differ only in their filled-in content stay
  // separate.
  if (!blocks.empty()) calls = mergeContentBlocks(std::move(calls), blocks);

  std::size_t before = calls.size();
  calls = dedupCalls(calls);
  if (calls.size() < before) {
    diag::Printf("[parser] dedup: %zu → %zu tool calls (removed %zu duplicates/similar)", before, calls.size(),
                 before - calls.size());
  }
  return calls;
}

bool looksLikeFailedToolCall(const std::string& text) {
  static constexpr std::string_view kJsonFence = "```json";
  // A bare fence counts only when {"tool" follows it directly on the next line.
  static constexpr std::string_view kBareFence = "```\n{\"tool\"";
  static constexpr std::string_view kToolKey = "\"tool\"";
  std::size_t p = 0;
  while (true) {
    std::size_t at = text.find(kJsonFence, p);
    // Each "```json" fence is checked first. Bare fences are searched only once no further json
    // fence remains past p.
    if (at != std::string::npos) {
      p = at + kJsonFence.size();
    } else {
      at = text.find(kBareFence, p);
      if (at == std::string::npos) return false;
      // Look from just past the backquotes, so the "tool" key that made this fence a
      // candidate is itself within reach.
      p = at + 3;
    }
    if (p > text.size()) return false;
    std::size_t key = text.find(kToolKey, p);
    // A "tool" key starting within 200 bytes after the fence marks the text, for example
    // "```json\n{\n \"tool\": …". Otherwise the search moves on from p, which has already
    // advanced, so the loop ends.
    if (key != std::string::npos && key - p < 200) return true;
  }
}

}  // namespace tavrune::agent

/*
 * Repairs model-written HTML pages by scanning each inline script. RepairJS walks the page:
 * findScriptOpen locates a "<script" tag, isExternalOrNonJSScript skips src and non-JavaScript
 * types, findScriptClose finds the closing tag outside strings and comments, and repairJSBody runs
 * a BodyScanner over the text between them. BodyScanner is a per-character state machine: it
 * tracks string, template literal and comment states so that only tags in plain code are removed,
 * and it counts unclosed "{" so that a removed tag inside an open block turns into "}". The page
 * comes back unchanged when nothing was removed.
 */
#include "tools/htmlfix.h"

#include <re2/re2.h>

#include "core/strings.h"
#include "diag/log.h"

namespace tavrune::tools {

namespace {

// Replaces hits left to right without overlap, copying the text between them; "aaa" with "aa" to
// "b" gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// ASCII-only lowering, so the bytes of multibyte UTF-8 characters pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text side is folded, so lower_word must already be lower case. The bounds check first
// makes a start past the end simply false.
bool StartsWithFold(std::string_view s, std::size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > s.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (Lower(s[at + i]) != lower_word[i]) return false;
  }
  return true;
}

// Compiled once and case-insensitive. Besides HTML element names it lists "if", "for", "while" and
// "function". White space before ">" is accepted, so "</span >" matches, but a tag with attributes
// does not.
const re2::RE2& StrayTag() {
  static const re2::RE2 re(
      "(?i)</(div|span|p|li|ul|ol|section|article|header|footer|main|nav|aside|h[1-6]|form|button|label|"
      "table|tr|td|th|tbody|thead|tfoot|a|figure|figcaption|details|summary|dialog|if|for|while|function)"
      "(\\s*)>");
  return re;
}

// Length of a stray closing tag starting exactly at pos, 0 when there is none.
std::size_t StrayTagAt(std::string_view text, std::size_t pos) {
  // ANCHOR_START from pos means the match must begin exactly at pos; m receives the whole match,
  // whose size is the number of bytes to skip.
  re2::StringPiece m;
  if (!StrayTag().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::ANCHOR_START,
                        &m, 1)) {
    return 0;
  }
  return m.size();
}

// Shared by BodyScanner and findScriptClose; findScriptClose never enters kTemplateExpr.
enum class State { kNormal, kSingle, kDouble, kTemplate, kTemplateExpr, kLineComment, kBlockComment };

// Length of the UTF-8 character that starts with byte c (1 for a stray byte).
std::size_t CharLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// in is the script text, out the rebuilt text and i the read cursor. braces counts "{" not yet
// closed in code, template_depth counts open "${" and removed counts the dropped tags.
struct BodyScanner {
  std::string_view in;
  std::string out;
  std::size_t i = 0;
  int braces = 0;
  int template_depth = 0;
  int removed = 0;
  State state = State::kNormal;

  void Copy(std::size_t n) {
    // The clamp keeps a truncated UTF-8 character or a two-byte step at the very end from reading
    // past in.
    n = std::min(n, in.size() - i);
    out.append(in.substr(i, n));
    i += n;
  }
  void CopyChar() { Copy(CharLen(static_cast<unsigned char>(in[i]))); }

  // One step in normal code (also used inside a template expression, where stray tags
  // stay as they are).
  void NormalStep(bool remove_tags) {
    char c = in[i];
    if (c == '<' && remove_tags) {
      if (std::size_t len = StrayTagAt(in, i); len > 0) {
        i += len;
        ++removed;
        if (braces > 0) {
          out += '}';
          --braces;
        }
        return;
      }
    }
    switch (c) {
      case '\'': state = State::kSingle; break;
      case '"': state = State::kDouble; break;
      case '`': state = State::kTemplate; break;
      case '/':
        if (i + 1 < in.size() && in[i + 1] == '/') {
          state = State::kLineComment;
          // Both comment opener characters are copied at once, so the second one is never read
          // again as code.
          Copy(2);
          return;
        }
        if (i + 1 < in.size() && in[i + 1] == '*') {
          state = State::kBlockComment;
          Copy(2);
          return;
        }
        break;
      case '{': ++braces; break;
      case '}':
        // A "}" with no counted brace is ignored, so the count never goes below zero.
        if (braces > 0) --braces;
        break;
      default: break;
    }
    CopyChar();
  }

  // Each step moves i forward by at least one byte, because Copy is never clamped to zero while i
  // is inside in, so the loop ends.
  void Run() {
    while (i < in.size()) {
      char c = in[i];
      switch (state) {
        case State::kNormal: NormalStep(true); break;
        case State::kSingle:
        case State::kDouble: {
          char quote = state == State::kSingle ? '\'' : '"';
          // The backslash and the character after it are copied together, so an escaped quote does
          // not end the string.
          if (c == '\\') {
            Copy(1);
            if (i < in.size()) CopyChar();
          } else {
            if (c == quote) state = State::kNormal;
            CopyChar();
          }
          break;
        }
        case State::kTemplate:
          if (c == '\\') {
            Copy(1);
            if (i < in.size()) CopyChar();
          } else if (c == '$' && i + 1 < in.size() && in[i + 1] == '{') {
            Copy(2);
            state = State::kTemplateExpr;
            // template_depth counts "${" openings, so a "}" can tell whether it closes the
            // outermost expression.
            ++template_depth;
          } else {
            if (c == '`') state = State::kNormal;
            CopyChar();
          }
          break;
        case State::kTemplateExpr:
          // A "}" ends the expression when template_depth is 1. Any other character goes through
          // NormalStep without tag removal, which can still enter string or comment states and
          // count braces.
          if (c == '}') {
            CopyChar();
            if (template_depth == 1) {
              state = State::kTemplate;
            } else if (braces > 0) {
              --braces;
            }
            --template_depth;
          } else {
            NormalStep(false);
          }
          break;
        case State::kLineComment:
          // The line feed that ends the comment is copied with it.
          if (c == '\n') state = State::kNormal;
          CopyChar();
          break;
        case State::kBlockComment:
          if (c == '*' && i + 1 < in.size() && in[i + 1] == '/') {
            Copy(2);
            state = State::kNormal;
          } else {
            CopyChar();
          }
          break;
      }
    }
  }
};

}  // namespace

std::string NormalizeEscapes(std::string_view content) {
  // "\\n" is replaced first, so a backslash before it is kept: backslash, backslash, n becomes
  // backslash and line feed. The last step handles a page where the backslash before n was lost
  // after a comment close.
  std::string out = ReplaceAll(content, "\\n", "\n");
  out = ReplaceAll(out, "\\t", "\t");
  return ReplaceAll(out, "-->n<", "-->\n<");
}

std::optional<std::size_t> findScriptOpen(std::string_view text, std::size_t from) {
  for (std::size_t pos = text.find('<', from); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
    // The pos + 7 check needs a character after "<script", so a tag cut off at the end of the text
    // is not taken. That character must be white space or ">", which rejects "<scripts>".
    if (!StartsWithFold(text, pos + 1, "script") || pos + 7 >= text.size()) continue;
    char next = text[pos + 7];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '>') return pos;
  }
  return std::nullopt;
}

bool isExternalOrNonJSScript(std::string_view open_tag) {
  // These are substring tests on the lowered tag. Any "src=" marks the tag external. A tag with a
  // type attribute counts as JavaScript only when the type mentions "text/javascript" or "module",
  // and a tag with no type always counts.
  std::string tag = core::ToLower(open_tag);
  if (core::Contains(tag, "src=")) return true;
  return core::Contains(tag, "type=") && !core::Contains(tag, "text/javascript") && !core::Contains(tag, "module");
}

std::optional<std::pair<std::size_t, std::size_t>> findScriptClose(std::string_view text, std::size_t from) {
  // A template literal is treated like a plain string here, and "${...}" is not tracked.
  State state = State::kNormal;
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::kNormal:
        if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '`') {
          state = State::kTemplate;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
          state = State::kLineComment;
          ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          state = State::kBlockComment;
          ++i;
        } else if (c == '<' && i + 9 <= text.size() && StartsWithFold(text, i, "</script")) {
          std::size_t gt = text.find('>', i + 8);
          if (gt != std::string_view::npos) return std::make_pair(i, gt + 1);
        }
        break;
      case State::kSingle:
      case State::kDouble:
      case State::kTemplate: {
        char quote = state == State::kSingle ? '\'' : state == State::kDouble ? '"' : '`';
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          state = State::kNormal;
        }
        break;
      }
      case State::kLineComment:
        if (c == '\n') state = State::kNormal;
        break;
      case State::kBlockComment:
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          state = State::kNormal;
          ++i;
        }
        break;
      case State::kTemplateExpr: break;
    }
  }
  return std::nullopt;
}

std::pair<std::string, int> repairJSBody(std::string_view script) {
  // Without "</" no tag can match, so the scan is skipped.
  if (script.find("</") == std::string_view::npos) return {std::string(script), 0};
  BodyScanner scan;
  scan.in = script;
  scan.out.reserve(script.size());
  scan.Run();
  // Since the scanner changes text only by removing tags, a zero count means the original can be
  // returned.
  if (scan.removed == 0) return {std::string(script), 0};
  return {std::move(scan.out), scan.removed};
}

std::string RepairJS(std::string_view content) {
  if (content.empty() || content.find("</") == std::string_view::npos) return std::string(content);
  std::string out;
  out.reserve(content.size());
  int total = 0;
  std::size_t pos = 0;
  // Each turn copies up to and including the opening tag's ">", then the body and its closing tag.
  // A page that runs out of "<script", of ">" or of a closing tag stops the loop, and the rest is
  // appended after it.
  while (pos < content.size()) {
    auto open = findScriptOpen(content, pos);
    if (!open) break;
    std::size_t gt = content.find('>', *open + 7);
    if (gt == std::string_view::npos) break;
    out.append(content.substr(pos, gt + 1 - pos));
    pos = gt + 1;
    // A skipped script leaves pos just after its opening tag, so its body is copied with the next
    // segment, and the next search for "<script" starts inside that body.
    if (isExternalOrNonJSScript(content.substr(*open, gt + 1 - *open))) continue;
    auto close = findScriptClose(content, pos);
    if (!close) break;
    auto [body, removed] = repairJSBody(content.substr(pos, close->first - pos));
    if (removed > 0) {
      // One line is logged for each repaired block, with that block's count.
      diag::Printf("[htmlfix] repaired %d HTML tag(s) in JS block", removed);
      total += removed;
    }
    out += body;
    out.append(content.substr(close->first, close->second - close->first));
    pos = close->second;
  }
  // Nothing removed: out is discarded and the input returned byte for byte.
  if (total == 0) return std::string(content);
  out.append(content.substr(pos));
  return out;
}

std::string Repair(std::string_view content) {
  // A single real line feed anywhere skips NormalizeEscapes for the whole page.
  if (content.find('\n') != std::string_view::npos) return RepairJS(content);
  return RepairJS(NormalizeEscapes(content));
}

}  // namespace tavrune::tools

/*
 * Implements the document-box tools on top of one REST helper. Each tool checks its string
 * arguments, turns an id into a single escaped path segment through idSegment, and calls boxAPI.
 * boxAPI sends the request through boxAPIRaw and re-indents JSON answers with indentJSON. Every
 * failure comes back as an error text in the returned string, not as an exception. BindBoxTools
 * attaches these handlers to the document-service names that BindBuiltin accepts.
 */
#include "tools/box.h"

#include <cctype>
#include <utility>

#include "config/auth.h"
#include "core/strings.h"
#include "tools/args.h"
#include "tools/builtins.h"
#include "tools/web.h"

namespace tavrune::tools {

namespace {

// The first n bytes, never splitting a UTF-8 character.
std::string Head(const std::string& s, std::size_t n) { return std::string(core::TruncateUTF8(s, n)); }

// Only boxGet appends this hint, and only to an answer that starts with "Error 404", so that a
// drive id is not retried as a box id.
const char* const kBoxGetHint =
    "\n\nHINT: box_get only accepts box IDs (from box_list or search with type=box). Drive file IDs (.hwp, .pdf, "
    ".docx etc. returned by drive_* tools) CANNOT be opened via box_get — drive files are not Stowbin documents. "
    "Tell the user to open the drive file in the Stowbin web UI directly; do NOT retry with another box_* tool.";

}  // namespace

net::Client& StowbinClient() {
  // The client is allocated and never freed, so it is never torn down during static destruction
  // while a late call still uses it.
  static net::Client* client = new net::Client();
  return *client;
}

std::string stowbinKey() { return config::GetAPIKey(kStowbinProvider); }

// Every path passed to boxAPIRaw begins with "/", so cutting trailing slashes here avoids a double
// slash when the two are joined.
std::string stowbinBaseURL() { return core::TrimRight(config::GetAPIURL(kStowbinProvider), "/"); }

std::string pathEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte covers the worst case, where every byte is escaped.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> idSegment(const std::string& id, std::string& error) {
  // "." and ".." are the only segments escaping leaves as they are; a client or server
  // that resolves dot segments would take them to another endpoint.
  if (id == "." || id == "..") {
    error = "Error: invalid id " + core::Quote(id);
    return std::nullopt;
  }
  return pathEscape(id);
}

BoxRaw boxAPIRaw(const core::Ctx& ctx, const std::string& method, const std::string& path, const core::Json* body) {
  BoxRaw out;
  const std::string key = stowbinKey();
  // An empty key ends the call before any request is built, so all tools give the same
  // not-configured text and the service receives nothing.
  if (key.empty()) {
    out.error = kBoxNotConfigured;
    return out;
  }
  net::Request req;
  req.method = method;
  req.url = stowbinBaseURL() + path;
  req.headers = {{"Authorization", "Bearer " + key}};
  if (body != nullptr) {
    req.body = core::Dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The redirect is not followed, so the Authorization header never goes to the Location target;
  // the 3xx is turned into an error below.
  req.follow_redirects = false;
  req.header_timeout = std::chrono::milliseconds(0);  // the overall time-out covers it
  req.total_timeout = kBoxTimeout;

  int status = 0;
  std::string location;
  // got_head separates two kinds of failure: one before any response (the transport message as is)
  // and one while reading the body (a read error).
  bool got_head = false;
  auto st = StowbinClient().Send(
      ctx, req,
      [&](const net::Response& head) {
        got_head = true;
        status = head.status;
        location = head.Header("Location");
        return core::Ok();
      },
      [&](std::string_view data) -> core::Result<bool> {
        // A redirect's body is never read.
        if (status >= 300 && status < 400) return false;
        // room is what remains of the 512 KiB limit. A piece that reaches or passes it is cut to
        // fit and reading stops, so the body never exceeds kBoxBodyLimit; 600 KiB sent gives
        // exactly 524288 bytes.
        const std::size_t room = kBoxBodyLimit - out.body.size();
        if (data.size() >= room) {
          out.body.append(data.substr(0, room));
          return false;
        }
        out.body.append(data);
        return true;
      });
  // Without a head this is a connection or deadline failure, and its message is used directly, for
  // example the deadline text when ctx ends first.
  if (!st.ok() && !got_head) {
    out.error = "Error: " + st.error().message();
    return out;
  }
  // Only 301 to 308 become the redirect error, and the body is cleared. Location may be empty if
  // the header was absent.
  if (status >= 301 && status <= 308) {
    out.body.clear();
    out.error = "Error: redirect to " + location;
    return out;
  }
  // The failure came after the head, so the partial body is dropped. The text uses the
  // net::Failure cause when the error carries one, and the plain message otherwise.
  if (!st.ok()) {
    const net::Failure* failure = st.error().Find<net::Failure>();
    out.error = "Error reading response: " + (failure != nullptr ? failure->cause : st.error().message());
    out.body.clear();
    return out;
  }
  // The error body is cut to 300 bytes without splitting a character; a 1000-byte 500 answer gives
  // "Error 500: " plus 300 bytes.
  if (status >= 400) {
    out.error = core::Sprintf("Error %d: %s", status, Head(out.body, kBoxErrorBodyLimit).c_str());
    out.body.clear();
  }
  return out;
}

// Walks the text once and drops white space outside strings. It emits a newline and two spaces per
// depth after each opening bracket, before each closing one and after each comma. Nothing is
// validated, so boxAPI only calls it on text that parsed.
std::string indentJSON(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  auto next_significant = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text, i, j + 1 - i);
        i = j;
        break;
      }
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '{':
      case '[': {
        // An empty pair, even with white space inside like "[ ]", is written closed as "{}" or
        // "[]", and depth stays the same.
        std::size_t j = next_significant(i + 1);
        if (j < text.size() && text[j] == (c == '{' ? '}' : ']')) {
          out.push_back(c);
          out.push_back(text[j]);
          i = j;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        // One space after each colon gives the form "key": value.
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string boxAPI(const core::Ctx& ctx, const std::string& method, const std::string& path, const core::Json* body) {
  BoxRaw raw = boxAPIRaw(ctx, method, path, body);
  if (raw.error) return *raw.error;
  // Text that does not parse, such as plain text, is returned untouched; only the 512 KiB read
  // limit applies to it.
  if (!core::ParseJson(raw.body)) return raw.body;
  std::string text = indentJSON(raw.body);
  // The 3000-byte limit applies to the indented text. Head may cut a little below 3000 to keep a
  // character whole, and the marker is added after the cut.
  if (text.size() > kBoxResultLimit) text = Head(text, kBoxResultLimit) + "\n... (truncated)";
  return text;
}

// The limit of 20 is fixed and the arguments are ignored.
std::string boxList(const core::Ctx& ctx, const Args&) { return boxAPI(ctx, "GET", "/api/v1/boxes?limit=20"); }

std::string boxGet(const core::Ctx& ctx, const Args& args) {
  // strArg gives "" for a missing or non-string id, so {"id": 5} is reported as missing.
  const std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  std::string error;
  auto seg = idSegment(id, error);
  if (!seg) return error;
  std::string result = boxAPI(ctx, "GET", "/api/v1/boxes/" + *seg);
  // The hint is added only to a 404; other errors, and boxGetOutline's 404, pass through
  // unchanged.
  if (core::StartsWith(result, "Error 404")) result += kBoxGetHint;
  return result;
}

std::string boxGetOutline(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  std::string error;
  auto seg = idSegment(id, error);
  if (!seg) return error;
  return boxAPI(ctx, "GET", "/api/v1/boxes/" + *seg + "/content");
}

std::string boxCreate(const core::Ctx& ctx, const Args& args) {
  const std::string title = strArg(args, "title");
  if (title.empty()) return "Error: title is required";
  const core::Json body = {{"name", title}};
  return boxAPI(ctx, "POST", "/api/v1/boxes", &body);
}

std::string boxWriteMarkdown(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "id");
  const std::string markdown = strArg(args, "markdown");
  if (id.empty() || markdown.empty()) return "Error: id and markdown are required";
  std::string after = strArg(args, "after_block_id");
  // When no anchor block is given, the fixed anchor __START__ is sent in its place.
  if (after.empty()) after = "__START__";
  std::string error;
  auto seg = idSegment(id, error);
  if (!seg) return error;
  const core::Json body = {{"markdown", markdown}, {"afterBlockId", after}};
  return boxAPI(ctx, "PUT", "/api/v1/boxes/" + *seg + "/content", &body);
}

std::string boxUpdateText(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "id");
  const std::string block = strArg(args, "block_id");
  const std::string text = strArg(args, "text");
  if (id.empty() || block.empty() || text.empty()) return "Error: id, block_id, and text are required";
  std::string error;
  auto seg = idSegment(id, error);
  if (!seg) return error;
  const core::Json body = {{"blockId", block}, {"text", text}};
  return boxAPI(ctx, "PUT", "/api/v1/boxes/" + *seg + "/content", &body);
}

std::string boxSearch(const core::Ctx& ctx, const Args& args) {
  const std::string query = strArg(args, "query");
  if (query.empty()) return "Error: query is required";
  // The query is escaped for a query string, not as a path segment; the test expects a space to
  // become "+" and "&" to become %26.
  return boxAPI(ctx, "GET", "/api/v1/search?q=" + queryEscape(query) + "&limit=10");
}

// Each name here is one of the document-service definitions, so BindBuiltin accepts it. Only a
// plain handler is bound; the other two slots stay null. The tool named Search is bound to
// boxSearch.
void BindBoxTools() {
  BindBuiltin("BoxList", {boxList, nullptr, nullptr});
  BindBuiltin("BoxGet", {boxGet, nullptr, nullptr});
  BindBuiltin("BoxGetOutline", {boxGetOutline, nullptr, nullptr});
  BindBuiltin("BoxCreate", {boxCreate, nullptr, nullptr});
  BindBuiltin("BoxWriteMarkdown", {boxWriteMarkdown, nullptr, nullptr});
  BindBuiltin("BoxUpdateText", {boxUpdateText, nullptr, nullptr});
  BindBuiltin("Search", {boxSearch, nullptr, nullptr});
}

}  // namespace tavrune::tools

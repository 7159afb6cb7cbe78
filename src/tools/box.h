// The document-box tools (BoxList, BoxGet, BoxGetOutline, BoxCreate, BoxWriteMarkdown,
// BoxUpdateText, Search) and the REST helper they share with the drive tools.
//
// The service's base URL and account key are the "stowbin" credentials. Every request goes
// through one HTTP client of its own: 30 s per request, redirects never followed (a 3xx is
// reported, its target gets nothing), "Authorization: Bearer <key>", JSON bodies, and
// answers read up to 512 KiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

inline constexpr const char* kStowbinProvider = "stowbin";
inline constexpr const char* kBoxNotConfigured = "Error: Stowbin API key not configured";
inline constexpr std::size_t kBoxBodyLimit = 512 * 1024;
inline constexpr std::size_t kBoxResultLimit = 3000;
inline constexpr std::size_t kBoxErrorBodyLimit = 300;
inline constexpr std::chrono::milliseconds kBoxTimeout{30000};

// The document service's client (never destroyed, like the shared one).
net::Client& StowbinClient();
// The account key ("" when not configured) and the base URL without its trailing "/".
std::string stowbinKey();
std::string stowbinBaseURL();

// One answer of the helper: the body, or the error text the tools return as it is.
struct BoxRaw {
  std::string body;
  std::optional<std::string> error;
};

// One request to the service: path is appended to the base URL; body (when given) is sent
// as JSON. Errors: "Error: Stowbin API key not configured" (nothing sent), "Error: <cause>",
// "Error: redirect to <Location>", "Error reading response: <cause>", "Error <status>:
// <first 300 bytes>".
BoxRaw boxAPIRaw(const core::Ctx& ctx, const std::string& method, const std::string& path,
                 const core::Json* body = nullptr);
// The helper's answer as text: JSON re-indented with two spaces and cut at 3000 bytes
// ("\n... (truncated)"), anything else as it came; error texts as they are.
std::string boxAPI(const core::Ctx& ctx, const std::string& method, const std::string& path,
                   const core::Json* body = nullptr);

// JSON text re-indented with two spaces, keys and numbers kept as written.
std::string indentJSON(const std::string& text);
// Percent-encoding of one path segment: every byte but letters, digits and "-._~", so "/",
// "?", "#" and "%" cannot change which endpoint an id reaches.
std::string pathEscape(const std::string& s);
// An id for a URL path: escaped, or an error text for an id that is empty, "." or "..".
std::optional<std::string> idSegment(const std::string& id, std::string& error);

std::string boxList(const core::Ctx& ctx, const Args& args);
std::string boxGet(const core::Ctx& ctx, const Args& args);
std::string boxGetOutline(const core::Ctx& ctx, const Args& args);
std::string boxCreate(const core::Ctx& ctx, const Args& args);
std::string boxWriteMarkdown(const core::Ctx& ctx, const Args& args);
std::string boxUpdateText(const core::Ctx& ctx, const Args& args);
std::string boxSearch(const core::Ctx& ctx, const Args& args);

// Binds the seven box tools to their definitions (which no registry holds).
void BindBoxTools();

}  // namespace tavrune::tools

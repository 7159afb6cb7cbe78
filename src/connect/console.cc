#include "connect/console.h"

#include <ctime>

#include "config/secrets.h"
#include "mcp/envelope.h"
#include "platform/console.h"

namespace tavrune::connect {

void ConsoleState::print(std::string_view text) const {
  if (Out) {
    Out(text);
  } else {
    (void)platform::WriteStd(platform::StdStream::kOut, text);
  }
}

mcp::Manager& ConsoleState::EnsureManager() {
  if (!Session) Session = std::make_shared<agent::Session>();
  if (!Session->MCPManager) Session->MCPManager = std::make_shared<mcp::Manager>();
  return *Session->MCPManager;
}

Print StdoutPrint() {
  return [](std::string_view text) { (void)platform::WriteStd(platform::StdStream::kOut, text); };
}

Print StderrPrint() {
  return [](std::string_view text) { (void)platform::WriteStd(platform::StdStream::kErr, text); };
}

std::string Paint(const char* style, std::string_view text) {
  return std::string(style) + std::string(text) + ansi::kReset;
}

// A failure's text may carry a peer's words (an MCP server's error message): its control
// characters are shown, not sent to the terminal.
std::string RedMark(std::string_view text) { return "  " + Paint(ansi::kRed, "✘") + mcp::EscapeControls(text) + "\n"; }
std::string RedBang(std::string_view text) { return "  " + Paint(ansi::kRed, "!") + mcp::EscapeControls(text) + "\n"; }
std::string GreenMark(std::string_view text) { return "  " + Paint(ansi::kGreen, "✔") + std::string(text) + "\n"; }

namespace {
std::string Strftime(const std::string& format, const std::tm& tm) {
  char buf[256];
  const std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
  return std::string(buf, n);
}
}  // namespace

std::string LocalTime(const config::Timestamp& t, const char* format) {
  const std::tm tm = core::LocalTm(static_cast<std::time_t>(t.unix_seconds));
  std::string fmt = format;
  // Windows names zones in words of the system's language and code page ("대한민국 표준시"
  // in CP949): a zone name that is not plain ASCII is shown as its offset instead.
  if (const auto at = fmt.find("%Z"); at != std::string::npos) {
    std::string zone = Strftime("%Z", tm);
    bool plain = !zone.empty();
    for (unsigned char c : zone) plain = plain && c >= 0x20 && c < 0x7f && c != '%';
    if (!plain) zone = Strftime("%z", tm);
    fmt.replace(at, 2, zone);
  }
  return Strftime(fmt, tm);
}

std::string RemainingText(std::chrono::seconds left) {
  const long long s = left.count();
  if (s <= 0) return "0s";
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
}

std::string SecretRef(const std::string& name) { return std::string(config::kSecretTypeMCP) + "/" + name; }

}  // namespace tavrune::connect

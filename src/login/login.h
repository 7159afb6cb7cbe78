// Signing in to the model gateway: the browser login with its one-shot local callback
// server, the code exchange, the start-up check that runs it, and the manual key entry of
// `tvr auth`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::login {

// The gateway's web site, where the key settings page is ("/settings/llm").
inline constexpr const char* kGatewaySiteURL = "https://marlox.ai";

struct LoginResult {
  std::string APIKey;
  std::string Email;
};

// Where the login's console lines go.
using Print = std::function<void(std::string_view)>;
// Opens the sign-in page; an error means the user has to open it by hand.
using Opener = std::function<core::Status(const std::string& url)>;

struct LoginOptions {
  // How long the login waits for the browser's callback.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  // Default: standard error (standard output carries a run's own output, one JSON document
  // with --json).
  Print print;
  // Default: openBrowser.
  Opener open;
  // Told of every request to the callback path as it arrives, before it is looked at
  // (tests use it to know when concurrent callbacks are all in).
  std::function<void()> on_callback;
};

// Waits for the gateway's redirect on a one-shot server on 127.0.0.1, exchanges the code it
// brings for the account key and returns it with the account's e-mail. Ends with the
// first outcome, the time-out or the end of ctx; the local port is closed on every exit.
core::Result<LoginResult> RunBrowserLogin(const core::Ctx& ctx, const std::string& base_url,
                                          const LoginOptions& opts = {});

// POST base + "/api/v1/auth/cli-token" {"code": code} → the key and e-mail.
core::Result<LoginResult> exchangeCode(const core::Ctx& ctx, const std::string& base_url, const std::string& code);

// Opens an http or https URL with the system's opener, the URL handed over as one argument.
core::Status openBrowser(const std::string& url);

// True when the configured provider has no key or the gateway does not accept it.
bool NeedsLogin();

// The start-up login: checks the stored key; when it is missing or expired, signs in through
// the browser, stores the new key and checks it. ctx cancels a waiting login.
core::Status EnsureAuthenticated(const core::Ctx& ctx, const LoginOptions& opts = {});

// `tvr auth`: asks for the API URL and the key on standard input and stores them. The key is
// read without echo when standard input is a console.
core::Status runAuth();

// --- Pieces shown here for their tests ---------------------------------------------------

// The login state for a callback port: the lower-case hex HMAC-SHA256 of the port's decimal
// text under a fresh 32-byte random key.
core::Result<std::string> MakeLoginState(int port);
// Compares in time that does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The page the browser shows after a successful login (the e-mail escaped; "" shows "사용자").
std::string LoginCompletePage(const std::string& email);
std::string HtmlEscape(std::string_view text);

}  // namespace tavrune::login

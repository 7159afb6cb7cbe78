#include "login/login.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "net/http.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/open_url.h"

namespace tavrune::login {

namespace {

constexpr std::size_t kStateKeyBytes = 32;
constexpr std::chrono::seconds kExchangeTimeout{15};
// A key reply is a few hundred bytes; anything past this is not one.
constexpr std::size_t kExchangeReplyLimit = 1 << 20;

void StderrPrint(std::string_view text) { (void)platform::WriteStd(platform::StdStream::kErr, text); }

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string StateFrom(std::string_view key, int port) {
  return platform::Hex(platform::HmacSha256(key, std::to_string(port)));
}

// What a callback answers.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

Answer TextAnswer(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

// The one-place hand-over between the callback handler and the waiting login: the first
// callback that brings the right state and a code claims the exchange; its outcome (and the
// answer it gave the browser) is the only one ever delivered.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  bool claimed = false;
  std::optional<Answer> answer;
  std::optional<core::Result<LoginResult>> outcome;
};

// The server's accept loop on a thread of its own, from a bound server.
class Serving {
 public:
  explicit Serving(httplib::Server& srv) : srv_(srv), done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([&srv, done = done_] {
      srv.listen_after_bind();
      done->store(true);
    });
  }
  Serving(Serving&&) = default;
  // Closes the listening socket and waits for the loop and its handlers to end.
  void Stop() {
    if (!thread_.joinable()) return;
    // The loop marks the server running before it accepts; a stop before that would be
    // missed and leave it listening. The wait is for a thread that is already starting.
    while (!srv_.is_running() && !done_->load()) std::this_thread::yield();
    srv_.stop();
    thread_.join();
  }
  ~Serving() { Stop(); }

 private:
  httplib::Server& srv_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

void Reply(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(a.body, a.content_type.c_str());
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret (the state is always 64 hex digits); the content is.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

core::Result<std::string> MakeLoginState(int port) {
  auto key = platform::RandomBytes(kStateKeyBytes);
  if (!key.ok()) return core::Wrap("난수 생성 실패", key.error());
  return StateFrom(*key, port);
}

std::string LoginCompletePage(const std::string& email) {
  const std::string name = email.empty() ? "사용자" : HtmlEscape(email);
  return R"HTML(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavrune 로그인 완료</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: #f3f4f6;
         font-family: -apple-system, "Segoe UI", "Malgun Gothic", "Apple SD Gothic Neo", sans-serif; color: #111827; }
  .card { background: #fff; border-radius: 16px; box-shadow: 0 10px 30px rgba(0,0,0,.08); padding: 36px 44px;
          text-align: center; min-width: 300px; max-width: 420px; }
  .mascot { width: 72px; height: 72px; image-rendering: pixelated; }
  h1 { font-size: 24px; margin: 16px 0 8px; }
  p { margin: 6px 0; line-height: 1.5; }
  .muted { color: #6b7280; font-size: 14px; }
  .bar { height: 4px; background: #e5e7eb; border-radius: 2px; overflow: hidden; margin: 20px 0 10px; }
  .bar > div { height: 100%; width: 100%; background: #34d399; animation: shrink 3s linear forwards; }
  @keyframes shrink { from { width: 100%; } to { width: 0; } }
  .hint { color: #9ca3af; font-size: 12px; }
</style>
</head>
<body>
<div class="card">
  <svg class="mascot" viewBox="0 0 12 12" xmlns="http://www.w3.org/2000/svg" shape-rendering="crispEdges" aria-hidden="true">
    <rect x="3" y="1" width="6" height="1" fill="#3b82f6"/>
    <rect x="2" y="2" width="8" height="1" fill="#3b82f6"/>
    <rect x="1" y="3" width="10" height="5" fill="#60a5fa"/>
    <rect x="3" y="4" width="2" height="2" fill="#ffffff"/>
    <rect x="7" y="4" width="2" height="2" fill="#ffffff"/>
    <rect x="4" y="5" width="1" height="1" fill="#111827"/>
    <rect x="8" y="5" width="1" height="1" fill="#111827"/>
    <rect x="5" y="7" width="2" height="1" fill="#1e3a8a"/>
    <rect x="2" y="8" width="8" height="2" fill="#3b82f6"/>
    <rect x="2" y="10" width="2" height="1" fill="#1e40af"/>
    <rect x="8" y="10" width="2" height="1" fill="#1e40af"/>
  </svg>
  <h1>로그인 완료!</h1>
  <p><strong>)HTML" + name + R"HTML(</strong>님, 환영합니다 🎉</p>
  <p class="muted">터미널로 돌아가면 자동으로 연결됩니다.</p>
  <div class="bar"><div></div></div>
  <p class="hint">3초 후 자동으로 닫힙니다 · 지금 닫아도 됩니다</p>
</div>
<script>setTimeout(function () { window.close(); }, 3000);</script>
</body>
</html>
)HTML";
}

core::Status openBrowser(const std::string& url) {
  // Only web addresses: the opener would start whatever a file path or another scheme names.
  const std::string lower = core::ToLower(url);
  if (!core::StartsWith(lower, "http://") && !core::StartsWith(lower, "https://")) {
    return core::Error("open browser: only http and https addresses are opened", core::ErrorKind::kInvalidArgument);
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return core::Error("open browser: the address holds a control character", core::ErrorKind::kInvalidArgument);
    }
  }
  return platform::OpenURL(url);
}

core::Result<LoginResult> exchangeCode(const core::Ctx& ctx, const std::string& base_url, const std::string& code) {
  net::Request req;
  req.method = "POST";
  req.url = core::TrimRight(base_url, "/") + "/api/v1/auth/cli-token";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::Dump(core::Json{{"code", code}});
  req.total_timeout = kExchangeTimeout;
  auto reply = net::SharedClient().Do(ctx, req, kExchangeReplyLimit);
  if (!reply.ok()) return reply.error();
  if (reply->head.status != 200) return core::Error(core::Sprintf("서버 응답 %d", reply->head.status));
  // The reply holds the key: no part of it goes into an error text.
  auto j = core::ParseJson(reply->body);
  if (reply->truncated || !j || !j->is_object()) {
    return core::Error("decode cli-token reply: not a JSON object", core::ErrorKind::kDecode);
  }
  const auto key = j->find("api_key");
  const auto email = j->find("email");
  if ((key != j->end() && !key->is_string() && !key->is_null()) ||
      (email != j->end() && !email->is_string() && !email->is_null())) {
    return core::Error("decode cli-token reply: api_key and email must be strings", core::ErrorKind::kDecode);
  }
  LoginResult out{core::GetString(*j, "api_key"), core::GetString(*j, "email")};
  if (out.APIKey.empty()) return core::Error("서버가 api_key를 반환하지 않았습니다");
  return out;
}

core::Result<LoginResult> RunBrowserLogin(const core::Ctx& ctx, const std::string& base_url,
                                          const LoginOptions& opts) {
  const Print print = opts.print ? opts.print : Print(StderrPrint);
  const Opener open = opts.open ? opts.open : Opener(openBrowser);
  const std::string base = core::TrimRight(base_url, "/");

  // The state's key is drawn before the port is opened, so that a failing random source
  // leaves nothing open behind it.
  auto state_key = platform::RandomBytes(kStateKeyBytes);

  auto srv = std::make_unique<httplib::Server>();
  // The library's default options add SO_REUSEPORT, with which another server could share
  // the callback port; on Windows the port is taken exclusively.
  srv->set_socket_options([](socket_t sock) {
#ifndef _WIN32
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#else
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
  });
  // One request per connection, and a connection that never sends one is dropped soon:
  // closing the server waits for the connections it holds.
  srv->set_keep_alive_max_count(1);
  srv->set_read_timeout(2, 0);
  const int port = srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return core::WrapAs("로컬 서버 시작 실패: listen tcp 127.0.0.1:0: no free port",
                        core::Error("listen tcp 127.0.0.1:0: no free port"));
  }
  if (!state_key.ok()) {
    Serving(*srv).Stop();
    return core::Wrap("난수 생성 실패", state_key.error());
  }
  const std::string state = StateFrom(*state_key, port);
  const std::string url = core::Sprintf("%s/cli/login?port=%d&state=%s", base.c_str(), port, QueryEscape(state).c_str());

  core::CancelCtx login = core::WithTimeout(ctx, opts.timeout);
  auto handover = std::make_shared<Handover>();
  const core::Ctx login_ctx = login.ctx;

  srv->Get("/callback", [&, handover, login_ctx](const httplib::Request& req, httplib::Response& res) {
    if (opts.on_callback) opts.on_callback();
    if (!ConstantTimeEqual(req.get_param_value("state"), state)) return Reply(res, TextAnswer(400, "state mismatch"));
    const std::string code = req.get_param_value("code");
    if (code.empty()) return Reply(res, TextAnswer(400, "code missing"));
    {
      std::unique_lock lk(handover->mu);
      if (handover->claimed) {
        // The code is exchanged once: a second callback (a reload, a second tab) gets the
        // answer the first one got and changes nothing.
        handover->cv.wait(lk, [&] { return handover->answer.has_value() || login_ctx->Done(); });
        if (handover->answer) return Reply(res, *handover->answer);
        return Reply(res, TextAnswer(500, "토큰 교환 실패"));
      }
      handover->claimed = true;
    }
    auto result = exchangeCode(login_ctx, base, code);
    Answer answer;
    core::Result<LoginResult> outcome = core::Error("");
    if (!result.ok()) {
      answer = TextAnswer(500, "토큰 교환 실패");
      outcome = core::Wrap("cli-token 교환 실패", result.error());
    } else {
      answer = {200, "text/html; charset=utf-8", LoginCompletePage(result->Email)};
      outcome = *result;
    }
    Reply(res, answer);
    const bool succeeded = outcome.ok();
    {
      std::lock_guard lk(handover->mu);
      handover->answer = answer;
      handover->outcome = std::move(outcome);
    }
    handover->cv.notify_all();
    // Delivered first, released after: the waiting login sees the result, not the end of
    // its time-out.
    if (succeeded) login.cancel();
  });

  // Closes the port and waits for the handlers on every way out.
  struct Closer {
    Serving serving;
    std::function<void()> cancel;
    std::shared_ptr<Handover> handover;
    ~Closer() {
      cancel();
      {
        std::lock_guard lk(handover->mu);
        handover->cv.notify_all();
      }
      serving.Stop();
    }
  } closer{Serving(*srv), login.cancel, handover};

  print("\nMarlox 로그인이 필요합니다. 브라우저에서 승인해주세요 (5분 내).\n");
  print("취소하려면 Ctrl+C 를 누르세요.\n\n");
  if (auto st = open(url); !st.ok()) {
    print(core::Sprintf("브라우저를 자동으로 열지 못했습니다. 아래 URL을 직접 열어주세요:\n\n  %s\n\n", url.c_str()));
  }

  auto wake = login_ctx->OnDone([handover] {
    std::lock_guard lk(handover->mu);
    handover->cv.notify_all();
  });
  std::unique_lock lk(handover->mu);
  handover->cv.wait(lk, [&] { return handover->outcome.has_value() || login_ctx->Done(); });
  if (handover->outcome) return *handover->outcome;
  lk.unlock();
  if (ctx->Done() && !ctx->Err().Is(core::ErrorKind::kDeadline)) {
    return core::Error("로그인이 취소되었습니다", core::ErrorKind::kCancelled);
  }
  return core::Error("로그인 시간이 초과되었습니다 (5분)", core::ErrorKind::kDeadline);
}

}  // namespace tavrune::login

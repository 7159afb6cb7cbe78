/*
 * Runs HTTP requests over libcurl for Client. Send builds one easy handle per request, attaches it
 * to a multi handle reused through Client::Shared, and drives it in a loop. The loop polls curl,
 * watches the context and the request's total, header and idle time-outs, and passes the response
 * head and body chunks to the caller's callbacks through a Transfer. All transfers of one client
 * draw connections, the name cache and TLS sessions from one curl share, guarded by one mutex per
 * kind of data. Failures become core::Error values carrying a Failure with a reason, the bare
 * cause and whether the head had been delivered. Do buffers a reply up to a byte limit, and
 * HeadersForLog masks credential headers.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/strings.h"

namespace tavrune::net {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The Shared constructor calls this before its first curl_share_init. call_once keeps it to one
// call even when clients are made on several threads at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size check short-circuits before both strings are lowered.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ToLower(a) == core::ToLower(b);
}

// The statuses after which curl follows a Location header when redirects are on.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "POST" -> "Post", as transport errors name the method.
std::string MethodTitle(std::string_view method) {
  // Lowers the whole method and then raises the first letter, so "post" and "POST" both give
  // "Post".
  std::string m = core::ToLower(method);
  if (!m.empty() && m[0] >= 'a' && m[0] <= 'z') m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// Every message built by MakeError starts with this method, the quoted URL and ": ".
std::string Prefix(const Request& req) { return MethodTitle(req.method) + " " + core::Quote(req.url) + ": "; }

// "1s", "1500ms".
std::string Duration(milliseconds d) {
  // For example, 30000 ms prints "30s" and 1500 ms prints "1500ms".
  long long ms = static_cast<long long>(d.count());
  return ms % 1000 == 0 ? core::Sprintf("%llds", ms / 1000) : core::Sprintf("%lldms", ms);
}

struct UrlParts {
  std::string host;
  std::string host_port;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.host_port = parts.host + ":" + port;
    } else {
      parts.host_port = parts.host;
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return parts;
}

// One transfer's state, shared with curl's callbacks (which run on the calling thread).
struct Transfer {
  // Both point at Send's own arguments and are valid only while Send runs.
  const Client::HeadFunc* on_head = nullptr;
  const Client::BodyFunc* on_body = nullptr;
  bool follow_redirects = false;
  Response head;
  // Set by the first header line of any block. From then on the idle time-out applies instead of
  // the header time-out.
  bool any_header = false;
  // Set before on_head runs. Any header line after it is a trailer and is ignored, and a failing
  // on_head is never called twice.
  bool head_delivered = false;
  // Set when on_body returns false. Later chunks are accepted and dropped, and the loop in Send
  // stops.
  bool stopped = false;
  steady_clock::time_point last_byte;
  // The error a callback returned. Send reports it when the loop itself ended without one.
  std::optional<core::Error> cb_error;

  bool DeliverHead() {
    head_delivered = true;
    // An empty or absent head callback accepts every head.
    if (on_head == nullptr || !*on_head) return true;
    core::Status st = (*on_head)(head);
    if (!st.ok()) {
      cb_error = st.error();
      return false;
    }
    return true;
  }
};

// curl calls this once per line, including the status line and the blank line that ends each
// block.
size_t HeaderCallback(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * nitems;
  t->last_byte = steady_clock::now();
  if (t->head_delivered) return len;  // trailers
  t->any_header = true;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (core::StartsWith(line, "HTTP/")) {
    // Each status line starts the head afresh, discarding the headers of interim answers and
    // followed redirects.
    t->head = Response{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and
      // "HTTP/2 200" gives 200.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
      t->head.status = status;
    }
    return len;
  }
  if (line.empty()) {
    // The end of one header block: the final one unless it is an interim answer or a
    // redirect that curl follows.
    bool followed = t->follow_redirects && IsRedirect(t->head.status) && !t->head.Header("Location").empty();
    // A 1xx block or a followed redirect waits for the next block. Returning 0 makes curl abort
    // the transfer, and cb_error then holds the reason.
    if (t->head.status >= 200 && !followed && !t->DeliverHead()) return 0;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Names and values are trimmed and kept in arrival order, duplicates included.
  t->head.headers.emplace_back(std::string(core::TrimSpace(line.substr(0, colon))),
                               std::string(core::TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * nmemb;
  t->last_byte = steady_clock::now();
  // After "enough" the rest of what already arrived is taken and dropped: a response that
  // ends there (a stream's closing chunk) leaves its connection for the next request.
  if (t->stopped) return len;
  // Delivers the head first when no closing blank line has done so, so that on_head always runs
  // before the first body byte.
  if (!t->head_delivered && !t->DeliverHead()) return 0;
  if (t->on_body == nullptr || !*t->on_body) return len;
  core::Result<bool> more = (*t->on_body)(std::string_view(data, len));
  if (!more.ok()) {
    t->cb_error = more.error();
    return 0;
  }
  // false means "enough": the transfer is marked stopped and Send returns success.
  if (!*more) t->stopped = true;
  return len;
}

// The socket error numbers curl reports (errno here, WSA codes on Windows).
bool IsConnRefused(long e) {
#ifdef _WIN32
  if (e == WSAECONNREFUSED) return true;
#endif
  return e == ECONNREFUSED;
}
bool IsConnReset(long e) {
#ifdef _WIN32
  if (e == WSAECONNRESET || e == WSAECONNABORTED) return true;
#endif
  return e == ECONNRESET;
}
bool IsTimedOut(long e) {
#ifdef _WIN32
  if (e == WSAETIMEDOUT) return true;
#endif
  return e == ETIMEDOUT;
}

std::string LowerFirst(std::string s) {
  // The lowered first letter fits the message after "connect: ".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::Error MakeError(const Request& req, Failure::Reason reason, std::string cause, bool after_head,
                      core::ErrorKind kind = core::ErrorKind::kUnknown) {
  // The Failure keeps the cause without the prefix, plus after_head, so a reader can tell whether
  // any of the response had been handed over.
  std::string message = Prefix(req) + cause;
  return core::Error(std::move(message), kind, std::make_shared<Failure>(reason, std::move(cause), after_head));
}

// Transport failures named the way the retry rules read them.
core::Error TransportError(CURLcode code, CURL* easy, const Request& req, const char* errbuf, bool after_head) {
  long os_errno = 0;
  // The error number of the last socket operation. It is 0 when curl saw none.
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_us = 0;
  curl_off_t appconnect_us = 0;
  // A connect time of 0 means the TCP connection never completed, and an appconnect time of 0
  // means the TLS handshake did not finish. The time-out case below relies on both.
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
  const UrlParts parts = SplitUrl(req.url);
  const bool https = core::StartsWith(core::ToLower(req.url), "https://");
  // curl's error buffer is preferred because it is usually more specific than the generic text for
  // the code.
  std::string curl_text = errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  core::ErrorKind kind = core::ErrorKind::kUnknown;
  Failure::Reason reason = Failure::Reason::kTransport;
  std::string detail;

  // Returns nullopt for an error number it does not name, so each caller falls back to its own
  // wording.
  auto by_errno = [&](const char* op) -> std::optional<std::string> {
    if (IsConnReset(os_errno)) return core::Sprintf("%s tcp %s: connection reset by peer", op, parts.host_port.c_str());
    if (os_errno == EPIPE) return core::Sprintf("write tcp %s: broken pipe", parts.host_port.c_str());
    if (IsTimedOut(os_errno)) return core::Sprintf("%s tcp %s: i/o timeout", op, parts.host_port.c_str());
    return std::nullopt;
  };

  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      detail = core::Sprintf("dial tcp: lookup %s: no such host", parts.host.c_str());
      break;
    case CURLE_COULDNT_CONNECT:
      if (IsConnRefused(os_errno)) {
        detail = core::Sprintf("dial tcp %s: connect: connection refused", parts.host_port.c_str());
      } else if (IsTimedOut(os_errno)) {
        detail = core::Sprintf("dial tcp %s: i/o timeout", parts.host_port.c_str());
      } else if (os_errno != 0) {
        detail = core::Sprintf("dial tcp %s: connect: %s", parts.host_port.c_str(),
                               LowerFirst(std::strerror(static_cast<int>(os_errno))).c_str());
      } else {
        detail = core::Sprintf("dial tcp %s: %s", parts.host_port.c_str(), curl_text.c_str());
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect time-out is curl's own; the others are watched by the loop.
      if (connect_us == 0) {
        detail = core::Sprintf("dial tcp %s: i/o timeout", parts.host_port.c_str());
      } else if (https && appconnect_us == 0) {
        detail = "net/http: TLS handshake timeout";
      } else {
        detail = core::Sprintf("read tcp %s: i/o timeout", parts.host_port.c_str());
      }
      break;
    // The server closed the connection without sending any response.
    case CURLE_GOT_NOTHING:
      detail = "EOF";
      kind = core::ErrorKind::kEndOfInput;
      break;
    case CURLE_PARTIAL_FILE:
      detail = "unexpected EOF";
      kind = core::ErrorKind::kEndOfInput;
      break;
    case CURLE_RECV_ERROR:
      if (auto d = by_errno("read")) {
        detail = *d;
      } else {
        // A receive error with no recognised error number is reported as a cut-off response.
        detail = "unexpected EOF";
        kind = core::ErrorKind::kEndOfInput;
      }
      break;
    case CURLE_SEND_ERROR:
      detail = by_errno("write").value_or("write: " + curl_text);
      break;
    case CURLE_SSL_CONNECT_ERROR:
      detail = by_errno("read").value_or("tls: " + curl_text);
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      detail = "tls: failed to verify certificate: " + curl_text;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      // The count matches the CURLOPT_MAXREDIRS value that Send sets.
      detail = "stopped after 10 redirects";
      reason = Failure::Reason::kTooManyRedirects;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // Marked kInvalid: the request itself cannot succeed.
      detail = "invalid URL: " + curl_text;
      reason = Failure::Reason::kInvalid;
      break;
    default:
      detail = curl_text;
      break;
  }
  return MakeError(req, reason, std::move(detail), after_head, kind);
}

// Lets the context's done-hook wake the poll without touching a multi handle that is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// Connections kept in the pool at most (idle ones beyond it are closed, oldest first).
constexpr long kMaxKeptConnections = 8;

}  // namespace

// The first header whose name matches without regard to case, or "" when there is none. A missing
// header and an empty one look the same.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct Client::Shared {
  // The share holds the pool of kept connections, the name cache and the TLS sessions;
  // every transfer of this client, on whatever thread, draws from it under its locks.
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by the value curl passes to Lock and Unlock.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // A running total of new connections, added after each transfer from CURLINFO_NUM_CONNECTS.
  std::atomic<std::size_t> connections{0};

  Shared() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Only connections, name lookups and TLS sessions are shared. Cookies are not.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // The kept multi handles are cleaned up first, then the share.
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }

  // A finished transfer's multi handle is kept for the next one: making one opens its
  // wake-up socket pair, and cleaning one up goes over the signal handlers. A client runs
  // one transfer at a time, now and then two (a status poll beside a stream): two are kept,
  // so an idle client holds no more than four descriptors for them.
  CURLM* TakeMulti() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle_multis.empty()) {
        // Takes the handle given back most recently. A new handle gets the limit on kept
        // connections.
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m != nullptr) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
    return m;
  }
  void GiveBack(CURLM* m) {
    std::lock_guard lock(idle_mu);
    // Keeps at most kIdleMultis handles and cleans up any beyond that.
    if (idle_multis.size() < kIdleMultis) {
      idle_multis.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }

  static constexpr std::size_t kIdleMultis = 2;
  std::mutex idle_mu;
  std::vector<CURLM*> idle_multis;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access mode is ignored: shared and exclusive access both take the same exclusive mutex.
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

Client::Client() : shared_(std::make_unique<Shared>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::size_t Client::ConnectionsOpened() const { return shared_->connections.load(); }

core::Status Client::Send(const core::Ctx& ctx, const Request& req, const HeadFunc& on_head,
                          const BodyFunc& on_body) {
  // A context that is already done returns before any curl handle is made.
  if (ctx->Done()) return ctx->Err();

  // Declared so that the handles go first and what they point at (header list, error
  // buffer, callback state) after them.
  Transfer t;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.follow_redirects = req.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  Shared* shared = shared_.get();
  auto give_back = [shared](CURLM* m) { shared->GiveBack(m); };
  // GiveBack returns the multi handle to the pool rather than cleaning it up. A null handle never
  // reaches the deleter.
  std::unique_ptr<CURLM, decltype(give_back)> multi(shared->TakeMulti(), give_back);
  if (!easy || !multi) return core::Error("http: cannot start a transfer");

  const bool get = req.method == "GET";
  const bool head_only = req.method == "HEAD";
  // POST always sends a body, even an empty one. Other methods send one only when they have it,
  // and GET and HEAD never do.
  const bool sends_body = !get && !head_only && (req.method == "POST" || !req.body.empty());
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Accept")) has_accept = true;
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // curl_slist_append returns the new list head, which the unique_ptr takes back, so the list is
    // freed on every return path.
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  // A header name with nothing after the colon removes the header curl would otherwise add itself.
  if (!has_accept) headers.reset(curl_slist_append(headers.release(), "Accept:"));
  // curl would label a body as a form; the caller names its type or none is sent.
  if (sends_body && !has_content_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  // Suppresses the "Expect: 100-continue" round trip that curl uses for larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared->share);
  // curl needs this when transfers run on several threads, so that it does not use signals for
  // time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer taken off during name lookup leaves the lookup thread to finish on its own
  // instead of waiting for it: cancelling never waits for a slow name server.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  // Both the first request and any redirect are limited to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A proxy's CONNECT answer is not the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.follow_redirects) {
    // curl keeps the Authorization and Cookie headers from any host, port or scheme
    // other than the one asked (CURLOPT_UNRESTRICTED_AUTH stays off).
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (req.connect_timeout.count() > 0) {
    // A connect time-out of 0 or less leaves curl's default in place.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  // TLS 1.2 is the lowest version allowed.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (req.skip_tls_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // An empty string makes curl offer every encoding it supports and decode the body itself.
  if (req.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // curl reads this value as seconds: a kept connection idle longer than that is not reused.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // TCP keep-alive probes start after 30 s of idleness and repeat every 30 s.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (head_only) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods such as PUT or DELETE reuse POST's handling under their own name.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (sends_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // curl does not copy this body, so req.body must stay unchanged until Send returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return core::Error("http: cannot start a transfer");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  // Wakes curl_multi_poll when the context ends, so a cancel does not wait out the poll's
  // time-out.
  core::DoneHook hook = ctx->OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  const auto start = steady_clock::now();
  t.last_byte = start;
  std::optional<core::Error> loop_err;
  bool finished = false;
  CURLcode code = CURLE_OK;
  for (;;) {
    if (ctx->Done()) {
      loop_err = ctx->Err();
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      loop_err = core::Error(std::string("http: ") + curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    // Drains every queued message. Only this request's own easy handle marks the end.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        finished = true;
        code = msg->data.result;
      }
    }
    // Stopped by the body callback: nothing more is waited for. A transfer that has not
    // ended by now loses its connection when it is taken off below.
    if (finished || running == 0 || t.stopped) break;
    if (ctx->Done()) {
      loop_err = ctx->Err();
      break;
    }

    // curl shortens the wait to its own next timer; the context wakes it through the hook;
    // the time-outs of the request are watched here.
    const auto now = steady_clock::now();
    // The poll waits at most 5 s. limit_at shortens the wait further.
    milliseconds wait{5000};
    // Returns true and sets loop_err once the limit has passed. Otherwise it cuts the wait to the
    // time left plus 1 ms, so the poll wakes just after the limit: 1200 ms left gives a wait of
    // 1201 ms.
    auto limit_at = [&](steady_clock::time_point at, Failure::Reason reason, std::string cause,
                        core::ErrorKind kind) -> bool {
      auto left = std::chrono::duration_cast<milliseconds>(at - now);
      if (left.count() <= 0) {
        loop_err = MakeError(req, reason, std::move(cause), t.head_delivered, kind);
        return true;
      }
      wait = std::min(wait, left + milliseconds(1));
      return false;
    };
    // The total time-out counts from the start of Send and is the only time-out of kind kDeadline.
    if (req.total_timeout.count() > 0 &&
        limit_at(start + req.total_timeout, Failure::Reason::kTotalTimeout, "timed out after " + Duration(req.total_timeout),
                 core::ErrorKind::kDeadline)) {
      break;
    }
    // The header time-out counts from the moment curl was ready to send, and is skipped while that
    // moment is still 0. A ready time of 300 ms with a 10 s time-out fails at 10.3 s if no header
    // line has come.
    if (req.header_timeout.count() > 0 && !t.any_header) {
      curl_off_t pretransfer_us = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      if (pretransfer_us > 0 && limit_at(start + std::chrono::microseconds(pretransfer_us) + req.header_timeout,
                                         Failure::Reason::kHeaderTimeout, "net/http: timeout awaiting response headers",
                                         core::ErrorKind::kUnknown)) {
        break;
      }
    }
    // The idle time-out counts from the last header or body byte and applies only once a header
    // has arrived.
    if (req.idle_timeout.count() > 0 && t.any_header &&
        limit_at(t.last_byte + req.idle_timeout, Failure::Reason::kIdleTimeout,
                 core::Sprintf("read tcp %s: i/o timeout", SplitUrl(req.url).host_port.c_str()),
                 core::ErrorKind::kUnknown)) {
      break;
    }
    // No extra sockets are passed. curl's own activity or a wake-up from the hook ends the wait
    // early.
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) {
      loop_err = core::Error(std::string("http: ") + curl_multi_strerror(mc));
      break;
    }
  }

  {
    // After this the hook can no longer touch the handle that is about to go back to the pool.
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  hook.Reset();
  long new_connections = 0;
  // Counts only the connections this transfer opened. A reused connection adds nothing.
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
  if (new_connections > 0) shared->connections += static_cast<std::size_t>(new_connections);
  curl_multi_remove_handle(multi.get(), e);

  // Reporting order: loop errors first (cancel, time-out, multi failure), then a callback error,
  // then a stop by the body callback, which counts as success, then an unfinished transfer, then
  // curl's result code.
  if (loop_err) return *loop_err;
  if (t.cb_error) return *t.cb_error;
  if (t.stopped) return core::Ok();
  if (!finished) return MakeError(req, Failure::Reason::kTransport, "transfer ended unexpectedly", t.head_delivered);
  if (code != CURLE_OK) return TransportError(code, e, req, errbuf, t.head_delivered);
  if (!t.head_delivered) {
    // No status line was parsed, so curl's response code is used instead.
    if (t.head.status == 0) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      t.head.status = static_cast<int>(status);
    }
    // A head that no blank line or body byte has delivered, such as one cut short, is handed over
    // here.
    if (!t.DeliverHead()) return *t.cb_error;
  }
  return core::Ok();
}

// Keeps at most limit bytes and then stops the transfer, so Send returns success. With limit 10, 8
// bytes held and a 5-byte chunk, 2 bytes are appended and truncated becomes true.
core::Result<Reply> Client::Do(const core::Ctx& ctx, const Request& req, std::size_t limit) {
  Reply reply;
  core::Status st = Send(
      ctx, req,
      [&](const Response& head) {
        reply.head = head;
        return core::Ok();
      },
      [&](std::string_view data) -> core::Result<bool> {
        const std::size_t room = limit - reply.body.size();
        if (data.size() > room) {
          reply.body.append(data.substr(0, room));
          reply.truncated = true;
          return false;
        }
        reply.body.append(data);
        return true;
      });
  if (!st.ok()) return st.error();
  return reply;
}

Client& SharedClient() {
  // Created on first use, thread-safely as a function-local static, and never destroyed.
  static Client* client = new Client();
  return *client;
}

// Exact names come first, then substrings. "X-Auth-Token" contains "token" and is a credential,
// while "X-Request-Id" is not.
bool IsCredentialHeader(std::string_view name) {
  const std::string lower = core::ToLower(name);
  for (const char* exact : {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"}) {
    if (lower == exact) return true;
  }
  for (const char* part : {"token", "secret", "password", "api-key", "apikey"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// Writes one "name: value" line per header. "Authorization: Bearer abc" becomes "Authorization:
// Bearer ***", an Authorization value without a space becomes "***", and every other credential
// value becomes "***".
std::string HeadersForLog(const HeaderList& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += "\n";
    out += name + ": ";
    if (!IsCredentialHeader(name)) {
      out += value;
    } else if (EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization")) {
      // The scheme stays readable ("Bearer ***").
      auto sp = value.find(' ');
      out += sp == std::string::npos ? "***" : value.substr(0, sp) + " ***";
    } else {
      out += "***";
    }
  }
  return out;
}

}  // namespace tavrune::net

#include "mcp/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>

#include "core/strings.h"
#include "diag/log.h"

namespace tavrune::mcp {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ToLower(a) == core::ToLower(b);
}

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Head {
  int status = 0;
  HeaderList headers;
};

// One HTTP exchange on the calling thread. on_head sees the final response head before
// any body byte; on_body every piece of the body. Either callback's error ends the
// exchange with that error. The context ends it at once (curl is woken).
struct Exchange {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  bool tls_skip_verify = false;
  std::function<core::Status(const Head&)> on_head;
  std::function<core::Status(std::string_view)> on_body;

  struct Outcome {
    core::Status status;
    bool got_head = false;  // the failure (if any) came after the response head
  };
  Outcome Run(const core::Ctx& ctx) const;
};

struct TransferState {
  const Exchange* ex = nullptr;
  Head head;
  bool head_delivered = false;
  std::optional<core::Error> cb_error;

  bool DeliverHead() {
    head_delivered = true;
    if (!ex->on_head) return true;
    core::Status st = ex->on_head(head);
    if (!st) {
      cb_error = st.error();
      return false;
    }
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<TransferState*>(user);
  size_t len = size * nitems;
  if (t->head_delivered) return len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (core::StartsWith(line, "HTTP/")) {
    t->head = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->head.status = status;
    }
    return len;
  }
  if (line.empty()) {
    if (t->head.status >= 200 && !t->DeliverHead()) return 0;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(core::TrimSpace(line.substr(0, colon))),
                                 std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<TransferState*>(user);
  size_t len = size * nmemb;
  if (!t->head_delivered && !t->DeliverHead()) return 0;
  if (!t->ex->on_body) return len;
  core::Status st = t->ex->on_body(std::string_view(data, len));
  if (!st) {
    t->cb_error = st.error();
    return 0;
  }
  return len;
}

std::string MethodTitle(std::string_view method) {
  std::string m = core::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

struct MultiWaker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

Exchange::Outcome Exchange::Run(const core::Ctx& ctx) const {
  CurlGlobalInit();
  if (ctx->Done()) return {ctx->Err(), false};
  TransferState t;
  t.ex = this;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return {core::Error("http: cannot start a transfer"), false};

  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Accept")) has_accept = true;
    list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
  }
  if (!has_accept) list.reset(curl_slist_append(list.release(), "Accept:"));
  list.reset(curl_slist_append(list.release(), "Expect:"));

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Redirects are not followed: credential headers stay with the endpoint they were set
  // for, and a redirect shows as an HTTP error the model can report.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (tls_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return {core::Error("http: cannot start a transfer"), false};
  auto waker = std::make_shared<MultiWaker>();
  waker->multi = multi.get();
  core::DoneHook hook = ctx->OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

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
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        finished = true;
        code = msg->data.result;
      }
    }
    if (finished || running == 0) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      loop_err = core::Error(std::string("http: ") + curl_multi_strerror(mc));
      break;
    }
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  hook.Reset();
  curl_multi_remove_handle(multi.get(), e);

  const bool got_head = t.head_delivered;
  if (loop_err) return {*loop_err, got_head};
  if (t.cb_error) return {*t.cb_error, got_head};
  if (!finished) return {core::Error(MethodTitle(method) + " " + core::Quote(url) + ": transfer ended unexpectedly"), got_head};
  if (code != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    core::ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::kDeadline : core::ErrorKind::kUnknown;
    return {core::Error(MethodTitle(method) + " " + core::Quote(url) + ": " + why, kind), got_head};
  }
  if (!t.head_delivered) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.head.status = static_cast<int>(status);
    if (!t.DeliverHead()) return {*t.cb_error, true};
  }
  return {core::Ok(), true};
}

// Turns an event stream into one line per event: the event's data lines joined with "\n".
class EventRelay {
 public:
  EventRelay(std::size_t max_line, std::function<core::Status(std::string)> emit)
      : max_line_(max_line), emit_(std::move(emit)) {}

  core::Status Feed(std::string_view chunk) {
    for (;;) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(chunk);
        if (line_.size() > max_line_) {
          return core::Error(core::Sprintf("read event stream: line longer than %zu bytes", max_line_));
        }
        return core::Ok();
      }
      line_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (line_.size() > max_line_) {
        return core::Error(core::Sprintf("read event stream: line longer than %zu bytes", max_line_));
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      auto st = Line(line_);
      line_.clear();
      if (!st) return st;
    }
  }

  // End of the body: a last unterminated line and a pending event are flushed.
  core::Status Finish() {
    if (!line_.empty()) {
      if (line_.back() == '\r') line_.pop_back();
      auto st = Line(line_);
      line_.clear();
      if (!st) return st;
    }
    return Flush();
  }

 private:
  core::Status Line(const std::string& line) {
    if (line.empty()) return Flush();
    if (line[0] == ':') return core::Ok();
    if (core::StartsWith(line, "data:")) {
      std::string_view value = std::string_view(line).substr(5);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      if (has_data_) data_ += "\n";
      data_.append(value);
      has_data_ = true;
    }
    return core::Ok();
  }
  core::Status Flush() {
    std::string data = TrimTrailingNewlines(std::move(data_));
    data_.clear();
    has_data_ = false;
    if (data.empty()) return core::Ok();
    // A message spread over several data lines would reach the client as several lines;
    // re-encoded it stays one.
    if (data.find('\n') != std::string::npos) {
      if (auto msg = core::ParseJson(data)) data = core::Dump(*msg);
    }
    return emit_(std::move(data) + "\n");
  }

  const std::size_t max_line_;
  std::function<core::Status(std::string)> emit_;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace

// What one POST came to.
struct HTTPTransport::Reply {
  std::optional<core::Error> failure;  // no usable reply: the POST itself failed
  int status = 0;
  std::string body;                    // plain replies (bounded), or a non-2xx body
  bool body_too_large = false;
  bool relayed = false;                // the event stream went to the out pipe
  std::optional<core::Error> relay_error;  // the event stream broke (ends the transport)
};

HTTPTransport::HTTPTransport(std::string name, std::string url, const std::map<std::string, std::string>& headers,
                             bool tls_skip_verify, HTTPTransportOptions options)
    : name_(std::move(name)),
      url_(std::move(url)),
      tls_skip_verify_(tls_skip_verify),
      options_(options),
      life_(core::WithCancel(core::Background())) {
  for (const auto& [k, v] : headers) {
    if (!ValidHeader(k, v)) {
      diag::Printf("[tavrune/mcp/%s] header %s left out: not a valid header", name_.c_str(), core::Quote(k).c_str());
      continue;
    }
    headers_.emplace_back(k, v);
  }
  dispatcher_ = std::thread([this] { Dispatch(); });
}

HTTPTransport::~HTTPTransport() {
  (void)Close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

std::optional<std::string> HTTPTransport::SessionID() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

bool HTTPTransport::ResetSession() {
  std::lock_guard lock(session_mu_);
  session_id_.reset();
  return true;
}

core::Result<std::size_t> HTTPTransport::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  return out_.Read(ctx, buf, n);
}

core::Status HTTPTransport::Write(const core::Ctx& ctx, std::string_view data) { return in_.Write(ctx, data); }

core::Status HTTPTransport::WriteLine(std::string line) { return out_.Write(life_.ctx, line); }

std::vector<std::pair<std::string, std::string>> HTTPTransport::RequestHeaders(bool post) const {
  HeaderList h;
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& [name, value] : h) {
      if (EqualFold(name, k)) {
        value = v;
        return;
      }
    }
    h.emplace_back(k, v);
  };
  if (post) {
    set("Content-Type", "application/json");
    set("Accept", "application/json, text/event-stream");
  }
  for (const auto& [k, v] : headers_) set(k, v);
  if (auto sid = SessionID()) set("Mcp-Session-Id", *sid);
  return h;
}

void HTTPTransport::Dispatch() {
  std::string pending;
  std::string chunk(16 * 1024, '\0');
  for (;;) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) {
      auto n = in_.Read(life_.ctx, chunk.data(), chunk.size());
      if (!n || *n == 0) {
        // The in pipe ended (Close) or the transport is going away: the client's reads end.
        if (!n && !n.error().Is(core::ErrorKind::kEndOfInput) && !n.error().Is(core::ErrorKind::kCancelled)) {
          out_.CloseWrite(n.error());
        } else {
          out_.CloseWrite();
        }
        return;
      }
      pending.append(chunk.data(), *n);
      continue;
    }
    std::string line = TrimTrailingNewlines(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    if (line.empty()) continue;
    if (auto st = HandleMessage(line); !st) {
      const core::Error& err = st.error();
      if (err.Is(core::ErrorKind::kEndOfInput) || err.Is(core::ErrorKind::kCancelled) || closed_.load()) {
        out_.CloseWrite();
      } else {
        out_.CloseWrite(err);
      }
      return;
    }
  }
}

void HTTPTransport::WriteErrorReply(const core::Json& id, const std::string& message) {
  core::Json reply = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}};
  (void)WriteLine(core::Dump(reply) + "\n");
}

core::Status HTTPTransport::HandleMessage(const std::string& line) {
  core::Json id;  // null: a notification
  std::string method;
  if (auto msg = core::ParseJson(line); msg && msg->is_object()) {
    if (auto it = msg->find("id"); it != msg->end()) id = *it;
    method = core::GetString(*msg, "method");
  }
  const bool is_request = !id.is_null();

  Reply reply = PostWithRetry(line, method, is_request);
  if (reply.failure) {
    if (is_request) WriteErrorReply(id, reply.failure->message());
    return core::Ok();
  }
  if (reply.relay_error) return *reply.relay_error;
  if (reply.status >= 200 && reply.status <= 299) {
    if (!is_request || reply.relayed) return core::Ok();
    if (reply.body_too_large) {
      WriteErrorReply(id, core::Sprintf("HTTP %d: reply larger than %zu bytes", reply.status, options_.max_body_bytes));
      return core::Ok();
    }
    return WriteLine(TrimTrailingNewlines(std::move(reply.body)) + "\n");
  }
  if (is_request) {
    WriteErrorReply(id, core::Sprintf("HTTP %d: %s", reply.status, std::string(core::TrimSpace(reply.body)).c_str()));
  }
  return core::Ok();
}

HTTPTransport::Reply HTTPTransport::PostWithRetry(const std::string& line, const std::string& method, bool is_request) {
  Reply reply = PostOnce(line, method, is_request);
  const bool failed = reply.failure.has_value() || reply.status == 503;
  if (!failed) {
    first_request_.store(false);
    return reply;
  }
  if (first_request_.exchange(false) && !closed_.load()) {
    diag::Printf("[tavrune/mcp/%s] 503 on first request, retrying once (cold-start)", name_.c_str());
    if (life_.ctx->Wait(options_.cold_start_delay)) return reply;
    return PostOnce(line, method, is_request);
  }
  return reply;
}

HTTPTransport::Reply HTTPTransport::PostOnce(const std::string& line, const std::string& method, bool is_request) {
  Reply reply;
  bool relay = false;
  EventRelay relay_parser(options_.max_event_line_bytes, [this](std::string event) { return WriteLine(std::move(event)); });

  Exchange ex;
  ex.method = "POST";
  ex.url = url_;
  ex.headers = RequestHeaders(true);
  ex.body = line;
  ex.timeout = options_.request_timeout;
  ex.tls_skip_verify = tls_skip_verify_;
  ex.on_head = [&](const Head& head) -> core::Status {
    reply.status = head.status;
    if (method == "initialize") {
      std::string sid = HeaderValue(head.headers, "Mcp-Session-Id");
      if (!sid.empty()) {
        std::lock_guard lock(session_mu_);
        session_id_ = sid;
      }
    }
    const bool ok = head.status >= 200 && head.status <= 299;
    relay = ok && is_request &&
            core::StartsWith(core::ToLower(HeaderValue(head.headers, "Content-Type")), "text/event-stream");
    return core::Ok();
  };
  ex.on_body = [&](std::string_view data) -> core::Status {
    if (relay) {
      auto st = relay_parser.Feed(data);
      if (!st) reply.relay_error = st.error();
      return st;
    }
    const bool ok = reply.status >= 200 && reply.status <= 299;
    if (ok && !is_request) return core::Ok();  // a notification's answer is dropped
    if (reply.body.size() + data.size() > options_.max_body_bytes) {
      reply.body_too_large = true;
      return core::Error("reply too large");
    }
    reply.body.append(data);
    return core::Ok();
  };

  Exchange::Outcome out = ex.Run(life_.ctx);
  if (!out.status) {
    if (!out.got_head) {
      reply.failure = out.status.error();
      return reply;
    }
    if (relay) {
      if (!reply.relay_error) reply.relay_error = out.status.error();
      return reply;
    }
    if (reply.body_too_large) return reply;
    // The body broke off: the request ends with that failure rather than half a reply.
    reply.failure = out.status.error();
    return reply;
  }
  if (relay) {
    reply.relayed = true;
    if (auto st = relay_parser.Finish(); !st) reply.relay_error = st.error();
  }
  return reply;
}

core::Status HTTPTransport::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return core::Ok();
  if (auto sid = SessionID()) {
    Exchange del;
    del.method = "DELETE";
    del.url = url_;
    del.headers = RequestHeaders(false);
    del.timeout = options_.delete_timeout;
    del.tls_skip_verify = tls_skip_verify_;
    (void)del.Run(core::Background());
  }
  in_.Close();
  out_.Close();
  life_.cancel();
  return core::Ok();
}

core::Result<std::shared_ptr<Client>> NewStreamableHTTPClient(const std::string& server_name, const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              bool tls_skip_verify, ClientOptions options,
                                                              HTTPTransportOptions http_options) {
  if (url.empty()) return core::Error("mcp server " + core::Quote(server_name) + ": empty URL");
  auto transport = std::make_unique<HTTPTransport>(server_name, url, headers, tls_skip_verify, http_options);
  return std::make_shared<Client>(server_name, std::move(transport), std::move(options));
}

}  // namespace tavrune::mcp

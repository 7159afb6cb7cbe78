/*
 * Bridges a line-based byte pipe to an HTTP server by turning each line the client writes into one
 * POST and each answer into lines the client reads. Write puts bytes into in_; the dispatcher
 * thread, started by the constructor, splits them into lines and posts them one at a time through
 * PostWithRetry and PostOnce. HandleMessage then writes the answers into out_, which Read drains.
 * Event-stream bodies pass through EventRelay, which emits one line per event while the body is
 * still arriving. Plain bodies are buffered up to max_body_bytes and re-encoded as one line. The
 * session id from an initialize reply is shared under session_mu_, and the written and handled
 * line counters let Close wait before it sends DELETE and shuts the pipes.
 */
#include "mcp/http_transport.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/strings.h"
#include "diag/log.h"

namespace tavrune::mcp {

namespace {

using HeaderList = net::HeaderList;

// Compares without regard to case; the size test rejects strings of different lengths before
// either one is lowercased.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ToLower(a) == core::ToLower(b);
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds an ASCII capital onto its small letter, so 'A' (0x41) becomes 'a' (0x61) and
  // one range test covers both cases; '@' becomes '`' and '[' becomes '{', both outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // Any other byte must be one of these punctuation marks, so a space or ':' fails and a name such
  // as "Bad Header" is rejected.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The name must be a non-empty token, and the value may hold anything but CR, LF and NUL, so a
// value like "a\r\nB: c" can never add a second header line to the request.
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

// Only the tail is stripped, so "{...}\r\n" becomes "{...}" while line breaks inside the text
// stay.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A message spread over several lines (pretty-printed JSON, or several data lines of one
// event) would reach the client as several lines; re-encoded it stays one. None when it
// spans lines and does not decode.
std::optional<std::string> OneLine(std::string message) {
  // A single-line message is returned untouched without parsing, even when it is not JSON; only a
  // message that spans lines has to decode, and it is then dumped compactly.
  if (message.find('\n') == std::string::npos && message.find('\r') == std::string::npos) return message;
  auto msg = core::ParseJson(message);
  if (!msg) return std::nullopt;
  return core::Dump(*msg);
}

// Turns an event stream into one line per event: the event's data lines joined with "\n".
class EventRelay {
 public:
  // max_line bounds one accumulated line, not the whole event; emit gets each event's data plus
  // "\n", and a failure from emit stops the feed.
  EventRelay(std::size_t max_line, std::function<core::Status(std::string)> emit)
      : max_line_(max_line), emit_(std::move(emit)) {}

  // A chunk may end mid-line, so the partial line waits in line_ until a later call brings its
  // newline; the length check before the newline arrives stops an endless line from growing
  // without limit.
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
      // A CRLF-terminated line loses its CR here, so "data: x\r" is read as "data: x" and a bare
      // "\r" counts as the blank line that ends an event.
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      auto st = Line(line_);
      // line_ is cleared before the status is checked, so a failed emit leaves no stale partial
      // line behind.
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
  // A blank line ends the event, a line starting with ':' is a comment, and "data:" lines are
  // joined with one leading space dropped; other fields such as "event:" and "id:" are ignored.
  // For example, "data: {\"a\":1," followed by "data: \"b\":2}" builds "{\"a\":1,\n\"b\":2}".
  core::Status Line(const std::string& line) {
    if (line.empty()) return Flush();
    if (line[0] == ':') return core::Ok();
    if (core::StartsWith(line, "data:")) {
      std::string_view value = std::string_view(line).substr(5);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      // has_data_, not data_.empty(), decides the separator, so "data:" followed by "data: x"
      // gives "\nx".
      if (has_data_) data_ += "\n";
      data_.append(value);
      has_data_ = true;
    }
    return core::Ok();
  }
  // The state is reset before emit runs, and an event with no data (only comments or an "event:"
  // field) emits nothing.
  core::Status Flush() {
    std::string data = TrimTrailingNewlines(std::move(data_));
    data_.clear();
    has_data_ = false;
    if (data.empty()) return core::Ok();
    // Several data lines of one message stay one line; data that spans lines and does not
    // decode goes as it came.
    if (auto one = OneLine(data)) data = std::move(*one);
    return emit_(std::move(data) + "\n");
  }

  const std::size_t max_line_;
  std::function<core::Status(std::string)> emit_;
  // Bytes of the current line whose newline has not arrived yet.
  std::string line_;
  // Data lines of the pending event, joined with "\n".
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

// The dispatcher starts in the body, after every member it reads (in_, out_, life_, options_) has
// been initialised.
HTTPTransport::HTTPTransport(std::string name, std::string url, const std::map<std::string, std::string>& headers,
                             bool tls_skip_verify, HTTPTransportOptions options)
    : name_(std::move(name)),
      url_(std::move(url)),
      tls_skip_verify_(tls_skip_verify),
      options_(options),
      life_(core::WithCancel(core::Background())) {
  for (const auto& [k, v] : headers) {
    if (!ValidHeader(k, v)) {
      // A rejected header is dropped and logged, and construction carries on with the rest.
      diag::Printf("[tavrune/mcp/%s] header %s left out: not a valid header", name_.c_str(), core::Quote(k).c_str());
      continue;
    }
    headers_.emplace_back(k, v);
  }
  dispatcher_ = std::thread([this] { Dispatch(); });
}

// Close closes in_ and cancels life_, which ends the dispatcher's blocking read, so the join below
// can return.
HTTPTransport::~HTTPTransport() {
  (void)Close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

std::optional<std::string> HTTPTransport::SessionID() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

// Until an initialize reply carries a new id, requests go out without Mcp-Session-Id.
bool HTTPTransport::ResetSession() {
  std::lock_guard lock(session_mu_);
  session_id_.reset();
  return true;
}

core::Result<std::size_t> HTTPTransport::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  return out_.Read(ctx, buf, n);
}

// Newlines are counted only once the pipe has accepted the bytes; a line split over two writes
// counts once, when the write holding its newline succeeds.
core::Status HTTPTransport::Write(const core::Ctx& ctx, std::string_view data) {
  auto st = in_.Write(ctx, data);
  if (st) {
    std::lock_guard lock(drain_mu_);
    written_lines_ += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
  }
  return st;
}

// Called once for every line the dispatcher finishes, blank ones included, so handled_lines_ can
// catch up with written_lines_ in Close's wait.
void HTTPTransport::LineDone() {
  {
    std::lock_guard lock(drain_mu_);
    ++handled_lines_;
  }
  drain_cv_.notify_all();
}

// Writes under life_.ctx, so cancelling in Close ends a write that is still waiting.
core::Status HTTPTransport::WriteLine(std::string line) { return out_.Write(life_.ctx, line); }

// set replaces a header already present by case-insensitive name. The defaults go in first,
// configured headers override them (a configured "accept" replaces the default Accept), and the
// session id comes last; post is false for DELETE, which gets neither default.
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

// Runs on the dispatcher thread and reads in_ in 16 KiB chunks. Each complete line is handled to
// its end before the next one starts, so requests and their replies keep the order they were
// written in.
void HTTPTransport::Dispatch() {
  // The guard's destructor sets dispatcher_done_ on every return path, so Close's drain wait ends
  // as soon as this loop exits.
  struct Done {
    HTTPTransport* t;
    ~Done() {
      {
        std::lock_guard lock(t->drain_mu_);
        t->dispatcher_done_ = true;
      }
      t->drain_cv_.notify_all();
    }
  } done{this};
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
    // The substring stops before the '\n', and the trim drops a trailing CR.
    std::string line = TrimTrailingNewlines(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    // A blank line is marked done without any POST.
    if (line.empty()) {
      LineDone();
      continue;
    }
    auto st = HandleMessage(line);
    LineDone();
    if (!st) {
      const core::Error& err = st.error();
      // HandleMessage fails only on a broken event stream or a failed write to out_; once Close
      // has set closed_, such a failure ends the client's reads as a plain end, not an error.
      if (err.Is(core::ErrorKind::kEndOfInput) || err.Is(core::ErrorKind::kCancelled) || closed_.load()) {
        out_.CloseWrite();
      } else {
        out_.CloseWrite(err);
      }
      return;
    }
  }
}

// Every transport-level failure uses code -32000; the write result is ignored, like the reply to a
// client that is already gone.
void HTTPTransport::WriteErrorReply(const core::Json& id, const std::string& message) {
  core::Json reply = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}};
  (void)WriteLine(core::Dump(reply) + "\n");
}

core::Status HTTPTransport::HandleMessage(const std::string& line) {
  // A line that is not a JSON object keeps this null id, as does an explicit "id": null, so it is
  // posted as a notification and its failures produce no reply.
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
    // A notification's answer is discarded, and a relayed request has already had its events
    // written by EventRelay.
    if (!is_request || reply.relayed) return core::Ok();
    if (reply.body_too_large) {
      WriteErrorReply(id, core::Sprintf("HTTP %d: reply larger than %zu bytes", reply.status, options_.max_body_bytes));
      return core::Ok();
    }
    // The whole body is one message, however the server laid it out.
    auto one = OneLine(TrimTrailingNewlines(std::move(reply.body)));
    if (!one) {
      WriteErrorReply(id, core::Sprintf("HTTP %d: reply is not a JSON message", reply.status));
      return core::Ok();
    }
    return WriteLine(std::move(*one) + "\n");
  }
  // For a request, a non-2xx answer becomes an error reply with the trimmed body, e.g. 404 with "
  // not here \n" gives "HTTP 404: not here"; for a notification it is dropped.
  if (is_request) {
    WriteErrorReply(id, core::Sprintf("HTTP %d: %s", reply.status, std::string(core::TrimSpace(reply.body)).c_str()));
  }
  return core::Ok();
}

// Only the first POST in the transport's life can be retried: exchange clears first_request_, so
// there is never more than one retry, and any first outcome clears it. A failure without a reply
// counts like a 503; the retry's result is returned as it is.
HTTPTransport::Reply HTTPTransport::PostWithRetry(const std::string& line, const std::string& method, bool is_request) {
  Reply reply = PostOnce(line, method, is_request);
  const bool failed = reply.failure.has_value() || reply.status == 503;
  if (!failed) {
    first_request_.store(false);
    return reply;
  }
  if (first_request_.exchange(false) && !closed_.load()) {
    diag::Printf("[tavrune/mcp/%s] 503 on first request, retrying once (cold-start)", name_.c_str());
    // life_ is cancelled by Close, which can end this wait; the reply from the first attempt is
    // then returned without a retry.
    if (life_.ctx->Wait(options_.cold_start_delay)) return reply;
    return PostOnce(line, method, is_request);
  }
  return reply;
}

// on_head decides between relaying and buffering once the status and headers are known. on_body
// then either feeds the event parser, whose events reach the client while the body is still
// downloading, or collects the body.
HTTPTransport::Reply HTTPTransport::PostOnce(const std::string& line, const std::string& method, bool is_request) {
  Reply reply;
  bool relay = false;
  EventRelay relay_parser(options_.max_event_line_bytes, [this](std::string event) { return WriteLine(std::move(event)); });

  net::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = RequestHeaders(true);
  req.body = line;
  req.header_timeout = std::chrono::milliseconds(0);  // the overall time-out covers it
  req.total_timeout = options_.request_timeout;
  req.skip_tls_verify = tls_skip_verify_;
  bool got_head = false;
  auto on_head = [&](const net::Response& head) -> core::Status {
    got_head = true;
    reply.status = head.status;
    // The session id is taken from the head of an initialize reply whatever its status, and an
    // empty header leaves the old id in place.
    if (method == "initialize") {
      std::string sid = head.Header("Mcp-Session-Id");
      if (!sid.empty()) {
        std::lock_guard lock(session_mu_);
        session_id_ = sid;
      }
    }
    const bool ok = head.status >= 200 && head.status <= 299;
    // A notification is never relayed, even when its answer is an event stream; on_body drops that
    // body.
    relay = ok && is_request &&
            core::StartsWith(core::ToLower(head.Header("Content-Type")), "text/event-stream");
    return core::Ok();
  };
  auto on_body = [&](std::string_view data) -> core::Result<bool> {
    if (relay) {
      auto st = relay_parser.Feed(data);
      if (!st) {
        reply.relay_error = st.error();
        return st.error();
      }
      return true;
    }
    const bool ok = reply.status >= 200 && reply.status <= 299;
    if (ok && !is_request) return true;  // a notification's answer is dropped
    // reply.body never grows past max_body_bytes, so the subtraction below cannot wrap. With a
    // 100-byte limit, 90 bytes held and a 30-byte chunk, 10 bytes are kept and false stops further
    // reading.
    if (reply.body.size() + data.size() > options_.max_body_bytes) {
      // The rest is never read.
      reply.body_too_large = true;
      reply.body.append(data.substr(0, options_.max_body_bytes - reply.body.size()));
      return false;
    }
    reply.body.append(data);
    return true;
  };

  core::Status st = http_.Send(life_.ctx, req, on_head, on_body);
  if (!st) {
    // Without a head there is no reply at all, so a request gets an error reply.
    if (!got_head) {
      reply.failure = st.error();
      return reply;
    }
    // Events may already have reached the client, so a broken relay ends the transport instead of
    // adding an error reply.
    if (relay) {
      if (!reply.relay_error) reply.relay_error = st.error();
      return reply;
    }
    // The body broke off: the request ends with that failure rather than half a reply.
    reply.failure = st.error();
    return reply;
  }
  if (relay) {
    reply.relayed = true;
    // Finish flushes a last line that had no newline and the event still pending, as in a stream
    // ending "data: {...}" without a blank line.
    if (auto done = relay_parser.Finish(); !done) reply.relay_error = done.error();
  }
  return reply;
}

core::Status HTTPTransport::Close() {
  // close_mu_ makes concurrent calls wait their turn, and the exchange turns every call after the
  // first into a no-op that returns Ok.
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return core::Ok();
  {
    // What was written just before (the client's "session end" notification, the tail of
    // an event stream) goes out first, in order and over the kept connection; a call still
    // in flight is given close_drain_timeout, then cut off below.
    std::unique_lock lock(drain_mu_);
    // With close_drain_timeout at 1000 ms, Close waits at most one second for handled_lines_ to
    // reach written_lines_, or for the dispatcher to exit, whichever happens first.
    drain_cv_.wait_for(lock, options_.close_drain_timeout,
                       [this] { return handled_lines_ >= written_lines_ || dispatcher_done_; });
  }
  if (auto sid = SessionID()) {
    net::Request del;
    del.method = "DELETE";
    del.url = url_;
    del.headers = RequestHeaders(false);
    del.header_timeout = std::chrono::milliseconds(0);
    del.total_timeout = options_.delete_timeout;
    del.skip_tls_verify = tls_skip_verify_;
    (void)http_.Send(core::Background(), del, nullptr, nullptr);
  }
  in_.Close();
  out_.Close();
  // Cancelling last aborts any POST still in flight; because closed_ is already set, the
  // dispatcher then ends the client's reads without an error.
  life_.cancel();
  return core::Ok();
}

core::Result<std::shared_ptr<Client>> NewStreamableHTTPClient(const std::string& server_name, const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              bool tls_skip_verify, ClientOptions options,
                                                              HTTPTransportOptions http_options) {
  // An empty URL is rejected before any transport or thread is created; otherwise the transport is
  // handed over to the Client.
  if (url.empty()) return core::Error("mcp server " + core::Quote(server_name) + ": empty URL");
  auto transport = std::make_unique<HTTPTransport>(server_name, url, headers, tls_skip_verify, http_options);
  return std::make_shared<Client>(server_name, std::move(transport), std::move(options));
}

}  // namespace tavrune::mcp

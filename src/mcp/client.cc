/*
 * Implements the JSON-RPC side of one MCP connection: requests and notifications are written as
 * one JSON object per line, and Call reads lines through ReadLine until the response carrying its
 * own id arrives, answering server requests and skipping stray lines on the way. Each exchange,
 * Close's farewell included, first takes the client's lock through a Holder, so next_id_, the read
 * buffer and the transport's byte stream serve one call at a time. Initialize, ListTools and
 * CallTool are built on Call; CallTool adds the session-expired retry and turns two error codes
 * into instructive texts. A transport failure marks the client disconnected, and after that
 * CallTool refuses without sending.
 */
#include "mcp/client.h"

#include <algorithm>
#include <utility>

#include "core/strings.h"
#include "diag/log.h"

namespace tavrune::mcp {

namespace {

// Size of each transport read; ReadLine keeps one buffer of this size in chunk_ and reuses it for
// every read.
constexpr std::size_t kReadChunk = 64 * 1024;
// What a log line shows of a skipped line.
constexpr std::size_t kLogExcerpt = 1000;
// How long Close waits for a call in flight before it closes the transport under it,
// and how long the farewell notification may take.
constexpr std::chrono::seconds kCloseLockWait{2};
constexpr std::chrono::seconds kCloseNotifyTimeout{1};

// Trims the line, and if it is still longer than kLogExcerpt bytes, cuts it with
// core::TruncateUTF8 and appends an ellipsis so the log shows the line was shortened; a 1500-byte
// line logs as its cut head plus "…".
std::string Excerpt(std::string_view line) {
  line = core::TrimSpace(line);
  if (line.size() <= kLogExcerpt) return std::string(line);
  return std::string(core::TruncateUTF8(line, kLogExcerpt)) + "…";
}

// Covers the two ways a context ends; Call pairs it with xctx->Done() to tell a time-out or
// cancellation from a broken transport, so that only a broken transport marks the client
// disconnected.
bool IsCtxEnd(const core::Error& err) {
  return err.kind() == core::ErrorKind::kCancelled || err.kind() == core::ErrorKind::kDeadline;
}

// Text for the disconnect message: the recorded failure, or "connection closed" when none was
// recorded, as after Close.
std::string ErrorText(const std::optional<core::Error>& err) { return err ? err->message() : "connection closed"; }

}  // namespace

// The message is both the error's text and, copied into the RPCError detail, the detail's message;
// the code is reachable only through Find<RPCError>(). The copy into detail->message happens
// before `message` is moved, so the detail keeps its own text.
core::Error MakeRPCError(std::int64_t code, std::string message) {
  auto detail = std::make_shared<RPCError>();
  detail->code = code;
  detail->message = message;
  return core::Error(std::move(message), core::ErrorKind::kUnknown, std::move(detail));
}

// A non-object gives an empty schema, and fields of the wrong type keep their defaults.
// Annotations are set only when the entry is an object, and each hint only when it is a boolean:
// "destructiveHint": "yes" leaves that hint unset while the others still count.
MCPToolSchema ToolSchemaFromJson(const core::Json& j) {
  MCPToolSchema t;
  if (!j.is_object()) return t;
  t.name = core::GetString(j, "name");
  t.description = core::GetString(j, "description");
  if (auto it = j.find("inputSchema"); it != j.end() && it->is_object()) t.inputSchema = *it;
  if (auto it = j.find("annotations"); it != j.end() && it->is_object()) {
    MCPAnnotations a;
    auto flag = [&](const char* key, std::optional<bool>& out) {
      if (auto f = it->find(key); f != it->end() && f->is_boolean()) out = f->get<bool>();
    };
    flag("readOnlyHint", a.readOnlyHint);
    flag("destructiveHint", a.destructiveHint);
    flag("idempotentHint", a.idempotentHint);
    t.annotations = a;
  }
  return t;
}

// A null result counts as empty and gives "". Every non-empty text is collected for the error case
// whatever its block type, but only blocks typed "text" go into the success text. So
// {"isError":true} with a text "x" and a resource text "y" fails as "tool error: x; y", while the
// same content without isError yields "x".
core::Result<std::string> ToolResultText(const core::Json& result) {
  if (!result.is_object() && !result.is_null()) {
    return core::Error("decode result: not an object", core::ErrorKind::kDecode);
  }
  std::vector<std::string> texts;
  std::vector<std::string> error_texts;
  if (result.is_object()) {
    if (auto it = result.find("content"); it != result.end() && !it->is_null()) {
      // An absent or null content counts as empty; any other non-list fails the whole result.
      if (!it->is_array()) return core::Error("decode result: \"content\" is not a list", core::ErrorKind::kDecode);
      for (const auto& block : *it) {
        // Non-object blocks and blocks without text are skipped silently.
        if (!block.is_object()) continue;
        std::string text = core::GetString(block, "text");
        if (text.empty()) continue;
        error_texts.push_back(text);
        if (core::GetString(block, "type") == "text") texts.push_back(text);
      }
    }
    if (core::GetBool(result, "isError")) {
      return core::Error("tool error: " + core::Join(error_texts, "; "));
    }
  }
  return core::Join(texts, "\n");
}

// ---------------------------------------------------------------------------------------
// The client's lock: one exchange at a time; waiting for it ends with the context.

struct Client::LockState {
  // Guards busy; cv is notified when a holder releases and when a waiter's context ends.
  std::mutex mu;
  std::condition_variable cv;
  // True while some Holder owns the client's lock.
  bool busy = false;
};

// Scoped owner of the client's lock: Acquire waits for busy to clear and the destructor releases,
// so every return path of Call, Notify and Close frees the lock.
class Client::Holder {
 public:
  explicit Holder(std::shared_ptr<LockState> state) : state_(std::move(state)) {}
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Waits for the lock until the context ends or `limit` passes (when given).
  bool Acquire(const core::Ctx& ctx, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto state = state_;
    // The hook captures its own copy of the shared state and wakes waiters when the context ends;
    // without it a cancelled waiter would sleep until some holder released. Locking mu before
    // notify_all means a waiter that has just checked its predicate is already asleep when the
    // notify comes, so the wake-up is not lost.
    core::DoneHook hook = ctx->OnDone([state] {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    // Wakes for either a free lock or an ended context; the check after the wait decides which it
    // was.
    auto free = [&] { return !state_->busy || ctx->Done(); };
    if (limit) {
      // When the limit passes with busy still set, the check below returns false; Close relies on
      // this for its bounded wait.
      state_->cv.wait_for(lock, *limit, free);
    } else {
      state_->cv.wait(lock, free);
    }
    // An ended context fails even when the lock is free, so a cancelled caller never starts an
    // exchange.
    if (state_->busy || ctx->Done()) return false;
    state_->busy = true;
    held_ = true;
    return true;
  }
  // Only a Holder that acquired clears busy, so the destructor of a failed Acquire leaves another
  // holder's lock alone.
  void Release() {
    if (!held_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->busy = false;
    }
    state_->cv.notify_all();
    held_ = false;
  }

 private:
  std::shared_ptr<LockState> state_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------------------

Client::Client(std::string name, std::unique_ptr<Transport> transport, ClientOptions options)
    : name_(std::move(name)),
      transport_(std::move(transport)),
      options_(std::move(options)),
      lock_(std::make_shared<LockState>()) {}

// Closes the transport directly, without the lock and without the farewell notification that Close
// sends.
Client::~Client() {
  if (transport_) (void)transport_->Close();
}

// A copy taken under state_mu_, so it can be read while a call runs on another thread.
std::optional<core::Error> Client::LastError() const {
  std::lock_guard lock(state_mu_);
  return last_error_;
}

std::vector<MCPToolSchema> Client::Tools() const {
  std::lock_guard lock(state_mu_);
  return tools_;
}

// The failure is stored before connected_ is cleared, so a caller that sees IsConnected() false
// finds it in LastError().
void Client::MarkDisconnected(const core::Error& err) {
  {
    std::lock_guard lock(state_mu_);
    last_error_ = err;
  }
  connected_.store(false);
  diag::Printf("[tavrune/mcp/%s] disconnected: %s", name_.c_str(), err.message().c_str());
}

// Returns the next line without its "\n", reading chunks as needed; scanned_ lets each search
// resume where the last one stopped instead of rescanning buf_. When buf_ grows past the limit
// without a newline, it is dropped, one decode error is returned, and discarding_ makes later
// calls throw away bytes up to the end of that line first. With max_line_bytes 4096, a 100000-byte
// line fails one call and the next line is read normally.
core::Result<std::string> Client::ReadLine(const core::Ctx& ctx) {
  // A zero limit is raised to 1 byte so the size check below still bounds buf_.
  const std::size_t limit = std::max<std::size_t>(options_.max_line_bytes, 1);
  // Sized once; later calls reuse the same buffer.
  if (chunk_.size() != kReadChunk) chunk_.resize(kReadChunk);
  std::string& chunk = chunk_;
  for (;;) {
    if (discarding_) {
      // The rest of an oversized line: drop bytes up to its end.
      auto nl = buf_.find('\n');
      // No end yet: everything buffered still belongs to the long line.
      if (nl == std::string::npos) {
        buf_.clear();
      } else {
        buf_.erase(0, nl + 1);
        discarding_ = false;
      }
      // Bytes were removed from the front of buf_, so scanning starts again at its beginning.
      scanned_ = 0;
    }
    if (!discarding_) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      // All bytes held so far are known to contain no newline, so the next search starts after
      // them.
      scanned_ = buf_.size();
      // Checked only when no complete line is buffered, so the limit applies to the partial line
      // alone.
      if (buf_.size() > limit) {
        buf_.clear();
        scanned_ = 0;
        discarding_ = true;
        return core::Error(core::Sprintf("response line longer than %zu bytes (dropped)", limit),
                           core::ErrorKind::kDecode);
      }
    }
    auto n = transport_->Read(ctx, chunk.data(), chunk.size());
    // Read errors, including one from a context that ended during the read, go to the caller
    // unchanged.
    if (!n) return n.error();
    // A zero-byte read is the end of the server's output; Call treats it as a disconnect.
    if (*n == 0) return core::Error("EOF", core::ErrorKind::kEndOfInput);
    buf_.append(chunk.data(), *n);
  }
}

// Answers to server requests use the same one-object-per-line framing as requests.
core::Status Client::WriteReply(const core::Ctx& ctx, const core::Json& reply) {
  return transport_->Write(ctx, core::Dump(reply) + "\n");
}

// Holds the lock for the whole exchange, so requests on one client never interleave. Each request
// takes the next id, and ids are never reused, not even across a reinitialisation. Lines with
// another id, non-objects and notifications are logged and skipped, which is how a late answer to
// an earlier timed-out call gets dropped. Only transport failures mark the client disconnected; an
// ended context or an oversized line leaves it usable.
core::Status Client::Call(const core::Ctx& ctx, const char* method, const std::optional<core::Json>& params,
                          core::Json* result) {
  Holder holder(lock_);
  if (!holder.Acquire(ctx)) return ctx->Err();
  const std::int64_t id = next_id_++;
  core::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) req["params"] = *params;
  std::string line = core::Dump(req) + "\n";

  // The time-out context covers the write and every read of this exchange, on top of the caller's
  // context.
  auto exchange = core::WithTimeout(ctx, options_.call_timeout);
  const core::Ctx& xctx = exchange.ctx;
  // Calls the time-out context's cancel function on every return path.
  struct CancelOnExit {
    std::function<void()> fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{exchange.cancel};

  if (auto st = transport_->Write(xctx, line); !st) {
    // A write cut short by the deadline or a cancellation is reported as the context's error and
    // keeps the client connected.
    if (xctx->Done() && IsCtxEnd(st.error())) return xctx->Err();
    MarkDisconnected(st.error());
    return core::Wrap("write request", st.error());
  }

  for (;;) {
    auto got = ReadLine(xctx);
    if (!got) {
      const core::Error& err = got.error();
      if (xctx->Done() && IsCtxEnd(err)) return xctx->Err();
      // An oversized line fails only this call; the connection stays usable for the next one.
      if (err.kind() == core::ErrorKind::kDecode) return core::Wrap("read response", err);
      MarkDisconnected(err);
      return core::Wrap("read response", err);
    }
    const std::string& text = *got;
    auto msg = core::ParseJson(text);
    // Lines that are not JSON objects, such as a server's stray log output, are skipped.
    if (!msg || !msg->is_object()) {
      diag::Printf("[tavrune/mcp/%s] skip non-JSON: %s", name_.c_str(), Excerpt(text).c_str());
      continue;
    }
    auto id_it = msg->find("id");
    // An id of null counts as absent.
    const bool has_id = id_it != msg->end() && !id_it->is_null();
    if (auto m = msg->find("method"); m != msg->end() && m->is_string()) {
      if (has_id) {
        // A request from the server. This client offers no capabilities, so everything but
        // a ping is refused at once: the server never waits on us.
        const std::string server_method = m->get<std::string>();
        // The reply echoes the server's id exactly as sent, whether it is a string or a number.
        core::Json reply = {{"jsonrpc", "2.0"}, {"id", *id_it}};
        if (server_method == "ping") {
          reply["result"] = core::Json::object();
        } else {
          // -32601 is JSON-RPC's method-not-found code.
          reply["error"] = {{"code", -32601}, {"message", "Method not found: " + server_method}};
          diag::Printf("[tavrune/mcp/%s] refused server request %s", name_.c_str(), server_method.c_str());
        }
        // The reply is written under this exchange's context, and a failed reply write is handled
        // like a failed request write.
        if (auto st = WriteReply(xctx, reply); !st) {
          if (xctx->Done() && IsCtxEnd(st.error())) return xctx->Err();
          MarkDisconnected(st.error());
          return core::Wrap("write request", st.error());
        }
        continue;
      }
      diag::Printf("[tavrune/mcp/%s] skip id=0 (want %lld): %s", name_.c_str(), static_cast<long long>(id),
                   Excerpt(text).c_str());
      continue;
    }
    if (has_id && !id_it->is_number_integer()) {
      diag::Printf("[tavrune/mcp/%s] skip non-JSON: %s", name_.c_str(), Excerpt(text).c_str());
      continue;
    }
    // A response without an id gets 0, which never matches because ids start at 1.
    const std::int64_t got_id = has_id ? id_it->get<std::int64_t>() : 0;
    if (got_id != id) {
      diag::Printf("[tavrune/mcp/%s] skip id=%lld (want %lld): %s", name_.c_str(), static_cast<long long>(got_id),
                   static_cast<long long>(id), Excerpt(text).c_str());
      continue;
    }
    // An error member that is not an object still fails the call, with code 0 and an empty
    // message.
    if (auto e = msg->find("error"); e != msg->end() && !e->is_null()) {
      return MakeRPCError(e->is_object() ? core::GetInt(*e, "code") : 0,
                          e->is_object() ? core::GetString(*e, "message") : "");
    }
    if (result != nullptr) {
      // Without a "result" member *result keeps its previous value; CallTool clears it before each
      // attempt.
      if (auto r = msg->find("result"); r != msg->end()) *result = *r;
    }
    return core::Ok();
  }
}

// Notifications carry no id and expect no answer, so nothing is read back.
core::Status Client::Notify(const core::Ctx& ctx, const char* method, const std::optional<core::Json>& params) {
  Holder holder(lock_);
  if (!holder.Acquire(ctx)) return ctx->Err();
  core::Json n = {{"jsonrpc", "2.0"}, {"method", method}};
  if (params) n["params"] = *params;
  return transport_->Write(ctx, core::Dump(n) + "\n");
}

// The initialize response is awaited but not examined, and a failure of the follow-up notification
// is ignored.
core::Status Client::Initialize(const core::Ctx& ctx) {
  core::Json params = {
      {"protocolVersion", options_.protocol_version},
      {"capabilities", core::Json::object()},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
  };
  // The token is sent in "_meta" only when one is set.
  if (!options_.token.empty()) params["_meta"] = {{"authToken", options_.token}};
  if (auto st = Call(ctx, "initialize", params, nullptr); !st) return core::Wrap("initialize", st.error());
  (void)Notify(ctx, "notifications/initialized", std::nullopt);
  return core::Ok();
}

// An absent or null "tools" gives an empty list, which still replaces the kept one; any other
// non-list fails before tools_ is touched.
core::Result<std::vector<MCPToolSchema>> Client::ListTools(const core::Ctx& ctx) {
  core::Json result;
  if (auto st = Call(ctx, "tools/list", core::Json::object(), &result); !st) {
    return core::Wrap("tools/list", st.error());
  }
  std::vector<MCPToolSchema> tools;
  if (result.is_object()) {
    if (auto it = result.find("tools"); it != result.end()) {
      if (!it->is_array() && !it->is_null()) {
        return core::Error("tools/list: decode result: \"tools\" is not a list", core::ErrorKind::kDecode);
      }
      if (it->is_array()) {
        for (const auto& t : *it) tools.push_back(ToolSchemaFromJson(t));
      }
    }
  }
  {
    std::lock_guard lock(state_mu_);
    tools_ = tools;
  }
  return tools;
}

core::Result<std::string> Client::CallTool(const core::Ctx& ctx, const std::string& tool,
                                           const core::Json& arguments) {
  // After a disconnect nothing is sent; the recorded failure is quoted in the error instead.
  if (!IsConnected()) {
    return core::Error(core::Sprintf("MCP server %s disconnected: %s", core::Quote(name_).c_str(),
                                     ErrorText(LastError()).c_str()),
                       core::ErrorKind::kNotConnected);
  }
  core::Json params = {{"name", tool}, {"arguments", arguments.is_null() ? core::Json::object() : arguments}};
  core::Json result;
  // One attempt; result is cleared first so a retry never sees the first attempt's result.
  auto once = [&]() -> core::Status {
    result = core::Json();
    if (auto st = Call(ctx, "tools/call", params, &result); !st) {
      return core::WrapAs("tools/call " + tool + ": " + st.error().message(), st.error());
    }
    return core::Ok();
  };
  core::Status st = once();
  // Expiry is detected from the message text, so a code -32001 embedded in another error's text
  // counts too: a -32000 error whose message quotes an HTTP 404 body containing -32001 triggers
  // the retry.
  if (!st && (core::Contains(st.error().message(), "Session expired") ||
              core::Contains(st.error().message(), "-32001"))) {
    diag::Printf("[tavrune/mcp/%s] session expired — reinitialising and retrying %s", name_.c_str(), tool.c_str());
    // The transport's session is reset before the new handshake is sent.
    transport_->ResetSession();
    if (auto init = Initialize(ctx); !init) {
      diag::Printf("[tavrune/mcp/%s] reinitialise failed: %s", name_.c_str(), init.error().message().c_str());
      // When the new handshake fails, the original tool-call failure is returned, not the
      // handshake's.
      return st.error();
    }
    // Only one retry: a second expiry is returned as it stands.
    st = once();
  }
  if (!st) {
    const core::Error& err = st.error();
    // The two codes get texts telling the model to fix its parameters (-32602) or to pick another
    // tool (-32601); other codes keep the "tools/call NAME: message" text. WrapAs keeps the
    // RPCError detail findable in each case.
    if (const auto* rpc = err.Find<RPCError>()) {
      if (rpc->code == -32602) {
        return core::WrapAs(core::Sprintf("[파라미터 오류] %s (도구 자체는 사용 가능 — 파라미터를 수정해서 재시도하세요): %s",
                                          tool.c_str(), rpc->message.c_str()),
                            err);
      }
      if (rpc->code == -32601) {
        return core::WrapAs(core::Sprintf("[도구 없음] %s — 도구 이름을 확인하거나 사용 가능한 다른 도구를 선택하세요: %s",
                                          tool.c_str(), rpc->message.c_str()),
                            err);
      }
    }
    return err;
  }
  auto text = ToolResultText(result);
  // Only decode failures get the tool prefix; an isError result is returned as "tool error: ..."
  // unchanged.
  if (!text && text.error().kind() == core::ErrorKind::kDecode) {
    return core::WrapAs("tools/call " + tool + ": " + text.error().message(), text.error());
  }
  return text;
}

// Waits up to kCloseLockWait for a call in flight, and clears connected_ whether or not the lock
// was won, so new CallTool calls refuse at once. The farewell is sent at most once (closed_) and
// only while holding the lock, so its bytes never interleave with a request's.
core::Status Client::Close() {
  Holder holder(lock_);
  const bool locked = holder.Acquire(core::Background(), kCloseLockWait);
  connected_.store(false);
  if (locked && !closed_.exchange(true)) {
    auto notify = core::WithTimeout(core::Background(), kCloseNotifyTimeout);
    core::Json n = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"reason", "session end"}}}};
    (void)transport_->Write(notify.ctx, core::Dump(n) + "\n");
    notify.cancel();
  }
  // Without the lock a call is still in flight: closing the transport under it ends it.
  return transport_->Close();
}

}  // namespace tavrune::mcp

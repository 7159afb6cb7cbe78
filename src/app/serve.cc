#include "app/serve.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#endif

#include "agent/graph.h"
#include "app/modes.h"
#include "app/serve_os.h"
#include "app/shutdown.h"
#include "config/auth.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "mcp/manager.h"
#include "platform/peer_owner.h"
#include "tools/context_keys.h"

namespace tavrune::app {

namespace {

constexpr const char* kEventStream = "text/event-stream";

// A task queue that starts a thread per waiting connection up to a limit and keeps the
// threads for later connections. Each /run holds its thread for the whole agent loop, so a
// fixed small pool would leave /ping waiting behind running streams.
class ElasticPool final : public httplib::TaskQueue {
 public:
  explicit ElasticPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs the jobs already queued, then ends every thread.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// --- Connections ---------------------------------------------------------------------

constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kKeepAliveTimeoutMs = 2000;
constexpr int kKeepAliveMaxRequests = 5;

// What the server knows of the connection whose request this thread is handling.
struct ConnState {
  platform::PeerOwner owner = platform::PeerOwner::kUnknown;
  std::chrono::steady_clock::time_point header_deadline{};
  bool headers_done = false;
  bool header_timed_out = false;
  bool close_after = false;  // answered without reading the body: the connection ends
};

thread_local ConnState* t_conn = nullptr;

// A connection's stream for the library: buffered reads that give up when a request's line
// and headers have not all arrived by the header deadline, and writes that never raise a
// broken-pipe signal.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(serveos::Socket sock, ConnState& state) : sock_(sock), state_(state) {}

  bool is_readable() const override { return off_ < len_ || serveos::Wait(sock_, false, WaitMs()); }

  bool is_writable() const override {
    if (!serveos::Wait(sock_, true, kWriteTimeoutMs)) return false;
    // Still connected: nothing to read, or something other than the end of the stream.
    if (!serveos::Wait(sock_, false, 0)) return true;
    char c;
    return serveos::Receive(sock_, &c, 1, /*peek=*/true) > 0;
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (off_ < len_) return Take(ptr, size);
    const int wait = WaitMs();
    if (wait <= 0 || !serveos::Wait(sock_, false, wait)) {
      if (!state_.headers_done && std::chrono::steady_clock::now() >= state_.header_deadline) {
        state_.header_timed_out = true;
      }
      return -1;
    }
    if (size >= sizeof buf_) return serveos::Receive(sock_, ptr, size, false);
    long n = serveos::Receive(sock_, buf_, sizeof buf_, false);
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<std::size_t>(n);
    return Take(ptr, size);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    return serveos::Send(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    std::string local_ip;
    int local_port = 0;
    serveos::Endpoints(sock_, &ip, &port, &local_ip, &local_port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    std::string peer_ip;
    int peer_port = 0;
    serveos::Endpoints(sock_, &peer_ip, &peer_port, &ip, &port);
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  int WaitMs() const {
    if (state_.headers_done) return kReadTimeoutMs;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state_.header_deadline -
                                                                      std::chrono::steady_clock::now());
    return static_cast<int>(std::min<long long>(kReadTimeoutMs, std::max<long long>(0, left.count())));
  }
  ssize_t Take(char* ptr, std::size_t size) {
    std::size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  serveos::Socket sock_;
  ConnState& state_;
  char buf_[4096];
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

// The library's server with connections handled here: the owner of the client's socket is
// looked up once per connection, before anything of it is read, and each request's line
// and headers must arrive within the header time-out.
class ServeHttp final : public httplib::Server {
 public:
  explicit ServeHttp(std::chrono::milliseconds header_timeout) : header_timeout_(header_timeout) {}
  void StopKeepAlive() { stopping_ = true; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto s = static_cast<serveos::Socket>(sock);
    ConnState state;
    std::string peer_ip, local_ip;
    int peer_port = 0, local_port = 0;
    if (serveos::Endpoints(s, &peer_ip, &peer_port, &local_ip, &local_port)) {
      state.owner = platform::LoopbackPeerOwner(peer_ip, peer_port, local_ip, local_port);
    }
    t_conn = &state;
    ConnStream strm(s, state);
    bool ret = false;
    for (int left = kKeepAliveMaxRequests; left > 0 && !stopping_; --left) {
      // Wait for the next request of a kept-alive connection, checking for a shutdown.
      bool readable = false;
      for (int waited = 0; waited < kKeepAliveTimeoutMs && !stopping_; waited += 100) {
        if ((readable = serveos::Wait(s, false, 100))) break;
      }
      if (!readable) break;
      state.headers_done = false;
      state.header_deadline = std::chrono::steady_clock::now() + header_timeout_;
      bool connection_closed = false;
      ret = process_request(strm, left == 1, connection_closed,
                            [&state](httplib::Request&) { state.headers_done = true; });
      if (!ret || connection_closed || state.close_after || state.header_timed_out) break;
    }
    t_conn = nullptr;
    if (state.close_after) {
      // The client may still be sending the body nobody reads: end our side first and give
      // it a moment to see the answer before the socket goes (closing with unread data
      // would reset the connection, answer included).
      serveos::ShutdownSend(s);
      char sink[4096];
      std::size_t drained = 0;
      while (drained < (1u << 20) && serveos::Wait(s, false, 500)) {
        long n = serveos::Receive(s, sink, sizeof sink, false);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    }
    serveos::Close(s);
    return ret;
  }

  const std::chrono::milliseconds header_timeout_;
  std::atomic<bool> stopping_{false};
};

namespace {

// The library listens with a backlog of 5. Clients connecting at once (a companion opening
// many streams) overflow that queue: the kernel drops their handshakes, and a request held
// back that way can arrive after the server has given up waiting for it, so the client sees
// the connection closed without an answer. Listening again on the bound socket widens the
// queue on Linux and the BSDs; Windows keeps the first backlog, so the Windows build's copy of
// the library is compiled with the system's maximum (scripts/windows-deps).
void WidenListenBacklog(socket_t sock) {
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void SetText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

std::string ErrorBody(const char* code, const std::string& message = "") {
  core::OrderedJson j;
  j["type"] = "error";
  j["code"] = code;
  if (!message.empty()) j["message"] = message;
  return core::Dump(j) + "\n";
}

// The Content-Length of a request (0 when absent; past the largest number when unreadable,
// so that it is refused rather than read).
std::uint64_t DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  const std::string v = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(core::U8Path(path), ec);
}

// Reads "%XX" escapes and "+" as a query value does; nothing for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string LowerKeyMatch(const core::Json& obj, const char* key, bool* bad) {
  // An exact key wins; otherwise a key that differs only in case, as the clients' JSON
  // libraries commonly accept.
  const core::Json* found = nullptr;
  if (obj.contains(key)) {
    found = &obj.at(key);
  } else {
    for (const auto& [k, v] : obj.items()) {
      if (core::ToLower(k) == key) {
        found = &v;
        break;
      }
    }
  }
  if (!found || found->is_null()) return "";
  if (!found->is_string()) {
    *bad = true;
    return "";
  }
  return found->get<std::string>();
}

}  // namespace

// --- Request and event forms ----------------------------------------------------------

core::Result<runRequest> decodeRunRequest(std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j) return core::Error("run request: body is not JSON", core::ErrorKind::kDecode);
  runRequest req;
  if (j->is_null()) return req;
  if (!j->is_object()) return core::Error("run request: body is not a JSON object", core::ErrorKind::kDecode);
  bool bad = false;
  req.Prompt = LowerKeyMatch(*j, "prompt", &bad);
  req.SessionID = LowerKeyMatch(*j, "session_id", &bad);
  req.WorkDir = LowerKeyMatch(*j, "workdir", &bad);
  req.Connect = LowerKeyMatch(*j, "connect", &bad);
  req.ContextHint = LowerKeyMatch(*j, "context_hint", &bad);
  if (bad) return core::Error("run request: a field is not a string", core::ErrorKind::kDecode);
  return req;
}

core::OrderedJson serveEvent::ToJson() const {
  core::OrderedJson j;
  j["type"] = Type;
  if (!Phase.empty()) j["phase"] = Phase;
  if (!Name.empty()) j["name"] = Name;
  if (!Status.empty()) j["status"] = Status;
  if (Args.is_object() && !Args.empty()) j["args"] = core::OrderedJson::parse(core::Dump(Args));
  if (!Result.empty()) j["result"] = Result;
  if (!Message.empty()) j["message"] = Message;
  if (!Code.empty()) j["code"] = Code;
  if (Retryable) j["retryable"] = true;
  return j;
}

std::string sseFrame(const serveEvent& ev) { return "data: " + core::Dump(ev.ToJson()) + "\n\n"; }

std::vector<serveEvent> EventMapper::Map(const agent::Event& ev) {
  namespace e = agent::events;
  std::vector<serveEvent> out;
  if (ev.Type == e::kThinking) {
    if (!executing_.load()) out.push_back({.Type = "state", .Phase = "planning"});
  } else if (ev.Type == e::kToolStart) {
    if (!executing_.exchange(true)) out.push_back({.Type = "state", .Phase = "executing"});
    serveEvent tool{.Type = "tool", .Name = ev.Message, .Status = "start"};
    if (ev.Data.is_object() && ev.Data.contains("args")) tool.Args = ev.Data["args"];
    out.push_back(std::move(tool));
  } else if (ev.Type == e::kToolEnd) {
    out.push_back({.Type = "tool", .Name = ev.Message, .Status = "end", .Result = core::GetString(ev.Data, "result")});
  } else if (ev.Type == e::kChunk) {
    out.push_back({.Type = "chunk", .Message = ev.Message});
  } else if (ev.Type == e::kError) {
    out.push_back({.Type = "error", .Message = ev.Message, .Code = "AGENT_ERROR"});
  } else if (ev.Type == e::kDone) {
    out.push_back({.Type = "state", .Phase = "done"});
    out.push_back({.Type = "done", .Message = ev.Message});
  }
  return out;
}

std::pair<std::string, std::string> parseServeConnectURI(std::string_view uri) {
  std::string_view s = core::TrimSpace(uri);
  if (s.size() <= 8 || !core::StartsWith(s, "pontiq://")) return {};
  for (char c : s) {
    // Control characters make the URL unparsable.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  std::size_t q = s.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = s.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::string> pipe, token;
  for (const auto& pair : core::Split(query, "&")) {
    if (pair.empty() || core::Contains(pair, ";")) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(std::string_view(pair).substr(0, eq));
    auto value = eq == std::string::npos ? std::optional<std::string>("") : QueryUnescape(std::string_view(pair).substr(eq + 1));
    if (!key || !value) continue;
    if (*key == "pipe" && !pipe) pipe = *value;
    if (*key == "token" && !token) token = *value;
  }
  return {pipe.value_or(""), token.value_or("")};
}

// --- Session store ------------------------------------------------------------------

std::shared_ptr<ServeSession> SessionStore::GetOrCreate(const std::string& id) {
  if (id.empty()) return std::make_shared<ServeSession>();
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = sessions_[id];
  if (!slot) slot = std::make_shared<ServeSession>();
  return slot;
}

void SessionStore::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(id);
}

std::size_t SessionStore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

// --- Cross-site checks ----------------------------------------------------------------

bool HostAllowed(std::string_view host, int port) {
  const std::string lower = core::ToLower(host);
  const std::string suffix = ":" + std::to_string(port);
  return lower == "127.0.0.1" + suffix || lower == "localhost" + suffix;
}

bool OriginAllowed(const std::optional<std::string>& origin, const std::vector<std::string>& allowed) {
  if (!origin) return true;
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

std::vector<std::string> LoadAllowedOrigins() {
  // Read as every settings reader reads the file (comments allowed; a broken file is
  // reported and allows no origin).
  return config::ReadSettingsFile(config::UserSettingsPath()).serve_allowed_origins;
}

// --- Server -------------------------------------------------------------------------

// Counts a /run response as open from the moment it is answered with a stream until the
// HTTP library has let go of it (sent, failed or never started).
class Server::StreamGuard {
 public:
  explicit StreamGuard(Server& s) : s_(s) {
    std::lock_guard<std::mutex> lock(s_.streams_mu_);
    ++s_.open_streams_;
  }
  ~StreamGuard() {
    std::lock_guard<std::mutex> lock(s_.streams_mu_);
    --s_.open_streams_;
    s_.streams_cv_.notify_all();
  }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  Server& s_;
};

// One open /run stream: its sink (written only under the lock), whether it has ended, and
// how to cancel its run.
struct LiveStream {
  std::timed_mutex mu;
  httplib::DataSink* sink = nullptr;
  bool ok = true;
  bool ended = false;
  std::function<void()> cancel;
};

struct StreamBook {
  std::mutex mu;
  std::set<std::shared_ptr<LiveStream>> live;

  void EndAll(const std::string& message) {
    std::vector<std::shared_ptr<LiveStream>> streams;
    {
      std::lock_guard<std::mutex> lock(mu);
      streams.assign(live.begin(), live.end());
    }
    const std::string frames =
        sseFrame({.Type = "error", .Message = message, .Code = "AGENT_ERROR"}) + std::string(kDoneFrame);
    for (const auto& st : streams) {
      std::function<void()> cancel;
      // A stream stuck writing to a client that does not read is only cancelled.
      std::unique_lock<std::timed_mutex> lock(st->mu, std::chrono::milliseconds(300));
      if (lock.owns_lock()) {
        if (!st->ended && st->sink != nullptr) {
          st->ended = true;
          if (st->ok && st->sink->write(frames.data(), frames.size())) st->sink->done();
        }
        cancel = st->cancel;
        lock.unlock();
      }
      if (cancel) cancel();
    }
  }
};

Server::Server(ServeOptions options) : options_(std::move(options)), book_(std::make_shared<StreamBook>()) {}

void Server::EndStreams(const std::string& message) { book_->EndAll(message); }

std::function<void()> Server::StreamEnder() {
  std::weak_ptr<StreamBook> weak = book_;
  return [weak] {
    if (auto book = weak.lock()) book->EndAll(kServerEndingMessage);
  };
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    abandon_ = true;
  }
  streams_cv_.notify_all();
  if (http_ && http_->is_running()) http_->stop();
  if (shutdown_thread_.joinable()) shutdown_thread_.join();
}

std::size_t Server::OpenStreams() const {
  std::lock_guard<std::mutex> lock(streams_mu_);
  return open_streams_;
}

core::Status Server::Bind() {
  http_ = std::make_unique<ServeHttp>(options_.header_timeout);
  // A chunked body is cut off past the limit (a declared length is refused before routing).
  http_->set_payload_max_length(kMaxRequestBody);
  const std::size_t max_threads = options_.max_threads;
  http_->new_task_queue = [max_threads] { return new ElasticPool(max_threads); };
  // The library's default options add SO_REUSEPORT, with which a second server would
  // silently share the port; a taken port must be an error.
  auto listen_sock = std::make_shared<socket_t>(INVALID_SOCKET);
  http_->set_socket_options([listen_sock](socket_t sock) {
    *listen_sock = sock;
#ifndef _WIN32
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#else
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
  });
  // Streamed events go out as soon as they are written: with Nagle's algorithm a small write
  // that follows another waits for the client's delayed acknowledgement (some 40 ms).
  // Accepted connections inherit the option from the listening socket.
  http_->set_tcp_nodelay(true);
  // An idle keep-alive connection holds its task this long; it bounds how long a graceful
  // shutdown waits for clients that keep connections open.
  http_->set_keep_alive_timeout(2);
  Routes();
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return core::Error("listen 127.0.0.1:0: no free port");
  } else {
    if (!http_->bind_to_port("127.0.0.1", options_.port)) {
      return core::Error(core::Sprintf("listen 127.0.0.1:%d: address in use or not available", options_.port));
    }
    port_ = options_.port;
  }
  WidenListenBacklog(*listen_sock);
  return core::Ok();
}

void Server::Routes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Only this user's own programs may drive the agent: another account of the machine
    // could otherwise run tools as this user.
    if (t_conn != nullptr && t_conn->owner != platform::PeerOwner::kSameUser) {
      t_conn->close_after = true;
      res.set_header("Connection", "close");
      SetText(res, 403, ErrorBody("FORBIDDEN", "this server takes requests from its own user only"));
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::uint64_t length = DeclaredLength(req);
    const bool has_body = req.has_header("Transfer-Encoding") || length > 0;
    if (length > kMaxRequestBody) {
      if (t_conn != nullptr) t_conn->close_after = true;
      res.set_header("Connection", "close");
      SetText(res, 413, ErrorBody("PAYLOAD_TOO_LARGE", core::Sprintf("request body over %zu bytes", kMaxRequestBody)));
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body for a route that takes none is never read: the answer does not depend on it.
    const bool takes_body = req.method == "POST" && (req.path == "/run" || req.path == "/shutdown");
    if (has_body && !takes_body) {
      if (t_conn != nullptr) t_conn->close_after = true;
      res.set_header("Connection", "close");
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!HostAllowed(req.get_header_value("Host"), port_)) {
      SetText(res, 403, ErrorBody("FORBIDDEN", "Host not allowed"));
      return httplib::Server::HandlerResponse::Handled;
    }
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (!OriginAllowed(origin, options_.allowed_origins)) {
      SetText(res, 403, ErrorBody("FORBIDDEN", "Origin not allowed"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    const bool authed = !config::GetAPIKey(config::LoadConfig().provider).empty();
    core::OrderedJson j;
    j["authed"] = authed;
    j["ok"] = true;
    j["version"] = kServeProtocolVersion;
    res.set_content(core::Dump(j) + "\n", "application/json");
  });

  // Registered with a content reader: the library answers a POST that has neither a
  // length nor a chunked body with 400, while such a request simply has no body.
  http_->Post("/shutdown",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
                  reader([](const char*, std::size_t) { return true; });  // drained, ignored
                }
                res.status = 200;
                Shutdown();
              });

  http_->Delete(R"(/session/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    store_.Delete(req.matches[1]);
    res.status = 204;
  });

  http_->Post("/run", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string version = req.get_header_value("X-TVR-Version");
    if (!version.empty() && version != kServeProtocolVersion) {
      return SetText(res, 400, R"({"type":"error","code":"VERSION_MISMATCH","message":"X-TVR-Version 불일치"})" "\n");
    }
    auto decoded = decodeRunRequest(req.body);
    if (!decoded.ok() || decoded->Prompt.empty()) {
      return SetText(res, 400, R"({"type":"error","code":"BAD_REQUEST"})" "\n");
    }
    if (!decoded->WorkDir.empty() && !IsFolder(decoded->WorkDir)) {
      return SetText(res, 400, ErrorBody("BAD_REQUEST", "workdir is not an existing folder"));
    }
    if (config::GetAPIKey(config::LoadConfig().provider).empty()) {
      res.set_header("Cache-Control", "no-cache");
      serveEvent ev{.Type = "error",
                    .Message = "Tavrune 로그인이 필요합니다. 터미널에서 'tvr auth'를 실행해주세요.",
                    .Code = "AUTH_REQUIRED"};
      res.set_content(sseFrame(ev) + std::string(kDoneFrame), kEventStream);
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    if (core::ToLower(req.get_header_value("Connection")) != "close") res.set_header("Connection", "keep-alive");
    if (!decoded->SessionID.empty()) res.set_header("X-Session-Id", decoded->SessionID);

    auto stored = store_.GetOrCreate(decoded->SessionID);
    auto guard = std::make_shared<StreamGuard>(*this);
    res.set_chunked_content_provider(
        kEventStream, [this, stored, request = *decoded, guard](std::size_t, httplib::DataSink& sink) {
          // One frame at a time: the loop's events, the disconnect check and a shutdown that
          // ends the stream never overlap.
          auto live = std::make_shared<LiveStream>();
          live->sink = &sink;
          {
            std::lock_guard<std::mutex> lock(book_->mu);
            book_->live.insert(live);
          }
          auto write = [&live](std::string_view data) {
            std::lock_guard<std::timed_mutex> lock(live->mu);
            if (live->ended || !live->ok) return false;
            live->ok = live->sink->write(data.data(), data.size());
            return live->ok;
          };
          auto alive = [&live] {
            std::lock_guard<std::timed_mutex> lock(live->mu);
            if (live->ended || !live->ok) return false;
            live->ok = live->sink->is_writable();
            return live->ok;
          };
          auto set_cancel = [&live](std::function<void()> cancel) {
            std::lock_guard<std::timed_mutex> lock(live->mu);
            live->cancel = std::move(cancel);
          };
          StreamRun(stored, request, write, alive, set_cancel);
          {
            std::lock_guard<std::timed_mutex> lock(live->mu);
            if (!live->ended) {
              live->ended = true;
              sink.done();
            }
            live->sink = nullptr;
            live->cancel = nullptr;
          }
          {
            std::lock_guard<std::mutex> lock(book_->mu);
            book_->live.erase(live);
          }
          return true;
        });
  });
}

void Server::StreamRun(const std::shared_ptr<ServeSession>& stored, const runRequest& req,
                       const std::function<bool(std::string_view)>& write, const std::function<bool()>& alive,
                       const std::function<void(std::function<void()>)>& set_cancel) {
  std::lock_guard<std::mutex> run_lock(stored->run_mu);
  auto run = core::WithCancel(AgentContextFrom(core::Background()));
  set_cancel(run.cancel);
  core::Ctx ctx = run.ctx;
  if (!req.WorkDir.empty()) ctx = core::WithValue(ctx, tools::workdirKey, req.WorkDir);

  // A client that goes away cancels the run: its tool processes are ended with it.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool finished = false;
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(watch_mu);
    while (!finished) {
      if (watch_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished; })) break;
      lock.unlock();
      const bool up = alive();
      lock.lock();
      if (!up) {
        run.cancel();
        break;
      }
    }
  });
  auto end_watch = [&] {
    {
      std::lock_guard<std::mutex> lock(watch_mu);
      finished = true;
    }
    watch_cv.notify_all();
    watcher.join();
  };

  core::CancelCtx connect_ctx{ctx, [] {}};
  if (!req.Connect.empty()) {
    agent::Session& session = stored->session;
    if (!session.MCPManager) session.MCPManager = std::make_shared<mcp::Manager>();
    if (session.MCPManager->ServerCount() == 0) {
      auto [pipe, token] = parseServeConnectURI(req.Connect);
      if (!token.empty()) {
        config::MCPServer server;
        server.pipe_name = pipe;
        server.token = token;
        connect_ctx = core::WithTimeout(ctx, std::chrono::seconds(10));
        auto st = session.MCPManager->ConnectOne(connect_ctx.ctx, "pontiq", server);
        if (!st.ok()) {
          serveEvent ev{.Type = "error", .Message = "Pontiq MCP 연결 실패: " + st.error().message(), .Code = "MCP_CONNECT_FAIL"};
          write(sseFrame(ev));
          write(kDoneFrame);
          connect_ctx.cancel();
          end_watch();
          return;
        }
        session.LastHwpConnection = core::ParseJson(core::Dump(config::MCPServerToJson(server)));
      }
    }
  }

  stored->session.ExtraSystem = kChatModeText;
  if (!req.ContextHint.empty()) stored->session.ExtraSystem += "\n\n" + req.ContextHint;

  EventMapper mapper;
  agent::RunGraph(ctx, req.Prompt, stored->session, [&](const agent::Event& ev) {
    for (const auto& out : mapper.Map(ev)) {
      if (!write(sseFrame(out))) run.cancel();
    }
  });
  write(kDoneFrame);
  connect_ctx.cancel();
  end_watch();
}

core::Status Server::Serve() {
  if (!http_) return core::Error("serve: not bound");
#ifndef _WIN32
  // The HTTP library writes without MSG_NOSIGNAL: a client that went away must make the
  // write fail, not end the process. The server's threads inherit this mask.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
#endif
  const bool listened = http_->listen_after_bind();
  {
    std::unique_lock<std::mutex> lock(streams_mu_);
    streams_cv_.wait(lock, [this] { return open_streams_ == 0; });
  }
  if (shutdown_thread_.joinable()) shutdown_thread_.join();
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
#endif
  if (!listened) return core::Error(core::Sprintf("serve 127.0.0.1:%d: accepting connections failed", port_));
  return core::Ok();
}

void Server::Shutdown() {
  if (!http_) return;
  std::call_once(shutdown_once_, [this] {
    // Closing the listening socket stops new connections; Serve then waits for the open
    // streams before it returns.
    shutdown_thread_ = std::thread([this] {
      // The library can only stop a server that runs: wait for Serve to have started.
      while (!http_->is_running() && !abandon_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      http_->StopKeepAlive();
      http_->stop();
      // Open streams get the grace period to finish; then their runs are cancelled (a run
      // reading a gateway that never ends would keep the process for good).
      std::unique_lock<std::mutex> lock(streams_mu_);
      if (!streams_cv_.wait_for(lock, options_.shutdown_grace, [this] { return open_streams_ == 0 || abandon_; })) {
        lock.unlock();
        EndStreams(kServerEndingMessage);
      }
    });
  });
}

core::Status runServe(int port) {
  ServeOptions options;
  options.port = port;
  options.allowed_origins = LoadAllowedOrigins();
  Server server(options);
  if (auto st = server.Bind(); !st.ok()) return st;
  // A termination signal or Ctrl+C ends the open streams properly (an error event and the
  // end frame each) before the process goes.
  RegisterCleanup(server.StreamEnder());
  serveos::OnInterrupt([] { GracefulShutdown(130); });
  std::string line = core::Sprintf("tvr serve  http://127.0.0.1:%d  (version %s)\n", server.port(), kServeProtocolVersion);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return server.Serve();
}

}  // namespace tavrune::app

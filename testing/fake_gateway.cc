/*
 * Serves a scripted chat-completions endpoint, plus login, token, model and pool-status routes, on
 * one loopback httplib server. Tests queue Reply values, either directly or parsed by ParseScript
 * or LoadScriptFile. Each chat request consumes one reply, chosen against the last user message,
 * and sends it as a JSON answer, an error status or an event stream that can be delayed or cut
 * off. Every request is recorded before its handler runs. Impl's mutex guards the script,
 * recordings, login and pool settings and the stopping flag. Stop raises that flag and wakes
 * waiting handlers before stopping the server and joining its thread.
 */
#include "testing/fake_gateway.h"

#include <httplib.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/strings.h"
#include "core/u8path.h"

namespace tavrune::testing {
namespace {

using core::Error;
using core::ErrorKind;
using core::Json;
using core::OrderedJson;

// Used both to register the chat route and to pick chat requests out of the recordings.
constexpr char kChatPath[] = "/v1/chat/completions";
constexpr char kDefaultModel[] = "fake-model";

// index is the zero-based position of the entry in the script array.
Error ScriptError(std::size_t index, const std::string& what) {
  return Error(core::Sprintf("script entry %zu: %s", index, what.c_str()), ErrorKind::kInvalidArgument);
}

// Reads an integer field into out; false when the value is not an integer that fits an int.
bool ReadInt(const Json& v, int* out) {
  // A JSON 5.0 is a float and is refused here, even though its value is whole.
  if (!v.is_number_integer()) return false;
  // Unsigned values are checked on their own because one above the int64 range only fits uint64.
  // For example, 3000000000 is refused as exceeding the int maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    *out = static_cast<int>(u);
    return true;
  }
  auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(i);
  return true;
}

// Every key is checked as it is read, and an unknown key fails the whole entry. drop_after accepts
// any int; WriteStream treats only values of 0 or more as a cut-off.
core::Result<Reply> ParseReply(const Json& entry, std::size_t index) {
  if (!entry.is_object()) return ScriptError(index, "must be a JSON object");
  Reply reply;
  for (const auto& [key, value] : entry.items()) {
    if (key == "match") {
      if (!value.is_string()) return ScriptError(index, "\"match\" must be a string");
      reply.match = value.get<std::string>();
    } else if (key == "chunks") {
      if (!value.is_array()) return ScriptError(index, "\"chunks\" must be an array of strings");
      for (const auto& piece : value) {
        if (!piece.is_string()) return ScriptError(index, "\"chunks\" must be an array of strings");
        reply.chunks.push_back(piece.get<std::string>());
      }
    } else if (key == "delay_ms") {
      if (!ReadInt(value, &reply.delay_ms) || reply.delay_ms < 0) {
        return ScriptError(index, "\"delay_ms\" must be a non-negative integer");
      }
    } else if (key == "usage") {
      if (!value.is_object()) return ScriptError(index, "\"usage\" must be an object");
      reply.usage = value;
    } else if (key == "events") {
      if (!value.is_array()) return ScriptError(index, "\"events\" must be an array of objects");
      for (const auto& ev : value) {
        if (!ev.is_object() || !ev.contains("event") || !ev["event"].is_string()) {
          return ScriptError(index, "each of \"events\" must be an object with a string \"event\"");
        }
        ScriptEvent se;
        se.event = ev["event"].get<std::string>();
        // Without "data", the event carries an empty object, which is sent as "{}".
        se.data = ev.contains("data") ? ev["data"] : Json::object();
        reply.events.push_back(std::move(se));
      }
    } else if (key == "status") {
      // Replies of 400 or more are sent as a plain error body; lower statuses carry the scripted
      // content.
      if (!ReadInt(value, &reply.status) || reply.status < 200 || reply.status > 599) {
        return ScriptError(index, "\"status\" must be an integer from 200 to 599");
      }
    } else if (key == "body") {
      // Text as it is; an object or array is sent as compact JSON.
      if (value.is_string()) {
        reply.body = value.get<std::string>();
      } else if (value.is_object() || value.is_array()) {
        reply.body = core::Dump(value);
      } else {
        return ScriptError(index, "\"body\" must be a string or a JSON object");
      }
    } else if (key == "retry_after") {
      if (value.is_string()) {
        reply.retry_after = value.get<std::string>();
      } else if (value.is_number()) {
        // A number is kept as its JSON text: 30 gives "30" and 1.5 gives "1.5".
        reply.retry_after = core::Dump(value);
      } else {
        return ScriptError(index, "\"retry_after\" must be a string or a number");
      }
    } else if (key == "drop_after") {
      if (!ReadInt(value, &reply.drop_after)) return ScriptError(index, "\"drop_after\" must be an integer");
    } else if (key == "model") {
      if (!value.is_string()) return ScriptError(index, "\"model\" must be a string");
      reply.model = value.get<std::string>();
    } else {
      return ScriptError(index, "unknown key " + core::Quote(key));
    }
  }
  return reply;
}

// The text of the last message with role "user"; content given as a list of parts
// contributes the text of its parts.
std::string LastUserContent(const Json& body) {
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return "";
  // Walks from the end, and the first user message found decides. If that message has no content,
  // the result is empty even when earlier user messages had text. For example, parts
  // [{"text":"a"},{"text":"b"}] give "ab".
  for (auto m = it->rbegin(); m != it->rend(); ++m) {
    if (!m->is_object() || core::GetString(*m, "role") != "user") continue;
    auto content = m->find("content");
    if (content == m->end()) return "";
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (content->is_array()) {
      for (const auto& part : *content) text += core::GetString(part, "text");
    }
    return text;
  }
  return "";
}

// Letters, digits and "-._~" pass unchanged; every other byte becomes %XY, so "a b" gives "a%20b".
std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A port number in decimal, 1 to 65535, nothing else.
std::optional<int> ParsePort(const std::string& s) {
  // Capping the length at five digits keeps the running value within int before the range check:
  // "99999" parses, then fails the range.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// OrderedJson keeps keys in the order the handler wrote them.
void SetJson(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(core::Dump(body), "application/json");
}

// Ends the connection a request came in on without an answer. The handler runs on the
// thread that owns the socket, so shutting it down here is safe; the server's own write
// of the response then fails and it closes the socket.
bool ShutdownConnection(const httplib::Request& req) {
#ifndef _WIN32
  // Scans descriptors up to the open-file soft limit, capped at 65536, or up to 1024 when the
  // limit is unlimited or cannot be read. It looks for an IPv4 socket whose local and peer ports
  // equal the request's.
  rlimit lim{};
  int max_fd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
  }
  for (int fd = 0; fd < max_fd; ++fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != req.local_port) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != req.remote_port) continue;
    // The first matching socket is shut down in both directions; the result tells whether that
    // succeeded.
    return shutdown(fd, SHUT_RDWR) == 0;
  }
#else
  (void)req;
#endif
  // Also reached on Windows and when no socket matched; callers then take their fallback.
  return false;
}

}  // namespace

// Stops at the first bad entry and returns its error, which names the entry's index.
core::Result<std::vector<Reply>> ParseScript(const Json& script) {
  if (!script.is_array()) return Error("script must be a JSON array of replies", ErrorKind::kInvalidArgument);
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < script.size(); ++i) {
    auto reply = ParseReply(script[i], i);
    if (!reply.ok()) return reply.error();
    replies.push_back(std::move(reply).value());
  }
  return replies;
}

core::Result<std::vector<Reply>> LoadScriptFile(const std::string& path) {
  // U8Path lets a UTF-8 path open on every platform.
  std::ifstream in(core::U8Path(path), std::ios::binary);
  // Failure kinds differ by stage: open failure is kNotFound, unparsable text is kDecode, and
  // entry errors are wrapped with the quoted path.
  if (!in) return Error("read script " + core::Quote(path) + ": cannot open file", ErrorKind::kNotFound);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("read script " + core::Quote(path) + ": read failed");
  auto json = core::ParseJson(ss.str());
  if (!json) return Error("script " + core::Quote(path) + ": not valid JSON", ErrorKind::kDecode);
  auto replies = ParseScript(*json);
  if (!replies.ok()) return core::Wrap("script " + core::Quote(path), replies.error());
  return replies;
}

struct FakeGateway::Impl {
  std::string key;

  mutable std::mutex mu;
  std::condition_variable wake;  // cuts delays short when stopping
  bool stopping = false;
  std::vector<Reply> replies;
  std::vector<RecordedRequest> requests;
  // Status and body answered by /api/v1/llm/status; tests change them through SetPoolStatus.
  int pool_status = 200;
  Json pool_body = Json{{"instances", Json::array()}};
  std::string login_code = "fake-code";
  // The api_key the token exchange hands out; the constructor sets it from key.
  std::string login_key;
  std::string login_email = "tester@example.com";
  // Called outside the lock on each token exchange, so a test can block inside it to hold
  // exchanges open.
  std::function<void()> exchange_gate;
  // Counts every request to the token route, including ones refused for a bad code.
  std::atomic<std::size_t> exchanges{0};

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  // Counts streams ended because a write to the client failed, not those cut by Stop or
  // drop_after.
  std::atomic<std::size_t> closed_by_client{0};
  // Counts content pieces written, over all streams.
  std::atomic<std::size_t> pieces_sent{0};
  int port = 0;

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  // Waits ms milliseconds; false when the gateway is stopping (at once or during the wait).
  bool Pause(int ms) {
    // The predicate wait returns true when stopping was raised, so its inverse means the full wait
    // passed.
    std::unique_lock<std::mutex> lock(mu);
    // Without a wait, the result still reports whether stopping is already raised.
    if (ms <= 0) return !stopping;
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  void Record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    // The target keeps the query string, so recorded paths include it when sent.
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [name, value] : req.headers) {
      // The server adds the connection's addresses as pseudo-headers; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      auto [it, inserted] = r.headers.emplace(name, value);
      // Repeated header names are joined: two Accept headers "a" and "b" are recorded as "a, b".
      if (!inserted) it->second += ", " + value;
    }
    r.body = req.body;
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
  }

  bool Authorized(const httplib::Request& req) const {
    // An empty key turns off the credential check on every route that calls this.
    if (key.empty()) return true;
    return req.get_header_value("Authorization") == "Bearer " + key;
  }

  // The first reply whose match occurs in the user's text, else the first without a match.
  std::optional<Reply> TakeReply(const std::string& user_text) {
    std::lock_guard<std::mutex> lock(mu);
    auto pick = replies.end();
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      // match is a case-sensitive substring test. With replies [A match "x", B no match], "hi"
      // takes B and "xy" takes A.
      if (!it->match.empty() && user_text.find(it->match) != std::string::npos) {
        pick = it;
        break;
      }
    }
    if (pick == replies.end()) {
      for (auto it = replies.begin(); it != replies.end(); ++it) {
        if (it->match.empty()) {
          pick = it;
          break;
        }
      }
    }
    // With no reply left to take, HandleChat falls back to a one-piece answer.
    if (pick == replies.end()) return std::nullopt;
    Reply r = std::move(*pick);
    // The taken reply is removed so that each is used once; the rest keep their order.
    replies.erase(pick);
    return r;
  }

  // Writes one scripted stream; false ends the connection without the closing chunk.
  bool WriteStream(const Reply& reply, httplib::DataSink& sink) {
    auto send = [&](const std::string& text) {
      // Checking stopping before every write makes Stop end a stream at its next piece.
      if (Stopping()) return false;
      if (sink.write(text.data(), text.size())) return true;
      ++closed_by_client;
      return false;
    };
    const std::string model = reply.model.empty() ? kDefaultModel : reply.model;
    // Events go out before any content piece. String data is sent as-is; any other data is sent as
    // compact JSON.
    for (const auto& ev : reply.events) {
      std::string data = ev.data.is_string() ? ev.data.get<std::string>() : core::Dump(ev.data);
      if (!send("event: " + ev.event + "\ndata: " + data + "\n\n")) return false;
    }
    int sent = 0;
    for (const auto& piece : reply.chunks) {
      // With drop_after 2 and five pieces, two pieces are written and the connection ends. With 0,
      // no piece is written.
      if (reply.drop_after >= 0 && sent >= reply.drop_after) return false;
      // The delay comes before each piece, so n pieces take about n times delay_ms.
      if (reply.delay_ms > 0 && !Pause(reply.delay_ms)) return false;
      OrderedJson chunk;
      chunk["model"] = model;
      chunk["choices"] = OrderedJson::array({OrderedJson{{"index", 0}, {"delta", OrderedJson{{"content", piece}}}}});
      if (!send("data: " + core::Dump(chunk) + "\n\n")) return false;
      ++sent;
      ++pieces_sent;
    }
    // A dropping reply with fewer pieces than drop_after still ends without [DONE].
    if (reply.drop_after >= 0) return false;
    if (reply.usage) {
      OrderedJson tail;
      tail["model"] = model;
      tail["choices"] = OrderedJson::array();
      // Dump and parse convert the stored Json into OrderedJson for the usage chunk.
      tail["usage"] = OrderedJson::parse(core::Dump(*reply.usage));
      if (!send("data: " + core::Dump(tail) + "\n\n")) return false;
    }
    if (!send("data: [DONE]\n\n")) return false;
    // done() ends the chunked body; the false returns above skip it, so the client sees a
    // truncated stream.
    sink.done();
    return true;
  }

  void HandleChat(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) return SetJson(res, 401, {{"error", "unauthorized"}});
    auto body = core::ParseJson(req.body);
    if (!body || !body->is_object()) return SetJson(res, 400, {{"error", "request body is not a JSON object"}});
    const bool stream = core::GetBool(*body, "stream");
    // A reply is taken for every authorized, well-formed chat request, streamed or not.
    auto taken = TakeReply(LastUserContent(*body));
    Reply reply;
    if (taken) {
      reply = std::move(*taken);
    } else {
      // This fallback keeps the reply's other fields at their defaults.
      reply.chunks = {kNoScriptedReplyText};
    }

    // Error replies ignore chunks, delays and drop_after. The content type is JSON only when the
    // body parses as JSON.
    if (reply.status >= 400) {
      res.status = reply.status;
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      const bool json = core::ParseJson(reply.body).has_value();
      res.set_content(reply.body, json ? "application/json" : "text/plain; charset=utf-8");
      return;
    }

    res.status = reply.status;
    if (stream) {
      res.set_header("Cache-Control", "no-cache");
      // The provider runs after this handler returns, so the reply is moved into a shared_ptr that
      // the copyable callback keeps alive.
      auto shared = std::make_shared<Reply>(std::move(reply));
      res.set_chunked_content_provider("text/event-stream", [this, shared](std::size_t, httplib::DataSink& sink) {
        return WriteStream(*shared, sink);
      });
      return;
    }

    // Unlike a stream, a plain answer waits once for the whole delay. If Stop arrives during it,
    // the connection is cut without an answer.
    if (reply.delay_ms > 0 && !Pause(reply.delay_ms)) {
      ShutdownConnection(req);
      return;
    }
    // Any drop_after of 0 or more means a plain answer sends no body at all, whatever its count.
    if (reply.drop_after >= 0) {
      if (!ShutdownConnection(req)) {
        // The socket could not be found: at least end after the headers, with no body.
        res.set_content_provider(1, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) {
          return false;
        });
      }
      return;
    }
    std::string text;
    for (const auto& piece : reply.chunks) text += piece;
    OrderedJson out;
    out["model"] = reply.model.empty() ? kDefaultModel : reply.model;
    out["choices"] =
        OrderedJson::array({OrderedJson{{"message", OrderedJson{{"role", "assistant"}, {"content", text}}}}});
    if (reply.usage) out["usage"] = OrderedJson::parse(core::Dump(*reply.usage));
    SetJson(res, reply.status, out);
  }

  void HandleLogin(const httplib::Request& req, httplib::Response& res) {
    // The port is checked before the state, so a request with both bad reports only the port.
    auto port_value = ParsePort(req.get_param_value("port"));
    if (!port_value) return SetJson(res, 400, {{"error", "port must be a number from 1 to 65535"}});
    const std::string state = req.get_param_value("state");
    if (state.empty()) return SetJson(res, 400, {{"error", "state missing"}});
    std::string code;
    {
      std::lock_guard<std::mutex> lock(mu);
      code = login_code;
    }
    res.set_redirect(core::Sprintf("http://127.0.0.1:%d/callback?state=%s&code=%s", *port_value,
                                   QueryEscape(state).c_str(), QueryEscape(code).c_str()),
                     302);
  }

  void HandleToken(const httplib::Request& req, httplib::Response& res) {
    // Counted before the gate, so a test blocked in the gate can already see the exchange.
    ++exchanges;
    std::function<void()> gate;
    {
      std::lock_guard<std::mutex> lock(mu);
      gate = exchange_gate;
    }
    // The gate runs without the lock; holding mu here would stall every other handler and test
    // call.
    if (gate) gate();
    auto body = core::ParseJson(req.body);
    const std::string code = body ? core::GetString(*body, "code") : "";
    std::lock_guard<std::mutex> lock(mu);
    // An empty code is refused even when login_code is empty.
    if (code.empty() || code != login_code) return SetJson(res, 400, {{"error", "invalid code"}});
    SetJson(res, 200, {{"api_key", login_key}, {"email", login_email}});
  }

  void HandleRequests(httplib::Response& res) {
    OrderedJson list = OrderedJson::array();
    // This request was recorded before the handler ran, so the list ends with it.
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& r : requests) {
      OrderedJson headers = OrderedJson::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back(OrderedJson{{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
    }
    SetJson(res, 200, list);
  }

  void Routes(httplib::Server& srv) {
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Wraps a handler so the request is recorded before it runs, even when the handler answers 401
    // or 404.
    auto recorded = [this](Handler h) {
      return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        h(req, res);
      };
    };
    srv.Post(kChatPath, recorded([this](const auto& req, auto& res) { HandleChat(req, res); }));
    srv.Get("/server/info", recorded([](const auto&, auto& res) {
      SetJson(res, 200, {{"name", "fake-gateway"}, {"version", "1"}});
    }));
    srv.Get("/v1/models", recorded([this](const auto& req, auto& res) {
      if (!Authorized(req)) return SetJson(res, 401, {{"error", "unauthorized"}});
      SetJson(res, 200,
              {{"object", "list"},
               {"data", OrderedJson::array({{{"id", "auto"}}, {{"id", "general"}}, {{"id", "code"}}})}});
    }));
    srv.Get("/api/v1/llm/status", recorded([this](const auto& req, auto& res) {
      if (!Authorized(req)) return SetJson(res, 401, {{"error", "unauthorized"}});
      std::lock_guard<std::mutex> lock(mu);
      res.status = pool_status;
      res.set_content(core::Dump(pool_body), "application/json");
    }));
    srv.Get("/cli/login", recorded([this](const auto& req, auto& res) { HandleLogin(req, res); }));
    srv.Post("/api/v1/auth/cli-token", recorded([this](const auto& req, auto& res) { HandleToken(req, res); }));
    srv.Get("/_requests", recorded([this](const auto&, auto& res) { HandleRequests(res); }));
    // Everything else is recorded too, and answered 404.
    auto not_found = recorded([](const auto&, auto& res) { SetJson(res, 404, {{"error", "not found"}}); });
    srv.Get(".*", not_found);
    srv.Post(".*", not_found);
    srv.Put(".*", not_found);
    srv.Patch(".*", not_found);
    srv.Delete(".*", not_found);
    srv.Options(".*", not_found);
  }
};

FakeGateway::FakeGateway(std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->key = std::move(key);
  // With no key, the token exchange hands out "fake-api-key".
  impl_->login_key = impl_->key.empty() ? "fake-api-key" : impl_->key;
}

FakeGateway::~FakeGateway() { Stop(); }

core::Status FakeGateway::Start(int port) {
  // A second Start without Stop is refused, because server is non-null until Stop resets it.
  if (impl_->server) return Error("fake gateway already started", ErrorKind::kInvalidArgument);
  if (port < 0 || port > 65535) return Error(core::Sprintf("invalid port %d", port), ErrorKind::kInvalidArgument);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Clearing the flag lets a gateway be started again after Stop.
    impl_->stopping = false;
  }
  auto srv = std::make_unique<httplib::Server>();
  // Sixteen workers bound how many requests, including open streams, are served at once.
  srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Short keep-alive so that Stop is not held up by an idle client connection.
  srv->set_keep_alive_timeout(1);
  // A gateway keeps a connection for many requests; the library's default closes it after 5.
  srv->set_keep_alive_max_count(1000);
  // Each piece of a stream is sent at once, as a real gateway does: with Nagle's algorithm a
  // small write after another waits some 40 ms for the client's delayed acknowledgement.
  srv->set_tcp_nodelay(true);
  srv->set_read_timeout(5, 0);
  srv->set_write_timeout(5, 0);
  // The server's default socket options include SO_REUSEPORT, which lets a second
  // listener share a taken port silently; a busy port must be an error instead.
  auto listen_sock = std::make_shared<socket_t>(INVALID_SOCKET);
  srv->set_socket_options([listen_sock](socket_t sock) {
    *listen_sock = sock;
#ifndef _WIN32
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#else
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
  });
  impl_->Routes(*srv);

  int bound = port;
  if (port == 0) {
    bound = srv->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return Error("fake gateway: cannot listen on 127.0.0.1");
  } else if (!srv->bind_to_port("127.0.0.1", port)) {
    return Error(core::Sprintf("fake gateway: cannot listen on 127.0.0.1:%d", port));
  }
  // The library's backlog of 5 overflows when many clients connect at once (the kernel then
  // drops handshakes and requests arrive late); listening again widens it (Windows keeps the
  // first backlog: the Windows build's library is compiled with a wide one).
  if (*listen_sock != INVALID_SOCKET) ::listen(*listen_sock, SOMAXCONN);
  // The port is stored before the thread starts, so url() is valid as soon as Start returns.
  impl_->port = bound;
  impl_->listen_ended = false;
  impl_->server = std::move(srv);
  httplib::Server* raw = impl_->server.get();
  // The thread captures this, so the gateway must outlive it; Stop, which the destructor calls,
  // joins it.
  impl_->thread = std::thread([this, raw] {
#ifndef _WIN32
    // Writes to a connection the client already closed must fail, not kill the process;
    // the server's worker threads inherit this mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    raw->listen_after_bind();
    impl_->listen_ended = true;
  });
  // Stop only works on a running server, so wait until it runs.
  while (!raw->is_running() && !impl_->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A server that is not running here has already returned from listen_after_bind, so the join
  // does not block.
  if (!raw->is_running()) {
    impl_->thread.join();
    impl_->server.reset();
    return Error(core::Sprintf("fake gateway: serving on 127.0.0.1:%d failed", bound));
  }
  return core::Ok();
}

void FakeGateway::Stop() {
  // Does nothing before Start or after an earlier Stop, which makes the destructor's call
  // harmless.
  if (!impl_->server) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  // Waking waiters first lets handlers paused in delays return before server->stop waits on its
  // workers.
  impl_->wake.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

int FakeGateway::port() const { return impl_->port; }

std::size_t FakeGateway::StreamsClosedByClient() const { return impl_->closed_by_client.load(); }

std::size_t FakeGateway::PiecesSent() const { return impl_->pieces_sent.load(); }

std::string FakeGateway::url() const { return core::Sprintf("http://127.0.0.1:%d", impl_->port); }

void FakeGateway::SetScript(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies = std::move(replies);
}

void FakeGateway::AddReply(Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

std::size_t FakeGateway::RemainingReplies() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->replies.size();
}

std::vector<RecordedRequest> FakeGateway::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeGateway::ChatRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // Recorded paths include any query, so both the bare path and the path followed by "?" count
    // as chat.
    if (r.path == kChatPath || core::StartsWith(r.path, std::string(kChatPath) + "?")) out.push_back(r);
  }
  return out;
}

void FakeGateway::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

// Takes effect on the next status request; requests already answered keep what they got.
void FakeGateway::SetPoolStatus(int status, Json body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pool_status = status;
  impl_->pool_body = std::move(body);
}

void FakeGateway::SetExchangeGate(std::function<void()> gate) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->exchange_gate = std::move(gate);
}

std::size_t FakeGateway::CodeExchanges() const { return impl_->exchanges.load(); }

// The new code applies to both later login redirects and later token exchanges.
void FakeGateway::SetLogin(std::string code, std::string api_key, std::string email) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->login_code = std::move(code);
  impl_->login_key = std::move(api_key);
  impl_->login_email = std::move(email);
}

}  // namespace tavrune::testing

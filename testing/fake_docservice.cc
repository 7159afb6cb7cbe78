/*
 * Fake HTTP document service exposing one box as an MCP endpoint on 127.0.0.1. The constructor
 * stores the box id, title and token and registers tools on a single FakeMCPServer shared by every
 * request. Start binds the httplib server and runs it on a background thread. A POST passes a
 * bearer-token check, a session check, and a block on whole-account tools before reaching the MCP
 * server; DELETE ends a session; GET returns capability envelope text. Each routed request is
 * recorded with its final status, and the accessors return copies of the counters and logs under
 * mu.
 */
#include "testing/fake_docservice.h"

#include <httplib.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "platform/crypto.h"
#include "testing/fake_mcp_server.h"

namespace tavrune::testing {

namespace {

using core::Json;

// Calling these tools is refused with 403 before the MCP server sees the request.
const std::set<std::string> kWholeAccountTools = {"list_documents", "search_documents"};

// Hex-encodes the random bytes, two digits per byte, so 8 bytes give 16 digits; if random bytes
// cannot be had, a fixed string is returned.
std::string RandomHex(std::size_t bytes) {
  auto raw = platform::RandomBytes(bytes);
  if (!raw) return "fallback-token";
  return platform::Hex(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
}

}  // namespace

struct FakeDocService::Impl {
  std::string box_id;
  std::string title;
  std::string token;
  FakeMCPServer mcp;

  // mu guards requests, sessions, unauthorized and calls; it is mutable so the const accessors can
  // lock it.
  mutable std::mutex mu;
  std::vector<DocServiceRequest> requests;
  std::set<std::string> sessions;
  std::size_t unauthorized = 0;
  std::vector<std::string> calls;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set by the server thread once listen_after_bind returns, so that Start stops waiting on a
  // server that never ran.
  std::atomic<bool> listen_ended{false};
  int port = 0;

  // The single route for POST and DELETE; a box id "b1" gives "/mcp/boxes/b1".
  std::string Path() const { return "/mcp/boxes/" + box_id; }

  // The target is preferred to path so that a query string is kept. The address and port entries
  // are skipped because they change with every connection.
  void Record(const httplib::Request& req, int status) {
    DocServiceRequest r;
    r.method = req.method;
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      r.headers.emplace(name, value);
    }
    r.body = req.body;
    r.status = status;
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
  }

  // The body is always a JSON object with a single "error" key.
  static void Fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(core::Dump(Json{{"error", message}}), "application/json");
  }

  // Only an exact "Bearer <token>" header passes, and each failure is counted.
  bool Authorized(const httplib::Request& req) {
    if (req.get_header_value("Authorization") == "Bearer " + token) return true;
    std::lock_guard<std::mutex> lock(mu);
    ++unauthorized;
    return false;
  }

  // Checks run in order: token (401), JSON body (400), a known session for anything but initialize
  // (404), whole-account tool (403), and only then the MCP server.
  void Post(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) {
      Fail(res, 401, "unauthorized: invalid or expired box token");
      return;
    }
    auto msg = core::ParseJson(req.body);
    if (!msg || !msg->is_object()) {
      Fail(res, 400, "bad request: not a JSON-RPC message");
      return;
    }
    const std::string method = core::GetString(*msg, "method");
    const std::string sid = req.get_header_value("Mcp-Session-Id");
    std::string new_session;
    // initialize gets a fresh id, but it is registered only after a reply without "error", so a
    // failed handshake leaves no session.
    if (method == "initialize") {
      new_session = "sess-" + RandomHex(8);
    } else {
      std::lock_guard<std::mutex> lock(mu);
      if (sessions.count(sid) == 0) {
        Fail(res, 404, "session not found");
        return;
      }
    }
    if (method == "tools/call") {
      const std::string tool = core::GetString(msg->value("params", Json::object()), "name");
      if (kWholeAccountTools.count(tool) != 0) {
        Fail(res, 403, "forbidden: box-scoped token cannot call " + tool + " (whole-account operation)");
        return;
      }
    }
    auto reply = mcp.Handle(req.body);
    // A reply whose text contains "error" in quotes counts as failed here and in the call log
    // below.
    if (!new_session.empty() && reply && reply->find("\"error\"") == std::string::npos) {
      std::lock_guard<std::mutex> lock(mu);
      sessions.insert(new_session);
      res.set_header("Mcp-Session-Id", new_session);
    }
    // Only successful tool calls are logged; the calls refused above never reach this point.
    if (method == "tools/call" && reply && reply->find("\"error\"") == std::string::npos) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(core::GetString(msg->value("params", Json::object()), "name"));
    }
    // No reply means a notification, which is answered with 202 and no body.
    if (!reply) {
      res.status = 202;
      return;
    }
    res.set_content(*reply, "application/json");
  }

  void Delete(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) {
      Fail(res, 401, "unauthorized: invalid or expired box token");
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    // An unknown or already deleted session id gives 404.
    if (sessions.erase(req.get_header_value("Mcp-Session-Id")) == 0) {
      Fail(res, 404, "session not found");
      return;
    }
    res.status = 200;
  }

  void Tools() {
    const Json no_args = {{"type", "object"}, {"properties", Json::object()}};
    // Fixed answers: describe_document always reports 3 blocks, and read_context_window echoes
    // block_id, defaulting to "b1", before a fixed sentence.
    mcp.AddTool({"describe_document", "이 박스 문서의 제목, 블록 수와 구조 요약", no_args, nullptr, [this](const Json&) {
                   return FakeToolAnswer::Text(core::Dump(Json{{"box_id", box_id}, {"title", title}, {"blocks", 3}}));
                 }});
    mcp.AddTool({"read_context_window", "블록 주변의 본문을 읽는다",
                 {{"type", "object"},
                  {"properties", {{"block_id", {{"type", "string"}, {"description", "기준 블록"}}}}},
                  {"required", {"block_id"}}},
                 nullptr, [](const Json& args) {
                   return FakeToolAnswer::Text("[" + core::GetString(args, "block_id", "b1") + "] 1분기 매출은 전년 대비 12% 늘었다.");
                 }});
    mcp.AddTool({"read_document_outline", "문서의 개요", no_args, nullptr, [this](const Json&) {
                   return FakeToolAnswer::Text("# " + title + "\n## 1. 요약\n## 2. 매출");
                 }});
    // Registered with null handlers so that they appear in the tool list, while Post stops every
    // call to them with 403.
    mcp.AddTool({"list_documents", "계정의 모든 문서 목록", no_args, nullptr, nullptr});
    mcp.AddTool({"search_documents", "계정 전체 문서 검색", no_args, nullptr, nullptr});
  }

  void Routes(httplib::Server& srv) {
    // The handler runs first so that Record sees the final status.
    srv.Post(Path(), [this](const httplib::Request& req, httplib::Response& res) {
      Post(req, res);
      Record(req, res.status);
    });
    srv.Delete(Path(), [this](const httplib::Request& req, httplib::Response& res) {
      Delete(req, res);
      Record(req, res.status);
    });
    srv.Get(R"(/envelopes/(v1|legacy))", [this](const httplib::Request& req, httplib::Response& res) {
      // ttl is in seconds and defaults to 3600; a value that is not a number parses to 0, giving
      // an envelope that expires now.
      long long ttl = 3600;
      if (req.has_param("ttl")) ttl = std::atoll(req.get_param_value("ttl").c_str());
      auto expires = config::Timestamp::FromTimePoint(std::chrono::system_clock::now() + std::chrono::seconds(ttl));
      // The sub-second part is cleared before the expiry is formatted.
      expires.nanos = 0;
      // v1 is served without a note, and legacy with a bearer_token line rather than a setup
      // command.
      res.set_content(req.matches[1] == "v1" ? V1(expires, "") : Legacy(expires, false), "text/plain; charset=utf-8");
      Record(req, 200);
    });
  }

  // port is 0 until Start binds.
  std::string Url() const { return core::Sprintf("http://127.0.0.1:%d", port); }

  std::string V1(const config::Timestamp& expires, const std::string& note) const {
    // envelope_id joins the box id and the expiry's Unix seconds, and issued_at is taken when the
    // text is built.
    std::string text = "QUILLPAD_AGENT_CAPABILITY\n"
                       "version: 1\n"
                       "type: capability_grant\n"
                       "envelope_id: env-" + box_id + "-" + std::to_string(expires.unix_seconds) + "\n"
                       "issuer: quillpad.io\n"
                       "issued_at: " + config::Timestamp::Now().Format() + "\n"
                       "expires: " + expires.Format() + "\n"
                       "name: quillpad-box-" + box_id + "\n"
                       "display:\n"
                       "  title: " + core::Quote(title) + "\n"
                       "  subject_id: box-" + box_id + "\n";
    // The note line appears only for a non-empty note.
    if (!note.empty()) text += "  note: " + core::Quote(note) + "\n";
    text += "scopes:\n"
            "  - mcp.connect\n"
            "  - document.read\n"
            "  - document.write\n"
            "transport:\n"
            "  kind: mcp_http\n"
            "  url: " + Url() + Path() + "\n"
            "  headers:\n"
            "    Authorization: Bearer " + token + "\n"
            "    X-Quillpad-Box: " + box_id + "\n";
    return text;
  }

  std::string Legacy(const config::Timestamp& expires, bool setup_block) const {
    std::string text = "QUILLPAD_AGENT_CONNECTION\n"
                       "version: 1\n"
                       "mcp_name: quillpad-box-" + box_id + "\n"
                       "mcp_url: " + Url() + Path() + "\n"
                       "expires: " + expires.Format() + "\n"
                       "box_title: " + title + "\n"
                       "box_id: box-" + box_id + "\n";
    // With setup_block the token travels inside a two-line command joined by a backslash
    // continuation; otherwise it is a plain bearer_token line.
    if (setup_block) {
      text += "setup_command: |\n"
              "  tvr mcp add quillpad-box-" + box_id + " " + Url() + Path() + " \\\n"
              "    --header \"Authorization: Bearer " + token + "\"\n";
    } else {
      text += "bearer_token: " + token + "\n";
    }
    return text;
  }
};

FakeDocService::FakeDocService(std::string box_id, std::string title, std::string token) : impl_(new Impl) {
  impl_->box_id = std::move(box_id);
  impl_->title = std::move(title);
  // An empty token is replaced by a fixed prefix plus 32 hex digits taken from 16 random bytes.
  impl_->token = token.empty() ? "qpbox_" + RandomHex(16) : std::move(token);
  impl_->Tools();
}

FakeDocService::~FakeDocService() { Stop(); }

core::Status FakeDocService::Start(int port) {
  // A second Start fails while a server exists; after Stop one can start again.
  if (impl_->server) return core::Error("fake document service already started");
  auto srv = std::make_unique<httplib::Server>();
  // Keep-alive lasts 1 s, and reads and writes time out after 5 s.
  srv->set_keep_alive_timeout(1);
  srv->set_read_timeout(5, 0);
  srv->set_write_timeout(5, 0);
  impl_->Routes(*srv);
  int bound = port;
  // Port 0 asks for any free port, and the one bound is kept for Url.
  if (port == 0) {
    bound = srv->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return core::Error("fake document service: cannot listen on 127.0.0.1");
  } else if (!srv->bind_to_port("127.0.0.1", port)) {
    return core::Error(core::Sprintf("fake document service: cannot listen on 127.0.0.1:%d", port));
  }
  impl_->port = bound;
  impl_->listen_ended = false;
  impl_->server = std::move(srv);
  httplib::Server* raw = impl_->server.get();
  impl_->thread = std::thread([this, raw] {
#ifndef _WIN32
    // SIGPIPE is blocked on this thread, so a write to a client that has gone away returns an
    // error instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    raw->listen_after_bind();
    impl_->listen_ended = true;
  });
  while (!raw->is_running() && !impl_->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If listening ended without running, the thread is joined and the server dropped, so Start can
  // be tried again.
  if (!raw->is_running()) {
    impl_->thread.join();
    impl_->server.reset();
    return core::Error(core::Sprintf("fake document service: serving on 127.0.0.1:%d failed", bound));
  }
  return core::Ok();
}

// Does nothing if the server was never started; otherwise it stops the server, joins its thread
// and drops it. The destructor relies on this.
void FakeDocService::Stop() {
  if (!impl_->server) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string FakeDocService::url() const { return impl_->Url(); }
std::string FakeDocService::mcp_url() const { return impl_->Url() + impl_->Path(); }
const std::string& FakeDocService::box_id() const { return impl_->box_id; }
const std::string& FakeDocService::title() const { return impl_->title; }
const std::string& FakeDocService::token() const { return impl_->token; }
// The same name the envelopes use for the server.
std::string FakeDocService::server_name() const { return "quillpad-box-" + impl_->box_id; }

std::string FakeDocService::V1Envelope(const config::Timestamp& expires, const std::string& note) const {
  return impl_->V1(expires, note);
}

std::string FakeDocService::LegacyEnvelope(const config::Timestamp& expires, bool setup_block) const {
  return impl_->Legacy(expires, setup_block);
}

// The accessors copy under mu because the server thread keeps appending.
std::vector<DocServiceRequest> FakeDocService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeDocService::Unauthorized() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->unauthorized;
}

// Counts sessions opened by a successful initialize and not yet deleted.
std::size_t FakeDocService::OpenSessions() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->sessions.size();
}

std::vector<std::string> FakeDocService::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->calls;
}

}  // namespace tavrune::testing

/*
 * Runs two loopback HTTP servers behind FakeDrive. The API host checks the bearer key, then either
 * plays a script keyed by method and target or answers from in-memory files and boxes. The files
 * host serves file bytes under /blobs/ with no credential. Both hosts share one Impl, whose mutex
 * guards the recorded requests, files, boxes, their blocks, scripts and download-URL overrides, so
 * tests can add data or read requests while handlers run. Each request is answered first and then
 * recorded with the status it got.
 */
#include "testing/fake_drive.h"

#include <httplib.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <cctype>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/strings.h"

namespace tavrune::testing {

namespace {

using core::Json;

// One httplib server and the thread running it. ended turns true once listen_after_bind returns,
// which lets Start tell a server that died from one still starting.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> ended{false};
  int port = 0;

  core::Status Start(const std::function<void(httplib::Server&)>& routes) {
    server = std::make_unique<httplib::Server>();
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    routes(*server);
    // bind_to_any_port returns the chosen port, or a non-positive value when no socket could be
    // bound.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return core::Error("fake drive: cannot listen on 127.0.0.1");
    httplib::Server* raw = server.get();
    // The thread captures this, so the Listener must keep its address until Stop joins it; it
    // lives inside the heap-allocated Impl, which does not move.
    thread = std::thread([this, raw] {
#ifndef _WIN32
      // SIGPIPE is blocked on the serving thread so that writing to a connection the client closed
      // fails instead of ending the process; threads created from this one inherit the mask.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
      raw->listen_after_bind();
      ended = true;
    });
    while (!raw->is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reaching here without a running server means listen_after_bind already returned, so the join
    // cannot block.
    if (!raw->is_running()) {
      thread.join();
      server.reset();
      return core::Error("fake drive: serving failed");
    }
    return core::Ok();
  }
  void Stop() {
    // A Listener that never started, or was already stopped, has no server, which makes repeated
    // calls harmless.
    if (!server) return;
    // stop() makes listen_after_bind return, which is what lets the join below finish.
    server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
  }
};

// Every byte but letters, digits and "-._~" percent-encoded.
std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Any other byte becomes %XY in upper-case hex: a space gives %20, and each byte of a
      // multibyte UTF-8 character is escaped on its own.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string Lower(const std::string& s) { return core::ToLower(s); }

// Lower-cased text after the last dot, or empty when there is none: "Scan.PDF" gives "pdf" and
// "a.tar.gz" gives "gz".
std::string ExtensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
}

}  // namespace

struct FakeDrive::Impl {
  std::string key;
  Listener api, files;

  mutable std::mutex mu;
  std::vector<DriveRequest> requests;
  std::vector<DriveFile> drive;
  // A vector, not a map, so GET /api/v1/boxes lists boxes in the order they were added.
  std::vector<std::pair<std::string, std::string>> boxes;  // id, name
  // Blocks of each box as a JSON array of {"id","text"} objects, keyed by box id.
  std::map<std::string, Json> box_blocks;
  // Keyed by method, a space and the target exactly as passed to Script.
  std::map<std::string, DriveScript> scripts;
  std::map<std::string, std::string> download_urls;
  // Numbers the ids of boxes created through POST: "box-1", "box-2" and so on.
  int next_box = 1;

  // Runs after the handler, so status is the one actually answered. The lock is taken only for the
  // push, after the copy is built.
  void Record(const std::string& host, const httplib::Request& req, int status) {
    DriveRequest r;
    r.host = host;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      // emplace does not overwrite, so a header sent twice keeps only its first value here.
      r.headers.emplace(name, value);
    }
    r.body = req.body;
    r.status = status;
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
  }

  static void Reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(core::Dump(body), "application/json");
  }

  // Tries the full target first and then the target cut at '?'. A script for "GET
  // /api/v1/files?q=a" therefore beats one for "GET /api/v1/files", while the latter answers any
  // query. The key uses the target as sent, not the decoded path. The script is returned by copy
  // so that it can be played after the lock is released.
  std::optional<DriveScript> FindScript(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    for (const std::string& k : {req.method + " " + req.target, req.method + " " + raw_path}) {
      auto it = scripts.find(k);
      if (it != scripts.end()) return it->second;
    }
    return std::nullopt;
  }

  // size is the byte count of content; parent_id is left out for root entries.
  static Json FileJson(const DriveFile& f) {
    Json j = {{"id", f.id},
              {"name", f.name},
              {"is_directory", f.is_directory},
              {"modified_at", f.modified_at},
              {"size", f.content.size()}};
    if (!f.parent_id.empty()) j["parent_id"] = f.parent_id;
    return j;
  }

  // Callers must hold mu. On duplicate ids the first file added wins.
  const DriveFile* FindFile(const std::string& id) const {
    for (const auto& f : drive) {
      if (f.id == id) return &f;
    }
    return nullptr;
  }

  // The built-in answers of the API host.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    // The lock is held for the whole answer, so scripts and data cannot change halfway through a
    // listing.
    std::lock_guard<std::mutex> lock(mu);
    if (req.method == "GET" && p == "/api/v1/files") {
      const std::string q = Lower(req.get_param_value("q"));
      const bool has_parent = req.has_param("parent_id");
      const std::string parent = req.get_param_value("parent_id");
      const std::string type = Lower(req.get_param_value("type"));
      // atol of a non-number gives 0, and the check below then yields an empty list.
      long limit = req.has_param("limit") ? std::atol(req.get_param_value("limit").c_str()) : 20;
      Json list = Json::array();
      for (const auto& f : drive) {
        // With parent_id, only its direct children are kept. Without it and without q, only root
        // entries are kept. With q and no parent, every file at any depth is a candidate.
        if (has_parent ? f.parent_id != parent : (q.empty() && !f.parent_id.empty())) continue;
        if (!q.empty() && !core::Contains(Lower(f.name), q)) continue;
        if (!type.empty() && ExtensionOf(f.name) != type) continue;
        // The limit is checked before each push, so a limit of 0 or below returns no files.
        if (static_cast<long>(list.size()) >= limit) break;
        list.push_back(FileJson(f));
      }
      Reply(res, 200, {{"files", list}});
      return;
    }
    if (req.method == "GET" && p == "/api/v1/files/recent") {
      std::vector<const DriveFile*> files;
      for (const auto& f : drive) {
        if (!f.is_directory) files.push_back(&f);
      }
      // Directories are left out. modified_at is compared as text, so newest-first ordering needs
      // one fixed timestamp format; equal stamps keep insertion order.
      std::stable_sort(files.begin(), files.end(),
                       [](const DriveFile* a, const DriveFile* b) { return a->modified_at > b->modified_at; });
      long limit = req.has_param("limit") ? std::atol(req.get_param_value("limit").c_str()) : 10;
      Json list = Json::array();
      for (const DriveFile* f : files) {
        if (static_cast<long>(list.size()) >= limit) break;
        list.push_back(FileJson(*f));
      }
      Reply(res, 200, {{"items", list}});
      return;
    }
    if (req.method == "GET" && p == "/api/v1/drive/download") {
      const DriveFile* f = FindFile(req.get_param_value("id"));
      // Unknown ids and directories both get 404, the same as the /text and /download routes
      // below.
      if (f == nullptr || f->is_directory) return Reply(res, 404, {{"error", "file not found"}});
      res.status = 200;
      res.set_content(f->content, "application/octet-stream");
      return;
    }
    static const std::string kFiles = "/api/v1/files/";
    if (req.method == "GET" && core::StartsWith(p, kFiles)) {
      std::string rest = p.substr(kFiles.size());
      for (const char* suffix : {"/text", "/download"}) {
        if (!core::EndsWith(rest, suffix)) continue;
        // The id is everything between "/api/v1/files/" and the suffix. A path ending in neither
        // suffix falls through to the final 404.
        const std::string id = rest.substr(0, rest.size() - std::string(suffix).size());
        const DriveFile* f = FindFile(id);
        if (f == nullptr || f->is_directory) return Reply(res, 404, {{"error", "file not found"}});
        if (std::string(suffix) == "/text") {
          if (!f->text) return Reply(res, 501, {{"error", "text extraction not supported"}});
          res.status = 200;
          res.set_content(*f->text, "text/plain; charset=utf-8");
          return;
        }
        auto it = download_urls.find(id);
        const std::string url = it != download_urls.end() ? it->second
                                                           : core::Sprintf("http://127.0.0.1:%d/blobs/", files.port) + Escape(id);
        return Reply(res, 200, {{"download_url", url}, {"expires_in", 300}});
      }
    }
    static const std::string kBoxes = "/api/v1/boxes";
    if (p == kBoxes && req.method == "GET") {
      Json list = Json::array();
      for (const auto& [id, name] : boxes) list.push_back({{"id", id}, {"name", name}});
      return Reply(res, 200, {{"boxes", list}});
    }
    if (p == kBoxes && req.method == "POST") {
      auto body = core::ParseJson(req.body);
      if (!body || core::GetString(*body, "name").empty()) return Reply(res, 400, {{"error", "name is required"}});
      const std::string id = "box-" + std::to_string(next_box++);
      boxes.emplace_back(id, core::GetString(*body, "name"));
      box_blocks[id] = Json::array();
      return Reply(res, 201, {{"id", id}, {"name", core::GetString(*body, "name")}});
    }
    // Handles /api/v1/boxes/{id} and /api/v1/boxes/{id}/content. The 8 removed below is the length
    // of "/content". Other methods on a known box fall through to the remaining routes.
    if (core::StartsWith(p, kBoxes + "/")) {
      std::string rest = p.substr(kBoxes.size() + 1);
      const bool content = core::EndsWith(rest, "/content");
      const std::string id = content ? rest.substr(0, rest.size() - 8) : rest;
      auto box = std::find_if(boxes.begin(), boxes.end(), [&](const auto& b) { return b.first == id; });
      if (box == boxes.end()) return Reply(res, 404, {{"error", "box not found"}});
      if (!content && req.method == "GET") return Reply(res, 200, {{"id", id}, {"name", box->second}});
      if (content && req.method == "GET") return Reply(res, 200, {{"id", id}, {"blocks", box_blocks[id]}});
      if (content && req.method == "PUT") {
        auto body = core::ParseJson(req.body);
        if (!body || !body->is_object()) return Reply(res, 400, {{"error", "bad body"}});
        Json& blocks = box_blocks[id];
        // A "markdown" body appends a block named "<box>-b<count+1>", so the third block of box-1
        // is "box-1-b3". Otherwise the block named by blockId has its text replaced.
        if (body->contains("markdown")) {
          const std::string block = id + "-b" + std::to_string(blocks.size() + 1);
          blocks.push_back({{"id", block}, {"text", core::GetString(*body, "markdown")}});
          return Reply(res, 200, {{"ok", true}, {"blockId", block}});
        }
        for (auto& b : blocks) {
          if (core::GetString(b, "id") == core::GetString(*body, "blockId")) {
            b["text"] = core::GetString(*body, "text");
            return Reply(res, 200, {{"ok", true}});
          }
        }
        return Reply(res, 404, {{"error", "block not found"}});
      }
    }
    if (req.method == "GET" && p == "/api/v1/search") {
      const std::string q = Lower(req.get_param_value("q"));
      Json results = Json::array();
      // Boxes are listed before files, each matched by a case-insensitive substring of its name.
      for (const auto& [id, name] : boxes) {
        if (core::Contains(Lower(name), q)) results.push_back({{"type", "box"}, {"id", id}, {"title", name}});
      }
      for (const auto& f : drive) {
        if (core::Contains(Lower(f.name), q)) results.push_back({{"type", "file"}, {"id", f.id}, {"title", f.name}});
      }
      return Reply(res, 200, {{"results", results}});
    }
    Reply(res, 404, {{"error", "not found"}});
  }

  void Api(const httplib::Request& req, httplib::Response& res) {
    // The key is checked before any script, so scripts never answer an unauthenticated API
    // request.
    if (req.get_header_value("Authorization") != "Bearer " + key) {
      Reply(res, 401, {{"error", "unauthorized"}});
      return;
    }
    if (auto script = FindScript(req)) {
      // The delay sleeps on the worker thread without holding mu, so other requests and test calls
      // proceed meanwhile.
      if (script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
      res.status = script->status;
      if (!script->location.empty()) res.set_header("Location", script->location);
      res.set_content(script->body, script->content_type);
      return;
    }
    Serve(req, res);
  }

  void Blob(const httplib::Request& req, httplib::Response& res) {
    // The files host takes no credential, but scripts still override its answers.
    if (auto script = FindScript(req)) {
      if (script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
      res.status = script->status;
      if (!script->location.empty()) res.set_header("Location", script->location);
      res.set_content(script->body, script->content_type);
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    static const std::string kBlobs = "/blobs/";
    const DriveFile* f = core::StartsWith(req.path, kBlobs) ? FindFile(req.path.substr(kBlobs.size())) : nullptr;
    if (f == nullptr) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
      return;
    }
    res.status = 200;
    res.set_content(f->content, "application/octet-stream");
  }

  // The ".*" pattern sends every path for these five methods to the one handler.
  static void AllMethods(httplib::Server& srv, const httplib::Server::Handler& h) {
    srv.Get(".*", h);
    srv.Post(".*", h);
    srv.Put(".*", h);
    srv.Delete(".*", h);
    srv.Patch(".*", h);
  }
};

FakeDrive::FakeDrive(std::string key) : impl_(new Impl) { impl_->key = std::move(key); }

FakeDrive::~FakeDrive() { Stop(); }

// The files host starts first because download answers embed its port. If it fails, the API host
// is never started.
core::Status FakeDrive::Start() {
  auto st = impl_->files.Start([this](httplib::Server& srv) {
    Impl::AllMethods(srv, [this](const httplib::Request& req, httplib::Response& res) {
      impl_->Blob(req, res);
      // Recording after the handler captures the status it set.
      impl_->Record("files", req, res.status);
    });
  });
  if (!st) return st;
  return impl_->api.Start([this](httplib::Server& srv) {
    Impl::AllMethods(srv, [this](const httplib::Request& req, httplib::Response& res) {
      impl_->Api(req, res);
      impl_->Record("api", req, res.status);
    });
  });
}

// Each Listener::Stop returns early when not running, so this is safe to repeat. The destructor
// relies on that.
void FakeDrive::Stop() {
  impl_->api.Stop();
  impl_->files.Stop();
}

std::string FakeDrive::url() const { return core::Sprintf("http://127.0.0.1:%d", impl_->api.port); }
std::string FakeDrive::files_url() const { return core::Sprintf("http://127.0.0.1:%d", impl_->files.port); }
const std::string& FakeDrive::key() const { return impl_->key; }

// Files are listed in the order they were added.
void FakeDrive::AddFile(DriveFile file) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->drive.push_back(std::move(file));
}

// Adding an id twice lists the box twice and empties its blocks.
void FakeDrive::AddBox(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->boxes.emplace_back(id, name);
  impl_->box_blocks[id] = Json::array();
}

// A script replaces any earlier one for the same key. It is not consumed, and answers every
// matching request until replaced.
void FakeDrive::Script(const std::string& method, const std::string& target, DriveScript reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[method + " " + target] = std::move(reply);
}

void FakeDrive::SetDownloadURL(const std::string& id, const std::string& url) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->download_urls[id] = url;
}

// Returns a copy, so the caller can inspect it while more requests arrive.
std::vector<DriveRequest> FakeDrive::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void FakeDrive::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace tavrune::testing

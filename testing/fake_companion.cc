/*
 * Fake MCP server on a local pipe that keeps one in-memory document. Start opens the listener and
 * runs an acceptor thread. Each accepted connection gets its own worker thread and its own
 * FakeMCPServer, but every server's tools edit the same document fields under doc_mu. Serve cuts
 * the byte stream into newline-terminated JSON-RPC messages, checks the initialize handshake's
 * _meta authToken, and copies each newly seen method name into a shared list. Stop cancels the
 * shared context, closes the listener and the connections, and joins every thread; the accessors
 * return copies taken under the lock.
 */
#include "testing/fake_companion.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/local_pipe.h"
#include "testing/fake_mcp_server.h"

namespace tavrune::testing {

namespace {

// Builds an object schema, adding "required" only when the list has names, so tools without
// required arguments carry no such key.
core::Json Schema(core::Json properties, std::vector<std::string> required) {
  core::Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// Each non-blank line, once trimmed, becomes one paragraph. 1 to 6 '#' followed by a space give a
// heading: "### Plan" becomes heading3 "Plan", while "####### x" or "#x" stay body. A leading "- "
// or "* " gives a bullet with the marker removed. Inline markup is kept as text.
std::vector<FakeParagraph> ParseMarkdown(const std::string& markdown) {
  std::vector<FakeParagraph> out;
  for (const auto& raw : core::Split(markdown, "\n")) {
    std::string line(core::TrimSpace(raw));
    if (line.empty()) continue;
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // The hashes < line.size() test keeps a line made only of '#' from being read past its end;
    // such a line becomes body.
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') {
      out.push_back({"heading" + std::to_string(hashes), std::string(core::TrimSpace(line.substr(hashes)))});
    } else if (core::StartsWith(line, "- ") || core::StartsWith(line, "* ")) {
      out.push_back({"bullet", line.substr(2)});
    } else {
      out.push_back({"body", line});
    }
  }
  return out;
}

}  // namespace

// State shared by the acceptor, the workers and the public accessors. Threads hold a raw pointer
// to it, so it must outlive them; Stop joins them all first.
struct FakeCompanion::Impl {
  std::string pipe_name;
  std::string token;
  std::unique_ptr<platform::LocalPipeListener> listener;
  // Stop cancels this context; its ctx goes to Accept, Read and Write so that blocked calls
  // return.
  core::CancelCtx life = core::WithCancel(core::Background());
  std::thread acceptor;

  // conns_mu guards conns, workers and stopped, so that Stop and the acceptor agree on which
  // workers exist.
  std::mutex conns_mu;
  std::list<std::shared_ptr<platform::LocalPipeConn>> conns;
  std::list<std::thread> workers;

  // doc_mu guards the document fields and methods; it is mutable so the const accessors can lock
  // it.
  mutable std::mutex doc_mu;
  bool open = false;
  std::string title;
  std::vector<FakeParagraph> paragraphs;
  std::vector<std::string> methods;
  // Atomic because workers increment it without holding either mutex.
  std::atomic<int> refused{0};
  bool stopped = false;

  void AddTools(FakeMCPServer& server) {
    // Reads open without locking; each caller already holds doc_mu when it calls this.
    auto need_doc = [this]() -> std::optional<FakeToolAnswer> {
      if (!open) return FakeToolAnswer::Text("no document is open", true);
      return std::nullopt;
    };
    // Answers even with no document open, reporting document_open false and the current title and
    // count.
    server.AddTool({"get_status", "Connection and document status", Schema(core::Json::object(), {}), nullptr,
                    [this](const core::Json&) {
                      std::lock_guard lock(doc_mu);
                      core::Json s = {{"connected", true},
                                      {"document_open", open},
                                      {"title", title},
                                      {"paragraph_count", paragraphs.size()}};
                      return FakeToolAnswer::Text(core::Dump(s));
                    }});
    server.AddTool({"get_text", "The text of the open document", Schema(core::Json::object(), {}), nullptr,
                    [this, need_doc](const core::Json&) {
                      std::lock_guard lock(doc_mu);
                      if (auto e = need_doc()) return *e;
                      std::vector<std::string> texts;
                      for (const auto& p : paragraphs) texts.push_back(p.text);
                      return FakeToolAnswer::Text(core::Join(texts, "\n"));
                    }});
    server.AddTool({"get_structure", "Paragraphs of the open document with their styles",
                    Schema(core::Json::object(), {}), nullptr, [this, need_doc](const core::Json&) {
                      std::lock_guard lock(doc_mu);
                      if (auto e = need_doc()) return *e;
                      core::Json list = core::Json::array();
                      for (std::size_t i = 0; i < paragraphs.size(); ++i) {
                        // index is the zero-based position that insert_markdown's position refers
                        // to.
                        list.push_back({{"index", i}, {"style", paragraphs[i].style}, {"text", paragraphs[i].text}});
                      }
                      return FakeToolAnswer::Text(core::Dump(list));
                    }});
    server.AddTool({"create_document", "Opens a new empty document",
                    Schema({{"title", {{"type", "string"}, {"description", "document title"}}}}, {}), nullptr,
                    [this](const core::Json& args) {
                      std::lock_guard lock(doc_mu);
                      open = true;
                      title = core::GetString(args, "title", "Untitled");
                      paragraphs.clear();
                      return FakeToolAnswer::Text("created document: " + title);
                    }});
    server.AddTool({"write_markdown", "Replaces the document's content with markdown",
                    Schema({{"markdown", {{"type", "string"}, {"description", "markdown text"}}}}, {"markdown"}),
                    nullptr, [this, need_doc](const core::Json& args) {
                      // Arguments are checked before the lock and before the open-document test,
                      // so a missing markdown gives -32602 even when no document is open.
                      if (!args.contains("markdown") || !args["markdown"].is_string()) {
                        return FakeToolAnswer::Error(-32602, "missing required argument: markdown");
                      }
                      std::lock_guard lock(doc_mu);
                      if (auto e = need_doc()) return *e;
                      // Replaces every paragraph, not only the matching ones.
                      paragraphs = ParseMarkdown(args["markdown"].get<std::string>());
                      return FakeToolAnswer::Text(core::Sprintf("wrote %zu paragraphs", paragraphs.size()));
                    }});
    server.AddTool({"insert_markdown", "Inserts markdown before a paragraph (default: at the end)",
                    Schema({{"markdown", {{"type", "string"}, {"description", "markdown text"}}},
                            {"position", {{"type", "integer"}, {"description", "paragraph index"}}}},
                           {"markdown"}),
                    nullptr, [this, need_doc](const core::Json& args) {
                      if (!args.contains("markdown") || !args["markdown"].is_string()) {
                        return FakeToolAnswer::Error(-32602, "missing required argument: markdown");
                      }
                      std::lock_guard lock(doc_mu);
                      if (auto e = need_doc()) return *e;
                      // Position defaults to the paragraph count, which appends. The valid range
                      // is 0 to count inclusive: with 3 paragraphs, 3 appends and 4 is out of
                      // range.
                      std::int64_t pos = core::GetInt(args, "position", static_cast<std::int64_t>(paragraphs.size()));
                      if (pos < 0 || pos > static_cast<std::int64_t>(paragraphs.size())) {
                        return FakeToolAnswer::Error(-32602, core::Sprintf("position %lld out of range",
                                                                           static_cast<long long>(pos)));
                      }
                      auto added = ParseMarkdown(args["markdown"].get<std::string>());
                      // The new paragraphs go before the one at pos and keep their own order.
                      paragraphs.insert(paragraphs.begin() + pos, added.begin(), added.end());
                      return FakeToolAnswer::Text(
                          core::Sprintf("inserted %zu paragraphs at %lld", added.size(), static_cast<long long>(pos)));
                    }});
    server.AddTool({"append_paragraph", "Appends one paragraph",
                    Schema({{"text", {{"type", "string"}, {"description", "paragraph text"}}},
                            {"style", {{"type", "string"}, {"description", "paragraph style"}}}},
                           {"text"}),
                    nullptr, [this, need_doc](const core::Json& args) {
                      if (!args.contains("text") || !args["text"].is_string()) {
                        return FakeToolAnswer::Error(-32602, "missing required argument: text");
                      }
                      std::lock_guard lock(doc_mu);
                      if (auto e = need_doc()) return *e;
                      // The style defaults to "body" and is stored as given, without checking it
                      // against the heading and bullet names.
                      paragraphs.push_back({core::GetString(args, "style", "body"), args["text"].get<std::string>()});
                      // Reports the zero-based index of the new paragraph, one less than the new
                      // count.
                      return FakeToolAnswer::Text(core::Sprintf("appended paragraph %zu", paragraphs.size() - 1));
                    }});
  }

  // Serves one connection until EOF, cancel, a failed write or a refused handshake, with a fresh
  // server whose tools share the document.
  void Serve(std::shared_ptr<platform::LocalPipeConn> conn) {
    FakeMCPServer server;
    AddTools(server);
    bool refused_now = false;
    // The check compares the token with _meta.authToken. refused_now is captured by reference so
    // that the read loop below can see the refusal after Handle returns.
    server.SetInitializeCheck([&](const core::Json& params) -> std::optional<std::string> {
      std::string got;
      if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        got = core::GetString(*meta, "authToken");
      }
      if (got != token) {
        refused_now = true;
        return std::string("invalid auth token");
      }
      return std::nullopt;
    });
    std::string buf;
    // Reads come in 64 KiB chunks. buf keeps any partial line between reads, because one message
    // may span several reads and one read may hold several messages.
    std::vector<char> chunk(64 * 1024);
    std::size_t seen_methods = 0;
    for (;;) {
      auto n = conn->Read(life.ctx, chunk.data(), chunk.size());
      // A failed read, which includes cancellation, or a zero-byte read means the peer is gone or
      // Stop is running.
      if (!n || *n == 0) break;
      buf.append(chunk.data(), *n);
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto reply = server.Handle(line);
        // Methods() grows over the connection's life, and seen_methods marks how much of it was
        // already copied, so each method is added to the shared list once.
        auto all = server.Methods();
        {
          std::lock_guard lock(doc_mu);
          for (; seen_methods < all.size(); ++seen_methods) methods.push_back(all[seen_methods]);
        }
        if (refused_now) ++refused;
        // On a failed write the worker just returns; Stop closes the connection later through
        // conns.
        if (reply && !conn->Write(life.ctx, *reply + "\n")) return;
        // The error reply is written first, then the connection is closed, so the client sees why
        // it was refused.
        if (refused_now) {
          conn->Close();
          return;
        }
      }
    }
    conn->Close();
  }
};

// Only stores the name and token; nothing listens until Start.
FakeCompanion::FakeCompanion(std::string pipe_name, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->pipe_name = std::move(pipe_name);
  impl_->token = std::move(token);
}

FakeCompanion::~FakeCompanion() { Stop(); }

// Fails with the listener's error if the pipe cannot be created. Otherwise the acceptor loops
// until Accept fails, which cancel or Close on the listener brings about.
core::Status FakeCompanion::Start() {
  auto listener = platform::LocalPipeListener::Listen(impl_->pipe_name);
  if (!listener) return listener.error();
  impl_->listener = std::move(*listener);
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    for (;;) {
      auto conn = impl->listener->Accept(impl->life.ctx);
      if (!conn) return;
      std::shared_ptr<platform::LocalPipeConn> shared(std::move(*conn));
      std::lock_guard lock(impl->conns_mu);
      // stopped is checked under conns_mu, so no worker is added after Stop has taken the list; a
      // connection accepted during Stop is dropped here.
      if (impl->stopped) return;
      impl->conns.push_back(shared);
      impl->workers.emplace_back([impl, shared] { impl->Serve(shared); });
    }
  });
  return core::Ok();
}

// Order matters. Cancel and close the listener so Accept returns, then join the acceptor so no new
// workers appear. Then close each connection to unblock its Read, and join the workers after
// releasing conns_mu. The stopped flag makes a second call, including the one from the destructor,
// return at once.
void FakeCompanion::Stop() {
  {
    std::lock_guard lock(impl_->conns_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->life.cancel();
  if (impl_->listener) impl_->listener->Close();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(impl_->conns_mu);
    for (auto& c : impl_->conns) c->Close();
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

const std::string& FakeCompanion::pipe_name() const { return impl_->pipe_name; }
const std::string& FakeCompanion::token() const { return impl_->token; }

// The accessors below copy under doc_mu because worker threads may be changing the document.
bool FakeCompanion::document_open() const {
  std::lock_guard lock(impl_->doc_mu);
  return impl_->open;
}

std::string FakeCompanion::title() const {
  std::lock_guard lock(impl_->doc_mu);
  return impl_->title;
}

std::vector<FakeParagraph> FakeCompanion::paragraphs() const {
  std::lock_guard lock(impl_->doc_mu);
  return impl_->paragraphs;
}

// Read atomically, without the lock.
int FakeCompanion::refused_handshakes() const { return impl_->refused.load(); }

std::vector<std::string> FakeCompanion::methods() const {
  std::lock_guard lock(impl_->doc_mu);
  return impl_->methods;
}

}  // namespace tavrune::testing

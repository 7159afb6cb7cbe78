// A scripted stand-in for the model gateway, served over loopback. Replies are taken
// in order (a reply whose "match" is a substring of the last user message is taken
// first); every request is recorded so tests can assert on what the agent sent.
//
// Routes:
//   POST /v1/chat/completions  the next scripted reply, streamed as server-sent events
//                              when the body asks for "stream": true
//   GET  /server/info          {"name":"fake-gateway","version":"1"}, no credentials
//   GET  /v1/models            the model list; 401 for a wrong key
//   GET  /api/v1/llm/status    whatever SetPoolStatus set; 401 for a wrong key
//   GET  /cli/login            302 to http://127.0.0.1:PORT/callback?state=...&code=...
//   POST /api/v1/auth/cli-token  {"code": ...} -> {"api_key", "email"}, 400 for a wrong code
//   GET  /_requests            every recorded request as JSON
// When a key is given, the chat path, /v1/models and the pool status all want
// "Authorization: Bearer KEY" and answer 401 {"error":"unauthorized"} otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavrune::testing {

// The text of the reply that answers a chat request once the script has run out.
inline constexpr char kNoScriptedReplyText[] = "[fake gateway: no scripted reply left]";

struct ScriptEvent {
  std::string event;   // the "event: " line
  core::Json data;     // sent as the "data: " line (strings are sent as they are)
};

struct Reply {
  std::string match;                  // substring of the last user message; empty matches anything
  std::vector<std::string> chunks;    // text pieces
  int delay_ms = 0;                   // pause before each piece (once before a non-streamed answer)
  std::optional<core::Json> usage;    // usage block, sent in its own frame after the pieces
  std::vector<ScriptEvent> events;    // special frames sent before the chunks
  int status = 200;                   // a status of 400 or more answers with body/retry_after
  std::string body;
  std::string retry_after;            // "Retry-After" header value
  int drop_after = -1;                // close the connection after this many pieces (no [DONE]);
                                      // a non-streamed request gets no answer at all
  std::string model;                  // "model" of the chunks; default "fake-model"
};

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query string
  std::map<std::string, std::string> headers;  // as the client spelled them; repeats joined by ", "
  std::string body;
};

// Parses a script: a JSON array of reply objects with the keys named above
// ("retry_after" may be a string or a number; "events" is [{"event", "data"}]).
// Unknown keys and wrongly typed values are errors naming the entry's index.
core::Result<std::vector<Reply>> ParseScript(const core::Json& script);
core::Result<std::vector<Reply>> LoadScriptFile(const std::string& path);

class FakeGateway {
 public:
  // key: the only key the authenticated routes accept (empty: any key or none).
  explicit FakeGateway(std::string key = "");
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) and serves in a background thread.
  core::Status Start(int port = 0);
  // Stops serving; open streams and pending delays are cut off. Safe to call twice.
  void Stop();
  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  void SetScript(std::vector<Reply> replies);
  void AddReply(Reply reply);
  std::size_t RemainingReplies() const;
  std::vector<RecordedRequest> Requests() const;
  // Requests to the chat path only.
  std::vector<RecordedRequest> ChatRequests() const;
  void ClearRequests();
  // Streamed answers the client closed before their end (a write to it failed).
  std::size_t StreamsClosedByClient() const;
  // Text pieces of streamed answers written so far.
  std::size_t PiecesSent() const;
  // What GET /api/v1/llm/status answers (default 200 {"instances": []}).
  void SetPoolStatus(int status, core::Json body);
  // The code the sign-in page hands out and the reply of the code exchange.
  // Defaults: "fake-code", the constructor's key (else "fake-api-key"), "tester@example.com".
  void SetLogin(std::string code, std::string api_key, std::string email);
  // Called by the code exchange before it answers (on the server's thread): a test can hold
  // the exchange there. Empty: none.
  void SetExchangeGate(std::function<void()> gate);
  // Code exchanges received so far.
  std::size_t CodeExchanges() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::testing

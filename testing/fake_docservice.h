// A stand-in for the document service, for one document box, served over loopback:
// it hands out capability envelopes (v1 and legacy) for its box and serves the box's MCP
// server over streamable HTTP.
//
// Routes:
//   POST   /mcp/boxes/{id}          JSON-RPC; "initialize" opens a session (Mcp-Session-Id),
//                                   later requests must name it (404 for an unknown one)
//   DELETE /mcp/boxes/{id}          ends the session
//   GET    /envelopes/v1?ttl=S      a v1 envelope expiring S seconds from now (default 3600)
//   GET    /envelopes/legacy?ttl=S  the same in the legacy header form
// Every MCP request must carry "Authorization: Bearer <box token>": anything else gets 401.
// The box's token reaches that box only: whole-account tools (list_documents,
// search_documents) are listed but their calls get 403.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/timestamp.h"
#include "core/error.h"

namespace tavrune::testing {

struct DocServiceRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  int status = 0;  // what the service answered
};

class FakeDocService {
 public:
  // token: the box token the envelopes carry and the server accepts (empty: a random one).
  explicit FakeDocService(std::string box_id = "7f3a", std::string title = "분기 보고서", std::string token = "");
  ~FakeDocService();
  FakeDocService(const FakeDocService&) = delete;
  FakeDocService& operator=(const FakeDocService&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port).
  core::Status Start(int port = 0);
  void Stop();  // safe to call twice

  std::string url() const;      // "http://127.0.0.1:PORT"
  std::string mcp_url() const;  // url() + "/mcp/boxes/" + box id
  const std::string& box_id() const;
  const std::string& title() const;
  const std::string& token() const;
  // The name its envelopes register: "quillpad-box-" + box id.
  std::string server_name() const;

  // Envelope texts for this box. The legacy form carries the token as bearer_token, or in a
  // setup_command block when setup_block is set.
  std::string V1Envelope(const config::Timestamp& expires, const std::string& note = "") const;
  std::string LegacyEnvelope(const config::Timestamp& expires, bool setup_block = false) const;

  std::vector<DocServiceRequest> Requests() const;
  // MCP requests refused for their credential.
  std::size_t Unauthorized() const;
  // Sessions opened and not yet ended.
  std::size_t OpenSessions() const;
  // Names of the tools called successfully, in order.
  std::vector<std::string> Calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::testing

// A stand-in for the companion word processor's MCP server: newline-delimited JSON-RPC
// over the local pipe, a handshake that must carry the right "_meta" authToken, and the
// document tools the prompts name, working on an in-memory document:
//   get_status, get_text, get_structure, create_document, write_markdown,
//   insert_markdown, append_paragraph.
// A handshake with a wrong or missing token is answered with an error and the connection
// is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrune::testing {

struct FakeParagraph {
  std::string style;  // "heading1".."heading6", "bullet" or "body"
  std::string text;
};

class FakeCompanion {
 public:
  FakeCompanion(std::string pipe_name, std::string token);
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  // Creates the pipe and serves connections in background threads.
  core::Status Start();
  // Stops serving and closes every connection. Safe to call twice.
  void Stop();

  const std::string& pipe_name() const;
  const std::string& token() const;

  // The document as it stands (empty title and no paragraphs before create_document).
  bool document_open() const;
  std::string title() const;
  std::vector<FakeParagraph> paragraphs() const;
  // Handshakes refused for a wrong token, and every method received on accepted ones.
  int refused_handshakes() const;
  std::vector<std::string> methods() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::testing

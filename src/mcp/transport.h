// Transport: the byte stream under one MCP connection. The JSON-RPC client writes request
// lines into it and reads response lines out of it, whatever the server really is (a
// child process, a local pipe, a remote HTTP endpoint).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::mcp {

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what is available, up to n bytes, blocking until there is something: 0 at the
  // end of the stream. When the context ends first its error is returned and nothing is
  // lost: the bytes stay for the next read.
  virtual core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n) = 0;
  // Writes all of data.
  virtual core::Status Write(const core::Ctx& ctx, std::string_view data) = 0;
  // Ends the stream and wakes blocked reads and writes. Safe to call twice.
  virtual core::Status Close() = 0;
  // Forgets a server-side session so the next "initialize" starts a new one. False when
  // the transport has no session to forget.
  virtual bool ResetSession() { return false; }
};

}  // namespace tavrune::mcp

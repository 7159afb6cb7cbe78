// Local pipes: a named, per-user byte channel between two programs on this machine.
// Windows: the named pipe "\\.\pipe\" + name. POSIX: a Unix-domain socket called name in
// $XDG_RUNTIME_DIR (else the temp folder), created owner-only (mode 0600).
//
// A pipe name is a single path component: names holding a slash or a backslash, "." or
// "..", or control characters are refused, so a name taken from outside cannot point the
// connection at another file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::platform {

// Checks the name (see above); the error names it.
core::Status ValidateLocalPipeName(std::string_view name);

// The full path of the pipe: "\\.\pipe\NAME" on Windows, the socket file on POSIX.
// The name is not checked here.
std::string LocalPipePath(std::string_view name);

// One connection. Reads, writes and Close may be used from different threads; Close wakes
// every blocked call.
class LocalPipeConn {
 public:
  ~LocalPipeConn();
  LocalPipeConn(const LocalPipeConn&) = delete;
  LocalPipeConn& operator=(const LocalPipeConn&) = delete;

  // Reads what is available, up to n bytes, blocking until there is something; 0 at the
  // end of the stream. The context's error when it ends first (nothing is lost then).
  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n);
  // Writes all of data; blocks while the peer is not reading.
  core::Status Write(const core::Ctx& ctx, std::string_view data);
  // Ends the connection. Safe to call twice.
  void Close();

 private:
  friend core::Result<std::unique_ptr<LocalPipeConn>> DialLocalPipe(const core::Ctx&, std::string_view,
                                                                     std::chrono::milliseconds);
  friend class LocalPipeListener;
  LocalPipeConn() = default;
  static core::Result<std::unique_ptr<LocalPipeConn>> Adopt(int fd);
  bool Closed() const;

  int fd_ = -1;
  int closed_r_ = -1;  // readable once Close was called
  int closed_w_ = -1;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::mutex write_mu_;
#ifdef _WIN32
  // An overlapped pipe handle; Close waits for the calls under way before it is closed.
  static core::Result<std::unique_ptr<LocalPipeConn>> AdoptHandle(void* handle, bool server_end);
  bool Enter();
  void Leave();
  void* handle_ = nullptr;
  void* closed_event_ = nullptr;  // set once Close was called
  bool server_end_ = false;
  int active_ = 0;
  std::condition_variable idle_;
#endif
};

// Connects to the pipe of that name, waiting up to timeout while it does not accept yet
// (missing, busy). Errors: a refused name, or the last failure after the time-out,
// "... : connection refused" and the like.
core::Result<std::unique_ptr<LocalPipeConn>> DialLocalPipe(const core::Ctx& ctx, std::string_view name,
                                                           std::chrono::milliseconds timeout);

// The serving end: creates the pipe (owner-only) and accepts connections.
class LocalPipeListener {
 public:
  // Fails when the name is refused or the pipe exists and is in use; a stale socket file
  // left by a dead server is replaced.
  static core::Result<std::unique_ptr<LocalPipeListener>> Listen(std::string_view name);
  ~LocalPipeListener();
  LocalPipeListener(const LocalPipeListener&) = delete;
  LocalPipeListener& operator=(const LocalPipeListener&) = delete;

  const std::string& path() const { return path_; }
  // Waits for the next connection; an error once Close was called or the context ended.
  core::Result<std::unique_ptr<LocalPipeConn>> Accept(const core::Ctx& ctx);
  // Stops accepting and removes the pipe. Safe to call twice.
  void Close();

 private:
  LocalPipeListener() = default;
  std::string path_;
  int fd_ = -1;
  int closed_r_ = -1;
  int closed_w_ = -1;
  std::mutex mu_;
  bool closed_ = false;
#ifdef _WIN32
  void* pending_ = nullptr;       // the pipe instance waiting for the next client
  void* closed_event_ = nullptr;  // set once Close was called
  void* security_ = nullptr;      // owner-only security descriptor of every instance
#endif
};

}  // namespace tavrune::platform

/*
 * Implements local pipes as non-blocking Unix-domain stream sockets. Read, Write and Accept loop
 * the same way: check the closed flag, check the context, try the system call, and on EAGAIN poll
 * the socket, a per-call CtxWaker pipe written by the context's done hook, and the object's own
 * wake pipe written by Close. Close only flags and signals; the destructor releases descriptors.
 * Listen binds in a private folder and renames the socket into place; DialLocalPipe retries with
 * growing pauses while the backlog is full.
 */
#include "platform/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <thread>

#include "core/strings.h"
#include "platform/home.h"

namespace tavrune::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) {
    while (::close(fd) != 0 && errno == EINTR) {
    }
    fd = -1;
  }
}

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::ErrorKind KindOf(int e) {
  return (e == ENOENT || e == ECONNREFUSED) ? core::ErrorKind::kNotFound : core::ErrorKind::kUnknown;
}

bool MakeWakePipe(int& r, int& w) {
  int fds[2];
  // Non-blocking, so a wake write never blocks even if the pipe is full; close-on-exec, so child
  // programs do not inherit it.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  r = fds[0];
  w = fds[1];
  return true;
}

// A pipe that wakes a poll when the context ends.
class CtxWaker {
 public:
  CtxWaker() {
    // On failure both ends stay -1: Wake then does nothing and poll skips the negative descriptor,
    // so a context ending no longer interrupts the wait.
    if (!MakeWakePipe(fds_[0], fds_[1])) fds_[0] = fds_[1] = -1;
  }
  ~CtxWaker() {
    CloseFd(fds_[0]);
    CloseFd(fds_[1]);
  }
  CtxWaker(const CtxWaker&) = delete;
  CtxWaker& operator=(const CtxWaker&) = delete;
  int fd() const { return fds_[0]; }
  void Wake() {
    if (fds_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string RuntimeDir() {
  if (auto dir = GetEnv("XDG_RUNTIME_DIR"); dir && !dir->empty()) return *dir;
  if (auto dir = GetEnv("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

core::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and a terminating NUL, which the memset supplies; with a 108-byte
  // sun_path, paths up to 107 bytes fit.
  if (path.size() >= sizeof addr.sun_path) {
    return core::Error(core::Sprintf("socket path too long (%zu bytes, at most %zu)", path.size(),
                                     sizeof addr.sun_path - 1),
                       core::ErrorKind::kInvalidArgument);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int NewSocket() {
  // Non-blocking from the start: connect, accept and I/O never wait in the kernel, and all waiting
  // happens in poll, where Close and the context can interrupt it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd;
}

// send(2) without SIGPIPE reaching the process.
ssize_t SendNoSignal(int fd, const char* data, std::size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL);
}

}  // namespace

core::Status ValidateLocalPipeName(std::string_view name) {
  if (name.empty()) return core::Error("invalid pipe name: empty", core::ErrorKind::kInvalidArgument);
  if (name == "." || name == "..") {
    return core::Error("invalid pipe name " + core::Quote(name), core::ErrorKind::kInvalidArgument);
  }
  for (unsigned char c : name) {
    // Bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass and only separators, C0
    // controls and DEL are refused.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
      return core::Error("invalid pipe name " + core::Quote(name) + ": must be a single name without separators",
                         core::ErrorKind::kInvalidArgument);
    }
  }
  return core::Ok();
}

std::string LocalPipePath(std::string_view name) {
  std::string dir = RuntimeDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(name);
}

// ---------------------------------------------------------------------------------------
// LocalPipeConn

core::Result<std::unique_ptr<LocalPipeConn>> LocalPipeConn::Adopt(int fd) {
  std::unique_ptr<LocalPipeConn> c(new LocalPipeConn());
  c->fd_ = fd;
  // On failure c is destroyed on return, and its destructor closes the adopted fd.
  if (!MakeWakePipe(c->closed_r_, c->closed_w_)) {
    int e = errno;
    return core::Error("pipe: " + ErrnoText(e));
  }
  return c;
}

LocalPipeConn::~LocalPipeConn() {
  Close();
  CloseFd(fd_);
  CloseFd(closed_r_);
  CloseFd(closed_w_);
}

bool LocalPipeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void LocalPipeConn::Close() {
  {
    std::lock_guard lock(mu_);
    // The flag is flipped under the lock so only the first caller goes on to shut down and signal.
    if (closed_) return;
    closed_ = true;
  }
  // Tell the peer at once; the descriptor itself is released by the destructor, when no
  // call can be using it any more.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // Makes closed_r_ readable for good, waking every poll blocked now and any that starts later.
  if (closed_w_ >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(closed_w_, &b, 1);
  }
}

core::Result<std::size_t> LocalPipeConn::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  std::shared_ptr<CtxWaker> waker;
  core::DoneHook hook;
  for (;;) {
    // The closed flag and the context are checked before each recv, so a context that has ended
    // returns its error without taking any data.
    if (Closed()) return core::Error("read: use of closed pipe", core::ErrorKind::kEndOfInput);
    if (ctx->Done()) return ctx->Err();
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      if (e == ECONNRESET) return core::Error("read: connection reset by peer", core::ErrorKind::kEndOfInput);
      return core::Error("read: " + ErrnoText(e));
    }
    if (!waker) {
      // Made only the first time the call has to wait; the callback holds its own reference to the
      // waker.
      waker = std::make_shared<CtxWaker>();
      hook = ctx->OnDone([waker] { waker->Wake(); });
    }
    // Waits without a time-out for data, a context wake or Close; the poll result is not examined
    // because the loop re-checks all three.
    pollfd pfds[3] = {{fd_, POLLIN, 0}, {waker->fd(), POLLIN, 0}, {closed_r_, POLLIN, 0}};
    ::poll(pfds, 3, -1);
  }
}

core::Status LocalPipeConn::Write(const core::Ctx& ctx, std::string_view data) {
  // Serializes writers so the bytes of two concurrent Writes do not interleave; reads are not
  // affected.
  std::lock_guard write_lock(write_mu_);
  std::shared_ptr<CtxWaker> waker;
  core::DoneHook hook;
  while (!data.empty()) {
    if (Closed()) return core::Error("write: use of closed pipe", core::ErrorKind::kEndOfInput);
    if (ctx->Done()) return ctx->Err();
    ssize_t w = SendNoSignal(fd_, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    int e = errno;
    if (w < 0 && e == EINTR) continue;
    if (w < 0 && e != EAGAIN && e != EWOULDBLOCK) {
      if (e == EPIPE || e == ECONNRESET) return core::Error("write: broken pipe", core::ErrorKind::kEndOfInput);
      return core::Error("write: " + ErrnoText(e));
    }
    if (!waker) {
      waker = std::make_shared<CtxWaker>();
      hook = ctx->OnDone([waker] { waker->Wake(); });
    }
    pollfd pfds[3] = {{fd_, POLLOUT, 0}, {waker->fd(), POLLIN, 0}, {closed_r_, POLLIN, 0}};
    ::poll(pfds, 3, -1);
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------------------
// Dial

core::Result<std::unique_ptr<LocalPipeConn>> DialLocalPipe(const core::Ctx& ctx, std::string_view name,
                                                           std::chrono::milliseconds timeout) {
  if (auto st = ValidateLocalPipeName(name); !st) return st.error();
  const std::string path = LocalPipePath(name);
  auto addr = SocketAddress(path);
  if (!addr) return addr.error();
  const auto deadline = SteadyClock::now() + timeout;
  // The pause doubles from 5 ms to a cap of 100 ms: 5, 10, 20, 40, 80, 100, 100 and so on.
  std::chrono::milliseconds pause{5};
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    int fd = NewSocket();
    if (fd < 0) return core::Error("socket: " + ErrnoText(errno));
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    int e = rc == 0 ? 0 : errno;
    if (rc == 0) return LocalPipeConn::Adopt(fd);
    CloseFd(fd);
    // A full backlog is the "busy" state: wait for the server to accept. Anything else
    // (no such pipe, nobody serving it, no access) is final.
    bool busy = e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
    if (!busy || SteadyClock::now() >= deadline) {
      if (busy) return core::Error("connect: i/o timeout", core::ErrorKind::kDeadline);
      return core::Error("connect: " + ErrnoText(e), KindOf(e));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Sleeps for the pause but no longer than the time left, and at least 1 ms; a true result from
    // Wait ends the dial with the context's error.
    if (ctx->Wait(std::min(pause, std::max(left, std::chrono::milliseconds(1))))) return ctx->Err();
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------------------------------
// Listener

core::Result<std::unique_ptr<LocalPipeListener>> LocalPipeListener::Listen(std::string_view name) {
  if (auto st = ValidateLocalPipeName(name); !st) return st.error();
  const std::string path = LocalPipePath(name);
  auto addr = SocketAddress(path);
  if (!addr) return addr.error();

  // A socket file that nobody serves any more is a leftover; one that answers is in use.
  struct stat st;
  // lstat does not follow links, so a symlink at the path counts as a file of that name rather
  // than a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return core::Error("listen " + core::Quote(path) + ": a file of that name exists");
    }
    int probe = NewSocket();
    if (probe >= 0) {
      int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
      int e = rc == 0 ? 0 : errno;
      CloseFd(probe);
      // A connection that succeeds or finds the backlog full means a live server; refusal means a
      // leftover file, which is removed.
      if (rc == 0 || e == EAGAIN) return core::Error("listen " + core::Quote(path) + ": pipe in use");
    }
    ::unlink(path.c_str());
  }

  // Bind under a private folder first, make the socket owner-only, then move it into
  // place: the socket is never reachable with wider access.
  std::string dir = path.substr(0, path.rfind('/'));
  std::random_device rd;
  // Two 32-bit random draws, as 16 hex digits, name the folder; mkdir with 0700 fails if it
  // already exists, so no existing folder is used.
  std::string tmp_dir = dir + core::Sprintf("/.tvr-pipe-%08x%08x", rd(), rd());
  if (::mkdir(tmp_dir.c_str(), 0700) != 0) {
    return core::Error("listen " + core::Quote(path) + ": " + ErrnoText(errno));
  }
  std::string tmp_path = tmp_dir + "/s";
  auto cleanup_tmp = [&] {
    ::unlink(tmp_path.c_str());
    ::rmdir(tmp_dir.c_str());
  };
  auto tmp_addr = SocketAddress(tmp_path);
  if (!tmp_addr) {
    cleanup_tmp();
    return tmp_addr.error();
  }
  int fd = NewSocket();
  if (fd < 0) {
    int e = errno;
    cleanup_tmp();
    return core::Error("socket: " + ErrnoText(e));
  }
  auto fail = [&](const char* op) -> core::Error {
    int e = errno;
    CloseFd(fd);
    cleanup_tmp();
    return core::Error(core::Sprintf("listen %s: %s: %s", core::Quote(path).c_str(), op, ErrnoText(e).c_str()));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*tmp_addr), sizeof(sockaddr_un)) != 0) return fail("bind");
  // Inside the 0700 folder nobody else can reach the socket while its mode is narrowed to 0600.
  if (::chmod(tmp_path.c_str(), 0600) != 0) return fail("chmod");
  // With 16 connections waiting to be accepted, further connects get EAGAIN, which DialLocalPipe
  // treats as busy.
  if (::listen(fd, 16) != 0) return fail("listen");
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail("rename");
  cleanup_tmp();

  std::unique_ptr<LocalPipeListener> l(new LocalPipeListener());
  l->path_ = path;
  l->fd_ = fd;
  // On failure l is destroyed on return, and its destructor unlinks the path and closes the
  // socket.
  if (!MakeWakePipe(l->closed_r_, l->closed_w_)) {
    int e = errno;
    return core::Error("pipe: " + ErrnoText(e));
  }
  return l;
}

LocalPipeListener::~LocalPipeListener() {
  Close();
  CloseFd(fd_);
  CloseFd(closed_r_);
  CloseFd(closed_w_);
}

// Removes the socket file first so new dials find no such file; accepted connections are not
// affected, and the listening descriptor stays open until the destructor.
void LocalPipeListener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ::unlink(path_.c_str());
  if (closed_w_ >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(closed_w_, &b, 1);
  }
}

core::Result<std::unique_ptr<LocalPipeConn>> LocalPipeListener::Accept(const core::Ctx& ctx) {
  std::shared_ptr<CtxWaker> waker;
  core::DoneHook hook;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Error("accept: listener closed", core::ErrorKind::kEndOfInput);
    }
    if (ctx->Done()) return ctx->Err();
    // Accepted sockets are made non-blocking and close-on-exec here, which Read and Write rely on.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return LocalPipeConn::Adopt(c);
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return core::Error("accept: " + ErrnoText(e));
    if (!waker) {
      waker = std::make_shared<CtxWaker>();
      hook = ctx->OnDone([waker] { waker->Wake(); });
    }
    pollfd pfds[3] = {{fd_, POLLIN, 0}, {waker->fd(), POLLIN, 0}, {closed_r_, POLLIN, 0}};
    ::poll(pfds, 3, -1);
  }
}

}  // namespace tavrune::platform

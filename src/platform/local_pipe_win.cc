// Local pipes on Windows: named pipes "\\.\pipe\NAME" in byte mode, used with overlapped
// I/O so that a context or Close can interrupt every blocked call.
#include "platform/local_pipe.h"

#include <algorithm>
#include <climits>

#include "core/strings.h"
#include "platform/win32.h"

#include <sddl.h>

namespace tavrune::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
// 64 KiB: the size of each instance's in and out buffers, the largest chunk Write passes to one
// overlapped call, and a sixteenth of the largest request Read makes.
constexpr DWORD kBufferSize = 64 * 1024;

// Errors meaning the other end is gone or the stream has ended. Read turns them into a zero-byte
// result, and Write turns them into "broken pipe".
bool IsEndOfPipe(DWORD e) {
  return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA || e == ERROR_HANDLE_EOF;
}

// "D:P(A;;GA;;;<the current user's SID>)": only this user may open the pipe.
void* OwnerOnlySecurity() {
  // Returns nullptr on any failure, leaving the cause in GetLastError for Listen's message. The
  // descriptor it returns is allocated by the system and freed with LocalFree in the listener's
  // destructor.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  win::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  std::string buf(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return nullptr;
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) return nullptr;
  std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  return sd;
}

// Creates one server instance of the pipe. With first set, FILE_FLAG_FIRST_PIPE_INSTANCE makes
// creation fail if any instance of the name already exists. Instances made by Accept pass false.
// The result is INVALID_HANDLE_VALUE on failure.
HANDLE NewInstance(const std::wstring& path, void* security, bool first) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = security;
  sa.bInheritHandle = FALSE;
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(path.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, security ? &sa : nullptr);
}

}  // namespace

// Refuses, as kInvalidArgument, a name that is empty, "." or "..", or that contains a slash, a
// backslash, a byte below 0x20 or DEL. For example, "a\nb" fails at the newline (0x0a).
core::Status ValidateLocalPipeName(std::string_view name) {
  if (name.empty()) return core::Error("invalid pipe name: empty", core::ErrorKind::kInvalidArgument);
  if (name == "." || name == "..") {
    return core::Error("invalid pipe name " + core::Quote(name), core::ErrorKind::kInvalidArgument);
  }
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
      return core::Error("invalid pipe name " + core::Quote(name) + ": must be a single name without separators",
                         core::ErrorKind::kInvalidArgument);
    }
  }
  return core::Ok();
}

// For example, "abc" becomes \\.\pipe\abc.
std::string LocalPipePath(std::string_view name) { return "\\\\.\\pipe\\" + std::string(name); }

// ---------------------------------------------------------------------------------------
// LocalPipeConn

core::Result<std::unique_ptr<LocalPipeConn>> LocalPipeConn::Adopt(int) {
  // Descriptors cannot be adopted here, so this always returns kInvalidArgument.
  return core::Error("pipe: descriptors are not used on this platform", core::ErrorKind::kInvalidArgument);
}

// Takes ownership of the handle. If the closed event cannot be created, c is destroyed on return
// and its destructor closes the handle.
core::Result<std::unique_ptr<LocalPipeConn>> LocalPipeConn::AdoptHandle(void* handle, bool server_end) {
  std::unique_ptr<LocalPipeConn> c(new LocalPipeConn());
  c->handle_ = handle;
  c->server_end_ = server_end;
  c->closed_event_ = win::NewEvent().Release();
  if (c->closed_event_ == nullptr) return win::SystemError("pipe", ::GetLastError());
  return c;
}

LocalPipeConn::~LocalPipeConn() {
  // Close waits for calls in progress and closes the pipe handle. Only after that is the event
  // freed, because those calls wait on it.
  Close();
  if (closed_event_ != nullptr) ::CloseHandle(closed_event_);
}

bool LocalPipeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Enter and Leave count calls in progress so that Close can wait for them. Enter refuses once
// Close has begun, so no new call reaches the handle after that.
bool LocalPipeConn::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void LocalPipeConn::Leave() {
  std::lock_guard lock(mu_);
  // The last call to leave wakes a Close that is waiting.
  if (--active_ == 0) idle_.notify_all();
}

// The order matters. Setting closed_ turns away new calls, the event and CancelIoEx wake blocked
// ones, and only after active_ reaches zero is the handle closed. Closing it earlier would leave a
// call in progress using a closed handle.
void LocalPipeConn::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (closed_event_ != nullptr) ::SetEvent(closed_event_);
  if (handle_ != nullptr) ::CancelIoEx(handle_, nullptr);
  // Woken calls leave at once; the handle is closed when none is using it any more, and
  // the peer then sees the end of the stream after what was already written.
  idle_.wait(lock, [this] { return active_ == 0; });
  if (handle_ != nullptr) {
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }
}

core::Result<std::size_t> LocalPipeConn::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  if (!Enter()) return core::Error("read: use of closed pipe", core::ErrorKind::kEndOfInput);
  // The guard runs Leave on every return path, pairing it with the Enter above.
  struct Guard {
    LocalPipeConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  if (ctx->Done()) return ctx->Err();
  if (n == 0) return std::size_t{0};
  // OverlappedIo waits on this context event and on closed_event_, and woken_by gives the index of
  // the event that woke it: 0 for the context, 1 for Close.
  win::CtxEvent ctx_event(ctx);
  // Caps the request at 1 MiB (64 KiB × 16) so that it fits a DWORD. A 4 GiB buffer asks for 1 MiB
  // and returns what arrived.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, kBufferSize * 16));
  for (;;) {
    auto io = win::OverlappedIo(handle_, false, buf, want, {ctx_event.get(), closed_event_});
    // Bytes that arrived are returned even if a cancel or Close happened at the same time.
    if (io.bytes > 0) return static_cast<std::size_t>(io.bytes);
    if (io.error == 0 || io.error == ERROR_MORE_DATA) continue;  // an empty message: not the end
    // Cancellation is checked first, then Close, then the end of the stream, then any other error.
    // A Close from another thread reports kEndOfInput, which is what the Windows test expects.
    if (io.woken_by == 0 || ctx->Done()) return ctx->Err();
    if (io.woken_by == 1 || Closed()) return core::Error("read: use of closed pipe", core::ErrorKind::kEndOfInput);
    if (IsEndOfPipe(io.error)) return std::size_t{0};
    return win::SystemError("read", io.error);
  }
}

// write_mu_ keeps the chunks of two writers from interleaving. It is taken before Enter, so a
// writer waiting for it is not counted as active and does not hold up Close.
core::Status LocalPipeConn::Write(const core::Ctx& ctx, std::string_view data) {
  std::lock_guard write_lock(write_mu_);
  if (!Enter()) return core::Error("write: use of closed pipe", core::ErrorKind::kEndOfInput);
  struct Guard {
    LocalPipeConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  win::CtxEvent ctx_event(ctx);
  while (!data.empty()) {
    if (ctx->Done()) return ctx->Err();
    // For example, 300005 bytes go out as four chunks of 65536 bytes and one of 37861 bytes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kBufferSize));
    auto io = win::OverlappedIo(handle_, true, const_cast<char*>(data.data()), chunk,
                                {ctx_event.get(), closed_event_});
    // Bytes accepted by a call are consumed before its error is looked at, so a retry resumes
    // after them.
    data.remove_prefix(io.bytes);
    if (io.error == 0) continue;
    if (io.woken_by == 0 || ctx->Done()) return ctx->Err();
    if (io.woken_by == 1 || Closed()) return core::Error("write: use of closed pipe", core::ErrorKind::kEndOfInput);
    if (IsEndOfPipe(io.error)) return core::Error("write: broken pipe", core::ErrorKind::kEndOfInput);
    return win::SystemError("write", io.error);
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------------------
// Dial

core::Result<std::unique_ptr<LocalPipeConn>> DialLocalPipe(const core::Ctx& ctx, std::string_view name,
                                                           std::chrono::milliseconds timeout) {
  // Only waits for a busy instance count against the deadline; every other failure returns at
  // once.
  if (auto st = ValidateLocalPipeName(name); !st) return st.error();
  const std::wstring path = win::Widen(LocalPipePath(name));
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    // Identification level only: the server may learn who we are, never act as us.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // The client end of the pipe, so server_end is false.
    if (h != INVALID_HANDLE_VALUE) return LocalPipeConn::AdoptHandle(h, false);
    DWORD e = ::GetLastError();
    // Every instance busy: wait for the server to offer another. Anything else (no such
    // pipe, no access) is final.
    if (e != ERROR_PIPE_BUSY) return win::SystemError("connect", e);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return core::Error("connect: i/o timeout", core::ErrorKind::kDeadline);
    // Short slices, so that the context is looked at while waiting.
    ::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 50)));
  }
}

// ---------------------------------------------------------------------------------------
// Listener

core::Result<std::unique_ptr<LocalPipeListener>> LocalPipeListener::Listen(std::string_view name) {
  if (auto st = ValidateLocalPipeName(name); !st) return st.error();
  std::unique_ptr<LocalPipeListener> l(new LocalPipeListener());
  l->path_ = LocalPipePath(name);
  // Owner-only access is required. If the descriptor cannot be built, Listen fails rather than
  // falling back to default security.
  l->security_ = OwnerOnlySecurity();
  if (l->security_ == nullptr) {
    return core::Error("listen " + core::Quote(l->path_) + ": owner-only access: " + win::ErrorText(::GetLastError()));
  }
  // First-instance creation: ERROR_ACCESS_DENIED or ERROR_PIPE_BUSY means the name is already
  // served, and Listen reports "pipe in use" with no error kind.
  HANDLE h = NewInstance(win::Widen(l->path_), l->security_, true);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) {
      return core::Error("listen " + core::Quote(l->path_) + ": pipe in use");
    }
    return win::SystemError("listen " + core::Quote(l->path_), e);
  }
  // pending_ is the unconnected instance offered between Accepts. It keeps the name present, so a
  // client finds the pipe busy rather than missing.
  l->pending_ = h;
  l->closed_event_ = win::NewEvent().Release();
  if (l->closed_event_ == nullptr) return win::SystemError("listen", ::GetLastError());
  return l;
}

LocalPipeListener::~LocalPipeListener() {
  Close();
  if (closed_event_ != nullptr) ::CloseHandle(closed_event_);
  if (security_ != nullptr) ::LocalFree(security_);
}

// pending_ is taken under the lock and closed outside it. The event wakes an Accept that is
// blocked waiting for a client.
void LocalPipeListener::Close() {
  HANDLE pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending = pending_;
    pending_ = nullptr;
  }
  if (closed_event_ != nullptr) ::SetEvent(closed_event_);
  // The name goes away with the last instance; one that Accept holds is closed by it.
  if (pending != nullptr) ::CloseHandle(pending);
}

// Takes the pending instance (or creates one), connects it with overlapped I/O while waiting on
// the context and Close, offers a fresh pending instance, and hands out the connected one as the
// server end.
core::Result<std::unique_ptr<LocalPipeConn>> LocalPipeListener::Accept(const core::Ctx& ctx) {
  const std::wstring path = win::Widen(path_);
  win::Handle instance;
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Error("accept: listener closed", core::ErrorKind::kEndOfInput);
    instance.Reset(pending_);
    pending_ = nullptr;
  }
  // Cancelled before waiting: the instance is put back as pending if the slot is free, so the name
  // stays available.
  if (ctx->Done()) {
    std::lock_guard lock(mu_);
    if (!closed_ && pending_ == nullptr) pending_ = instance.Release();
    return ctx->Err();
  }
  // No instance was pending, because another Accept took it or creating its replacement failed, so
  // one is made now.
  if (!instance) {
    instance.Reset(NewInstance(path, security_, false));
    if (!instance) return win::SystemError("accept", ::GetLastError());
  }
  win::CtxEvent ctx_event(ctx);
  win::Handle done = win::NewEvent();
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  bool connected = false;
  if (::ConnectNamedPipe(instance.get(), &ov)) {
    connected = true;
  } else {
    DWORD e = ::GetLastError();
    // A client connected between the instance's creation and this call.
    if (e == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (e != ERROR_IO_PENDING) {
      return win::SystemError("accept", e);
    } else {
      HANDLE handles[3] = {done.get(), ctx_event.get(), closed_event_};
      DWORD r = ::WaitForMultipleObjects(3, handles, FALSE, INFINITE);
      // If anything other than completion woke the wait, the connect is cancelled.
      // GetOverlappedResult with TRUE then waits for it to finish, so ov and the instance are not
      // released while the operation is still in flight.
      if (r != WAIT_OBJECT_0) ::CancelIoEx(instance.get(), &ov);
      DWORD ignored = 0;
      connected = ::GetOverlappedResult(instance.get(), &ov, &ignored, TRUE) != 0;
      if (!connected) {
        DWORD err = ::GetLastError();
        std::lock_guard lock(mu_);
        if (closed_) return core::Error("accept: listener closed", core::ErrorKind::kEndOfInput);
        // A connect aborted by cancellation leaves the instance unconnected. It goes back as
        // pending, which lets the listener serve again after a cancelled Accept. In every other
        // failure it is closed when instance leaves scope.
        if (pending_ == nullptr && err == ERROR_OPERATION_ABORTED) pending_ = instance.Release();
        if (ctx->Done()) return ctx->Err();
        return win::SystemError("accept", err);
      }
    }
  }
  // Offer the next instance before handing this one out, so that a client arriving now
  // finds the pipe busy rather than missing.
  HANDLE next = NewInstance(path, security_, false);
  {
    std::lock_guard lock(mu_);
    // If creation failed, pending_ stays empty and the next Accept creates one. An extra instance
    // is closed if the listener has closed or another Accept has already refilled the slot.
    if (next != INVALID_HANDLE_VALUE) {
      if (closed_ || pending_ != nullptr) {
        ::CloseHandle(next);
      } else {
        pending_ = next;
      }
    }
  }
  // The connected instance becomes the server end of the connection.
  return LocalPipeConn::AdoptHandle(instance.Release(), true);
}

}  // namespace tavrune::platform

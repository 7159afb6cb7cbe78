/*
 * Keeps a bounded string buffer guarded by a mutex and condition variable held in a shared State.
 * Write appends chunks no larger than the free room, Read takes bytes from the front, and each
 * wakes the other. Each call registers a context hook that wakes its wait when the context ends.
 * CloseWrite lets readers drain the rest before they see the end or the error. Close drops
 * everything and fails every later call.
 */
#include "mcp/byte_pipe.h"

#include <algorithm>
#include <cstring>

namespace tavrune::mcp {

namespace {

core::Error ClosedPipe() { return core::Error("io: read/write on closed pipe", core::ErrorKind::kEndOfInput); }

}  // namespace

BytePipe::BytePipe(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), state_(std::make_shared<State>()) {}

core::Status BytePipe::Write(const core::Ctx& ctx, std::string_view data) {
  auto state = state_;
  // The hook takes and releases the mutex before notifying. A waiter that found the context not
  // yet done is therefore already waiting when the notify comes, so the wake-up is not lost.
  core::DoneHook hook = ctx->OnDone([state] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  while (!data.empty()) {
    // Worked case: capacity 4 with 2 bytes buffered and a 5-byte write. The first round appends 2
    // bytes, then waits for the reader, and the remaining 3 go in later rounds. A close in between
    // returns an error, and the bytes already appended stay in the buffer.
    state_->cv.wait(lock, [&] { return closed_ || write_closed_ || buf_.size() < capacity_ || ctx->Done(); });
    if (closed_ || write_closed_) return ClosedPipe();
    if (ctx->Done()) return ctx->Err();
    std::size_t room = capacity_ - buf_.size();
    std::size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    state_->cv.notify_all();
  }
  return core::Ok();
}

core::Result<std::size_t> BytePipe::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  auto state = state_;
  core::DoneHook hook = ctx->OnDone([state] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  // Buffered bytes are served before end-of-write is reported. This way 0 or the writer's error
  // only comes after everything has been drained.
  state_->cv.wait(lock, [&] { return closed_ || !buf_.empty() || write_closed_ || ctx->Done(); });
  if (closed_) return ClosedPipe();
  if (!buf_.empty()) {
    std::size_t k = std::min(n, buf_.size());
    std::memcpy(buf, buf_.data(), k);
    buf_.erase(0, k);
    state_->cv.notify_all();
    return k;
  }
  if (write_closed_) {
    if (write_err_) return *write_err_;
    return std::size_t{0};
  }
  return ctx->Err();
}

void BytePipe::CloseWrite(std::optional<core::Error> err) {
  {
    std::lock_guard lock(state_->mu);
    // Only the first CloseWrite counts, and its error is kept. Calls after Close do nothing.
    if (write_closed_ || closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
  }
  state_->cv.notify_all();
}

void BytePipe::Close() {
  {
    std::lock_guard lock(state_->mu);
    closed_ = true;
    buf_.clear();
  }
  state_->cv.notify_all();
}

}  // namespace tavrune::mcp

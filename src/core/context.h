// Context: cancellation, deadlines and typed values handed down every blocking call.
// Cancelling a context cancels its children at once and runs the hooks registered
// with OnDone, which is how blocked I/O (curl, pipes, child processes) is woken.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>

#include "core/error.h"

namespace tavrune::core {

using SteadyTime = std::chrono::steady_clock::time_point;

class Context;
using Ctx = std::shared_ptr<const Context>;

// Shared cancellation state of a cancellable context and of the value contexts under it.
class CancelState {
 public:
  ~CancelState();
  bool Done() const;
  Error Err() const;
  void Cancel(const Error& err);
  // Runs fn when the state is cancelled (at once, on this thread, if it already is).
  // Returns an id for RemoveHook, 0 when fn already ran.
  std::uint64_t AddHook(std::function<void()> fn);
  void RemoveHook(std::uint64_t id);
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

 private:
  friend class Context;
  friend struct ContextFactory;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool settled_ = false;  // done and the hooks have run
  Error err_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> hooks_;
  std::shared_ptr<CancelState> parent_;
  std::uint64_t parent_hook_ = 0;
};

// RAII registration of a done-hook; unregisters on destruction.
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(std::shared_ptr<CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneHook(DoneHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  DoneHook& operator=(DoneHook&& o) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<CancelState> state_;
  std::uint64_t id_ = 0;
};

template <class T>
struct ValueKey {
  const char* name;
};

class Context {
 public:
  bool Done() const;
  // The reason once Done(): "context canceled" (kCancelled) or "context deadline exceeded" (kDeadline).
  Error Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }
  // Waits until the context ends or d passes; true when the context ended.
  bool Wait(std::chrono::nanoseconds d) const;
  void WaitDone() const;
  // Runs fn once when the context ends (at once if it already has). Background never ends.
  [[nodiscard]] DoneHook OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ValueKey<T>& key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      if (c->key_ == &key) return std::any_cast<T>(&c->value_);
    }
    return nullptr;
  }
  template <class T>
  T ValueOr(const ValueKey<T>& key, T fallback) const {
    const T* v = Value(key);
    return v ? *v : fallback;
  }

 private:
  friend struct ContextFactory;
  Ctx parent_;
  std::shared_ptr<CancelState> state_;  // null for Background
  std::optional<SteadyTime> deadline_;
  const void* key_ = nullptr;
  std::any value_;
};

Error CancelledError();
Error DeadlineError();

Ctx Background();

struct CancelCtx {
  Ctx ctx;
  std::function<void()> cancel;  // safe to call many times and from any thread
};
CancelCtx WithCancel(const Ctx& parent);
CancelCtx WithDeadline(const Ctx& parent, SteadyTime deadline);
CancelCtx WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout);

Ctx WithAnyValue(const Ctx& parent, const void* key, std::any value);
template <class T>
Ctx WithValue(const Ctx& parent, const ValueKey<T>& key, T value) {
  return WithAnyValue(parent, &key, std::any(std::move(value)));
}

}  // namespace tavrune::core

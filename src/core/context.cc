/*
 * Implements trees of cancellable contexts. Each cancel context owns a CancelState holding its
 * done flag, its first error and a map of hooks. A child registers a hook on its parent's state
 * that cancels the child with the parent's error, and removes that hook when it is destroyed;
 * value contexts simply share their parent's state and deadline. Deadlines are fired by one
 * detached timer thread that holds weak pointers. Cancel runs all hooks before it wakes any
 * waiter.
 */
#include "core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace tavrune::core {

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadline); }

CancelState::~CancelState() {
  if (parent_ && parent_hook_ != 0) parent_->RemoveHook(parent_hook_);
}

bool CancelState::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error CancelState::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void CancelState::Cancel(const Error& err) {
  // Only the first call records its error. Hooks are taken out under the lock and run outside it
  // in id order, so a hook may add or remove hooks or cancel other contexts without deadlock.
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    hooks.swap(hooks_);
  }
  // Waiters wake only after the hooks ran: whoever waited for the end may rely on
  // blocked I/O having been woken and the children having been cancelled.
  for (auto& [id, fn] : hooks) fn();
  {
    std::lock_guard lock(mu_);
    settled_ = true;
  }
  cv_.notify_all();
}

// When already done, fn runs at once on the calling thread and 0 is returned, which callers treat
// as "no hook to remove".
std::uint64_t CancelState::AddHook(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      std::uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelState::RemoveHook(std::uint64_t id) {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

bool CancelState::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  // Waits for settled_, not done_, so it returns only after Cancel has run every hook.
  return cv_.wait_for(lock, d, [&] { return settled_; });
}

void CancelState::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return settled_; });
}

// Drops its own hook first, then takes over the other's. o's id is cleared so its Reset removes
// nothing.
DoneHook& DoneHook::operator=(DoneHook&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneHook::Reset() {
  if (state_ && id_ != 0) state_->RemoveHook(id_);
  state_.reset();
  id_ = 0;
}

namespace {

// One process-wide thread fires deadlines; it starts with the first deadline context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // never destroyed: detached thread uses it
    return *timer;
  }
  void Add(SteadyTime when, std::weak_ptr<CancelState> state) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // A later deadline than the one the loop waits for is found when that one is due: only
    // a new earliest one has to wake it (a context per round would wake it every round).
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<CancelState> state;
    // Together with std::greater, this makes the priority queue keep the earliest deadline on top.
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        // A wake-up may come from a notify, a timeout or a spurious wake, so the loop re-reads the
        // top before acting.
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        // Cancel runs hooks, which may create deadline contexts and so call Add; holding mu_
        // through that call would deadlock.
        lock.unlock();
        state->Cancel(DeadlineError());
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

struct ContextFactory {
  static std::shared_ptr<Context> Make() { return std::shared_ptr<Context>(new Context()); }

  static Ctx NewValue(const Ctx& parent, const void* key, std::any value) {
    auto ctx = Make();
    ctx->parent_ = parent;
    ctx->state_ = parent ? parent->state_ : nullptr;
    // Shares the parent's state and deadline, so Done and Err answer as the parent's do.
    ctx->deadline_ = parent ? parent->deadline_ : std::nullopt;
    ctx->key_ = key;
    ctx->value_ = std::move(value);
    return ctx;
  }

  static CancelCtx NewCancel(const Ctx& parent, std::optional<SteadyTime> deadline) {
    auto state = std::make_shared<CancelState>();
    auto ctx = Make();
    ctx->parent_ = parent;
    ctx->state_ = state;
    ctx->deadline_ = parent ? parent->deadline_ : std::nullopt;
    // The tighter deadline wins. For example, a 10 s timeout under a parent due in 5 s keeps the
    // parent's deadline, and this state is queued for it as well.
    if (deadline && (!ctx->deadline_ || *deadline < *ctx->deadline_)) ctx->deadline_ = deadline;
    if (parent && parent->state_) {
      std::weak_ptr<CancelState> weak = state;
      std::shared_ptr<CancelState> pstate = parent->state_;
      state->parent_ = pstate;
      std::weak_ptr<CancelState> weak_parent = pstate;
      // The hook holds only weak pointers, so the parent never keeps the child alive, and the
      // child takes the parent's error. If the parent is already done, the hook runs at once and
      // the returned id is 0.
      std::uint64_t id = pstate->AddHook([weak, weak_parent] {
        auto s = weak.lock();
        auto p = weak_parent.lock();
        if (s && p) s->Cancel(p->Err());
      });
      std::lock_guard lock(state->mu_);
      state->parent_hook_ = id;
    }
    if (ctx->deadline_) {
      // A deadline that has already passed cancels at once instead of being queued.
      if (std::chrono::steady_clock::now() >= *ctx->deadline_) {
        state->Cancel(DeadlineError());
      } else {
        DeadlineTimer::Get().Add(*ctx->deadline_, state);
      }
    }
    std::weak_ptr<CancelState> weak = state;
    // Holds a weak pointer, so calling cancel after the context is gone does nothing. After a
    // deadline has fired, the deadline error stays, since Cancel keeps only the first error.
    return CancelCtx{ctx, [weak] {
                       if (auto s = weak.lock()) s->Cancel(CancelledError());
                     }};
  }
};

bool Context::Done() const { return state_ && state_->Done(); }

Error Context::Err() const {
  if (!state_) return Error();
  return state_->Err();
}

// Without a state nothing can end the wait, so it sleeps all of d and returns false.
bool Context::Wait(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return state_->WaitFor(d);
}

void Context::WaitDone() const {
  if (!state_) {
    // A context with no state, such as Background or a value child of it, never ends, so this
    // blocks forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state_->Wait();
}

DoneHook Context::OnDone(std::function<void()> fn) const {
  // Without a state the context never ends, so fn never runs.
  if (!state_) return DoneHook();
  std::uint64_t id = state_->AddHook(std::move(fn));
  return DoneHook(state_, id);
}

Ctx Background() {
  static const Ctx bg = ContextFactory::Make();
  return bg;
}

CancelCtx WithCancel(const Ctx& parent) { return ContextFactory::NewCancel(parent, std::nullopt); }

CancelCtx WithDeadline(const Ctx& parent, SteadyTime deadline) {
  return ContextFactory::NewCancel(parent, deadline);
}

CancelCtx WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Ctx WithAnyValue(const Ctx& parent, const void* key, std::any value) {
  return ContextFactory::NewValue(parent, key, std::move(value));
}

}  // namespace tavrune::core

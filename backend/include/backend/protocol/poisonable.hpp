// A value behind a mutex that remembers when a holder left abnormally.
//
// `Poisonable<T>` pairs a plain mutex with a "poisoned" mark. The mark is set
// when a `Guard` is destroyed while an exception unwinds through the region
// that holds it, and is never cleared. Taking a poisoned lock still succeeds;
// the guard reports the mark and the taker decides what to skip:
//
//   auto g = state.path_to_id.lock();
//   if (g.poisoned()) return;          // releases the lock on the way out
//   (*g)[path] = id;
//
// or, more briefly, `lock_if_clean()`, which answers nullopt (lock already
// released) when the mark is set.
//
// A holder that only reads (or that has not started changing anything yet)
// says so with a `NoChangeScope` on its thread: an exception that leaves a
// guard while such a scope lives does not poison, because nothing behind the
// lock can be half-changed. Whatever such a holder stores must be stored by
// one final step that cannot throw (a move into an empty slot).
//
//   {
//     NoChangeScope reading;             // a failed read leaves the lock clean
//     result = build_answer(*g);
//   }
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace backend {

namespace detail {
inline thread_local int no_change_scopes = 0;
} // namespace detail

// While one lives on a thread, guards left there by an exception are not
// poisoned (see above). Scopes nest.
class NoChangeScope {
 public:
  NoChangeScope() { ++detail::no_change_scopes; }
  ~NoChangeScope() { --detail::no_change_scopes; }
  NoChangeScope(const NoChangeScope&) = delete;
  NoChangeScope& operator=(const NoChangeScope&) = delete;
};

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // True when the lock was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Releases the lock early (also marks poison when unwinding outside a
    // NoChangeScope).
    void unlock() { release(); }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

    void release() {
      if (!lock_.owns_lock()) return;
      if (std::uncaught_exceptions() > exceptions_ && detail::no_change_scopes == 0)
        owner_->poisoned_.store(true, std::memory_order_release);
      lock_.unlock();
    }

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  template <class... A>
  explicit Poisonable(A&&... a) : value_(std::forward<A>(a)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the lock is held; check `poisoned()` on the guard.
  Guard lock() { return Guard(*this); }
  // The lock, or nullopt (and the lock released again) when poisoned.
  std::optional<Guard> lock_if_clean() {
    Guard g(*this);
    if (g.poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Sets the mark by hand: for a holder that fails without unwinding.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

} // namespace backend

// The engine's one lock (CriticalSection), its scoped holder (CriticalLock) and
// a string that threads share whole (SharedString).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_annotations.h"

namespace velonix {

// The engine's critical section. Re-entrant, because a wrapped call may call
// into a procedure that takes it again. It knows its holder, so that a path
// that must run under it can check that it does.
class CAPABILITY("mutex") CriticalSection {
 public:
  void Enter() ACQUIRE() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }
  void Leave() RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // True (and entered) when no other thread holds it.
  bool TryEnter() TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
    return true;
  }
  // std::lock_guard support.
  void lock() ACQUIRE() { Enter(); }
  void unlock() RELEASE() { Leave(); }

  // True when the calling thread holds the lock.
  [[nodiscard]] bool HeldByMe() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // For a path entered with the lock already held by a caller the analysis
  // cannot see (a worker's wrapper): tells it so, and ends the program when
  // the promise is broken.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
    if (!HeldByMe()) std::terminate();
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::size_t depth_ = 0;  // written only by the holder
};

// Holds a CriticalSection for its lifetime.
class SCOPED_CAPABILITY CriticalLock {
 public:
  explicit CriticalLock(CriticalSection& critical) ACQUIRE(critical) : critical_(critical) {
    critical_.Enter();
  }
  ~CriticalLock() RELEASE() { critical_.Leave(); }
  CriticalLock(const CriticalLock&) = delete;
  CriticalLock& operator=(const CriticalLock&) = delete;

 private:
  CriticalSection& critical_;
};

// A string shared across threads: every read and write is whole.
class SharedString {
 public:
  SharedString() = default;
  SharedString(const SharedString&) = delete;
  SharedString& operator=(const SharedString&) = delete;

  [[nodiscard]] std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void append(const char* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    value_.append(data, n);
  }
  [[nodiscard]] bool empty() const {
    std::lock_guard lock(mutex_);
    return value_.empty();
  }
  [[nodiscard]] bool equals(std::string_view other) const {
    std::lock_guard lock(mutex_);
    return value_ == other;
  }
  // Writes value only while the text is still `expected`; true when written.
  // Lets a worker change its status word without undoing a stop the main
  // thread wrote a moment before.
  bool replace_if(std::string_view expected, std::string value) {
    std::lock_guard lock(mutex_);
    if (value_ != expected) return false;
    value_ = std::move(value);
    return true;
  }
  SharedString& operator=(std::string value) {
    set(std::move(value));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

}  // namespace velonix

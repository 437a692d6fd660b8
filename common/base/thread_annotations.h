// Clang thread-safety annotations, and lock types that carry them.
//
// Under Clang with -Wthread-safety the compiler checks that members marked
// TOLMAR_GUARDED_BY(mu) are only touched with `mu` held. Other compilers see
// plain std::shared_mutex / std::mutex wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TOLMAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLMAR_THREAD_ANNOTATION(x)
#endif

#define TOLMAR_CAPABILITY(x) TOLMAR_THREAD_ANNOTATION(capability(x))
#define TOLMAR_SCOPED_CAPABILITY TOLMAR_THREAD_ANNOTATION(scoped_lockable)
#define TOLMAR_GUARDED_BY(x) TOLMAR_THREAD_ANNOTATION(guarded_by(x))
#define TOLMAR_REQUIRES(...) TOLMAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TOLMAR_REQUIRES_SHARED(...) TOLMAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TOLMAR_ACQUIRE(...) TOLMAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TOLMAR_ACQUIRE_SHARED(...) TOLMAR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TOLMAR_RELEASE(...) TOLMAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TOLMAR_RELEASE_SHARED(...) TOLMAR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TOLMAR_RELEASE_GENERIC(...) TOLMAR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TOLMAR_TRY_ACQUIRE(...) TOLMAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TOLMAR_EXCLUDES(...) TOLMAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TOLMAR_ACQUIRED_BEFORE(...) TOLMAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TOLMAR_ACQUIRED_AFTER(...) TOLMAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

namespace tolmar {

// A reader-writer lock.
class TOLMAR_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() TOLMAR_ACQUIRE() { m_.lock(); }
  void unlock() TOLMAR_RELEASE() { m_.unlock(); }
  void lock_shared() TOLMAR_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() TOLMAR_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// A plain lock.
class TOLMAR_CAPABILITY("mutex") Mutex {
 public:
  void lock() TOLMAR_ACQUIRE() { m_.lock(); }
  void unlock() TOLMAR_RELEASE() { m_.unlock(); }
  bool try_lock() TOLMAR_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for its scope. Also BasicLockable, so a
// std::condition_variable_any can let go of it while it waits; the lock is
// held again whenever the wait returns.
class TOLMAR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TOLMAR_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() TOLMAR_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() TOLMAR_ACQUIRE() { m_.lock(); }
  void unlock() TOLMAR_RELEASE() { m_.unlock(); }

 private:
  Mutex& m_;
};

// A condition variable for a Mutex the caller holds. The caller loops on its
// own condition, so the compiler sees every guarded read under the lock.
class CondVar {
 public:
  void notifyAll() { cv_.notify_all(); }
  void notifyOne() { cv_.notify_one(); }

  // Releases `mu` while it waits and holds it again on return. May wake
  // spuriously.
  void wait(Mutex& mu) TOLMAR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // The same, but false when `deadline` passed first.
  bool waitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) TOLMAR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.m_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

 private:
  std::condition_variable cv_;
};

// Holds a SharedMutex for writing for its scope.
class TOLMAR_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& m) TOLMAR_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriteLock() TOLMAR_RELEASE() { m_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex for reading for its scope.
class TOLMAR_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& m) TOLMAR_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReadLock() TOLMAR_RELEASE() { m_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace tolmar

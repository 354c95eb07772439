// Which lock guards what, written into the types so that clang checks it.
//
// The macros are clang's thread-safety attributes: a member says the mutex
// that guards it (GUARDED_BY), a function the locks it expects held
// (REQUIRES) or must not hold (EXCLUDES), takes (ACQUIRE, TRY_ACQUIRE) or
// gives back (RELEASE).  Built with clang and -Wthread-safety (the build
// option PX_THREAD_SAFETY, a round of the test command), a member read or
// written without its lock, or a function called without the lock it
// requires, is a compile error.  Under GCC the macros are empty: the
// annotations cost nothing and change no code.
//
// A lock many readers may hold at once (px::SharedMutex) guards its members
// the same way: a read needs it held shared or alone, a write alone.
//
// The analysis follows one function at a time and knows a lock only through
// these attributes.  The platform's critical sections carry them
// (platform/sync.h: EnterCriticalSection acquires the section it is given,
// px::ScopedCriticalSection holds it for a scope); std::mutex of the C++
// library does not, so a class whose members are guarded by a standard
// mutex holds a px::Mutex instead (below: the same mutex, annotated).
// Recursive locks are checked as if they were not: a function that takes a
// lock it holds is reported; one it calls taking it again is not (a callee
// that relies on its caller's hold says REQUIRES instead).
//
// NO_THREAD_SAFETY_ANALYSIS is for the few functions whose locking the
// analysis cannot follow (a lock handed from one function to another, a
// constructor or destructor that no other thread can reach yet); each use
// says why in a comment beside it.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock; the text names the kind in the compiler's reports.
#define CAPABILITY(x) PX_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime (a scoped guard).
#define SCOPED_CAPABILITY PX_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only under the lock x.
#define GUARDED_BY(x) PX_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target (not the pointer itself) is guarded by x.
#define PT_GUARDED_BY(x) PX_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds these locks.
#define REQUIRES(...) PX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller holds these locks at least shared.
#define REQUIRES_SHARED(...) PX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes these locks (for a scoped guard's constructor, the
// lock it is given) and returns with them held.
#define ACQUIRE(...) PX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes these locks shared.
#define ACQUIRE_SHARED(...) PX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function gives these locks back (a scoped guard's destructor: none
// named).
#define RELEASE(...) PX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function gives back these locks it held shared.
#define RELEASE_SHARED(...) PX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it answers the first argument (true).
#define TRY_ACQUIRE(...) PX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold these locks (the function takes them itself).
#define EXCLUDES(...) PX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The order of locks: this lock is taken only after (before) the locks
// named.  Checked with -Wthread-safety-beta, where a lock is named the same
// way everywhere (a member, a namespace-scope object, or an accessor that
// answers one through RETURN_CAPABILITY): taking it while one it must come
// before is held is reported.
#define ACQUIRED_AFTER(...) PX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The function answers the lock x (an accessor of a lock).
#define RETURN_CAPABILITY(x) PX_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS PX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace px {

// std::mutex with the attributes: lock, unlock and try_lock, so it serves
// std::lock_guard, std::unique_lock and std::condition_variable_any as a
// standard mutex does (only px::MutexLock is seen by the analysis).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The standard mutex itself, for a std::condition_variable's wait through
  // px::MutexLock::Native.
  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a px::Mutex for a scope.  Native() is the held lock as a
// std::unique_lock, for std::condition_variable::wait: the wait gives the
// mutex back and takes it again before it returns, so the mutex counts as
// held throughout.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.Native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::recursive_mutex with the attributes, for a lock the same thread
// takes again through the functions it calls (each taking it itself).  The
// analysis checks it as a plain mutex: a function that takes it twice
// itself is reported.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

// std::shared_mutex with the attributes: many holders shared, or one alone.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a px::SharedMutex alone for a scope.
class SCOPED_CAPABILITY SharedMutexLock {
 public:
  explicit SharedMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~SharedMutexLock() RELEASE() { mu_.unlock(); }
  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a px::SharedMutex shared for a scope.
class SCOPED_CAPABILITY SharedMutexReadLock {
 public:
  explicit SharedMutexReadLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedMutexReadLock() RELEASE() { mu_.unlock_shared(); }
  SharedMutexReadLock(const SharedMutexReadLock&) = delete;
  SharedMutexReadLock& operator=(const SharedMutexReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a px::RecursiveMutex for a scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

}  // namespace px

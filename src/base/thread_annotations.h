// Locking that clang's thread-safety analysis checks at compile time.
//
// A member marked GUARDED_BY(mu_) may be touched only with mu_ held, and a
// function marked REQUIRES(mu_) only called with it held; a clang build with
// -Wthread-safety (CMake option VORN_THREAD_SAFETY) fails where that is not
// so. Under g++ the macros expand to nothing and Mutex is a plain std::mutex.
//
// Mutex wraps std::mutex because libstdc++'s mutex carries no annotations.
// MutexLock holds it for a scope and may let it go and take it again inside
// that scope; Native() hands std::condition_variable the std::unique_lock it
// waits with. A wait gives the mutex back before it returns, so the analysis,
// which does not look inside wait, still sees it held, as it is. A predicate
// lambda is a function of its own to the analysis and would be checked
// without the lock, so waits loop on their condition in the caller instead;
// a callback run under a lock says so with AssertHeld.
//
// Ownership: a MutexLock must not outlive its Mutex. Threads: any.
#ifndef VORN_BASE_THREAD_ANNOTATIONS_H_
#define VORN_BASE_THREAD_ANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VORN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  VORN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VORN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VORN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vorn {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see
  // so: in a callback that a function holding it calls. Checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go inside the scope, and takes it back.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // For std::condition_variable::wait and wait_for, which return with the
  // mutex held again.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vorn

#endif  // VORN_BASE_THREAD_ANNOTATIONS_H_

// A mutex that clang's thread-safety analysis understands, and one scoped
// holder for it and for every other lock that has lock() and unlock().
#pragma once

#include <mutex>

#if defined(__clang__)
#define VL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VL_THREAD_ANNOTATION(x)
#endif

#define VL_CAPABILITY(x) VL_THREAD_ANNOTATION(capability(x))
#define VL_SCOPED_CAPABILITY VL_THREAD_ANNOTATION(scoped_lockable)
#define VL_GUARDED_BY(x) VL_THREAD_ANNOTATION(guarded_by(x))
#define VL_PT_GUARDED_BY(x) VL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VL_REQUIRES(...) VL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VL_EXCLUDES(...) VL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VL_ACQUIRE(...) VL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VL_RELEASE(...) VL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VL_RETURN_CAPABILITY(x) VL_THREAD_ANNOTATION(lock_returned(x))
#define VL_ASSERT_CAPABILITY(x) VL_THREAD_ANNOTATION(assert_capability(x))

namespace base {

class VL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VL_ACQUIRE() { mutex_.lock(); }
  void unlock() VL_RELEASE() { mutex_.unlock(); }
  // For condition variables, which need the standard type.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a lock (a Mutex, or the audio loop's lock) from its construction to
// the end of its scope: `base::Locked hold(lock);`.
template <typename Lock>
class VL_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Lock& lock) VL_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~Locked() VL_RELEASE() {
    if (held_) {
      lock_.unlock();
    }
  }
  // Lets go for a while, to run work that must not hold the lock.
  void unlock() VL_RELEASE() {
    lock_.unlock();
    held_ = false;
  }
  void lock() VL_ACQUIRE() {
    lock_.lock();
    held_ = true;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Lock& lock_;
  bool held_ = true;
};

}  // namespace base

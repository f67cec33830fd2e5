// platform/linux/pulse (platform::pulse): the audio server through
// libpulse, which PipeWire's pipewire-pulse serves as well. This client is
// what capture (pulse_capture.cpp, the microphone and its tap) and playback
// (pulse_playback.h, the stream that sayline speaks into) share; nothing
// here knows what the audio is for.
//
// One libpulse client, as capture and playback both use it: a threaded
// mainloop with its lock, a context connected without spawning a server, a
// deadline for setting things up, and waits that give up on failure, on the
// deadline or when the caller says so. Capture and playback add only their
// own stream.
//
// Threads: libpulse runs its callbacks on the loop thread with the loop's
// lock held; every other thread takes that lock (`Client::lock()`) around
// every call into libpulse. The context and the deadline sit under it; the
// count of signals under LoopLock::signalLock_; whether the loop thread has
// run is an atomic.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"

namespace platform::pulse {

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* loop) const;
};
// These let go of the callbacks and disconnect before letting go of the
// object, so that nothing calls back into its owner afterwards. Called under
// the loop's lock, or once the loop has stopped.
struct ContextDeleter {
  void operator()(pa_context* context) const;
};
struct StreamDeleter {
  void operator()(pa_stream* stream) const;
};
struct OperationDeleter {
  void operator()(pa_operation* operation) const;
};
using Mainloop = std::unique_ptr<pa_threaded_mainloop, MainloopDeleter>;
using Context = std::unique_ptr<pa_context, ContextDeleter>;
using Stream = std::unique_ptr<pa_stream, StreamDeleter>;
using Operation = std::unique_ptr<pa_operation, OperationDeleter>;

// Lets go of a request whose completion nobody waits for; it still runs.
void forgetOperation(pa_operation* operation);

// The loop's lock, made visible to the thread-safety analysis.
class VL_CAPABILITY("mutex") LoopLock {
 public:
  // A null loop (libpulse could not make one: no descriptor left for it)
  // has nothing to lock, and every use of it fails before it waits.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {}
  void lock() VL_ACQUIRE() {
    if (loop_ != nullptr) {
      pa_threaded_mainloop_lock(loop_);
    }
  }
  void unlock() VL_RELEASE() {
    if (loop_ != nullptr) {
      pa_threaded_mainloop_unlock(loop_);
    }
  }
  // Lets go of the lock until a callback signals.
  void wait() VL_REQUIRES(this);
  // The same, or until `deadline`; false once it has passed.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) VL_REQUIRES(this);
  // The same, or until a moment has passed: the set-up waits check their
  // deadline themselves, so that none depends on the loop thread, which
  // libpulse may report started when no thread was left for it.
  void waitBriefly() VL_REQUIRES(this);
  // Any thread.
  void signal();
  // For libpulse's callbacks, which it calls with the lock held.
  void assertHeld() VL_ASSERT_CAPABILITY(this) {}

 private:
  pa_threaded_mainloop* loop_;
  // Counts the signals; taken after the loop's lock, never before it.
  std::mutex signalLock_;
  std::condition_variable signalled_;
  std::uint64_t signals_ = 0;
};

// A callback of libpulse's whose user data is a LoopLock: wakes the waiter.
void wake(void* lock);

// Whether to stop waiting; asked under the loop's lock.
using Cancelled = std::function<bool()>;

enum class Outcome { ready, failed, cancelled };

class Client {
 public:
  // `name` is the client's name on the server. Connects nothing yet; the
  // loop thread starts with the first connection.
  explicit Client(const char* name);
  // Disconnects, then stops the loop thread. Streams of the client go first.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  LoopLock& lock() VL_RETURN_CAPABILITY(lock_) { return lock_; }
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_.get()); }
  pa_context* context() VL_REQUIRES(lock_) { return context_.get(); }

  // Connects to the server, unless connected, and waits until the context
  // is ready. A connection still being made when the last wait was
  // cancelled is waited for again; a failed one is replaced by a new
  // connection, since a server that has come back needs one. Never starts
  // a server: a missing server is a failure.
  Outcome connect(const Cancelled& cancelled) VL_REQUIRES(lock_);
  // Waits until `stream`, just connected, is ready: a failed stream, a
  // failed context, and the deadline passing are failures.
  Outcome waitUntilReady(pa_stream* stream, const Cancelled& cancelled) VL_REQUIRES(lock_);
  // Waits until the operation has run, or the deadline passes.
  void waitFor(pa_operation* operation) VL_REQUIRES(lock_);

  // Gives what is set up from now on the whole deadline again: each new
  // connection and each new stream gets one.
  void restartDeadline() VL_REQUIRES(lock_);
  [[nodiscard]] bool deadlinePassed() VL_REQUIRES(lock_) {
    return std::chrono::steady_clock::now() >= deadline_;
  }

  // Lets go of the connection; the loop thread stays, idle.
  void disconnect() VL_REQUIRES(lock_) { context_.reset(); }

  // Why the last wait failed, in PulseAudio's words ("Connection refused",
  // "Timeout").
  std::string failure() VL_REQUIRES(lock_) { return failure_; }
  // PulseAudio's words for the context's last error, or for `otherwise`
  // when it has none.
  std::string contextError(int otherwise) VL_REQUIRES(lock_);

 private:
  Outcome fail(int error) VL_REQUIRES(lock_);

  const std::string name_;
  Mainloop loop_;
  LoopLock lock_;
  Context context_ VL_GUARDED_BY(lock_);
  bool loopStarted_ VL_GUARDED_BY(lock_) = false;
  // Set on the loop thread once it runs. libpulse reports the loop started
  // even where no thread could be made for it (a machine out of tasks), and
  // freeing such a loop joins a thread that is not there: a loop whose
  // thread was never seen to run is left to the end of the process, with
  // this flag, which its thread may yet set.
  std::unique_ptr<std::atomic<bool>> loopRan_ = std::make_unique<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point deadline_ VL_GUARDED_BY(lock_);
  std::string failure_ VL_GUARDED_BY(lock_);
};

}  // namespace platform::pulse

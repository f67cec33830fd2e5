// Threads: the synthesizer's worker opens, writes, drains and closes; cut
// comes from the main queue; libpulse calls the callbacks below on its loop
// thread, where they only wake the waiting worker. The context, the stream
// and the operations are guarded by the loop's lock (State::loop).
#include "platform/linux/synthesis_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>

#include "base/mutex.h"

namespace platform::pulse {

namespace {

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* loop) const {
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};
struct ContextDeleter {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamDeleter {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct OperationDeleter {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

using Operation = std::unique_ptr<pa_operation, OperationDeleter>;

// A server that accepts the connection and then never answers would leave a
// text unanswered for libpulse's own 30 s at every step: connecting and
// setting up the stream give up after this long instead.
constexpr pa_usec_t kSetupTimeoutUsec = 5'000'000;

// For requests whose completion nobody waits for.
void letRun(pa_operation* operation) {
  if (operation != nullptr) {
    pa_operation_unref(operation);
  }
}

// Makes the loop's lock visible to the thread-safety analysis.
class CAPABILITY("mutex") LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {}
  void lock() ACQUIRE() { pa_threaded_mainloop_lock(loop_); }
  void unlock() RELEASE() { pa_threaded_mainloop_unlock(loop_); }
  // Lets go of the lock until a callback signals.
  void wait() REQUIRES(this) { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  pa_threaded_mainloop* loop_;
};

class SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(LoopLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~Hold() RELEASE() { lock_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  LoopLock& lock_;
};

void wake(void* userdata) {
  static_cast<LoopLock*>(userdata)->signal();
}

}  // namespace

struct SpeechPlayback::State {
  explicit State(std::uint32_t rate)
      : loop(pa_threaded_mainloop_new()), lock(loop.get()), format{PA_SAMPLE_S16NE, rate, 1} {}

  std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> loop;
  LoopLock lock;
  const pa_sample_spec format;
  std::unique_ptr<pa_context, ContextDeleter> context GUARDED_BY(lock);
  std::unique_ptr<pa_stream, StreamDeleter> stream GUARDED_BY(lock);
  // One timer for the connection or stream being set up; restarted by each
  // new one, so an attempt that outlives a cut keeps its own deadline.
  pa_time_event* setupTimer GUARDED_BY(lock) = nullptr;
  // Set by the timer on the loop thread.
  std::atomic<bool> setupExpired{false};
  bool loopStarted GUARDED_BY(lock) = false;

  void armSetupDeadline() REQUIRES(lock);
  void freeSetupTimer() REQUIRES(lock);

  bool contextReady() REQUIRES(lock) {
    return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY;
  }
  bool streamReady() REQUIRES(lock) {
    return stream && pa_stream_get_state(stream.get()) == PA_STREAM_READY;
  }
  bool connectLocked(const Cancelled& cancelled) REQUIRES(lock);
  bool prepareLocked(const Cancelled& cancelled) REQUIRES(lock);
  void silenceLocked() REQUIRES(lock);
};

void SpeechPlayback::State::armSetupDeadline() {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.get());
  timeval deadline{};
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, kSetupTimeoutUsec);
  setupExpired = false;
  if (setupTimer != nullptr) {
    api->time_restart(setupTimer, &deadline);
    return;
  }
  setupTimer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const timeval* /*time*/,
         void* userdata) {
        auto* state = static_cast<State*>(userdata);
        state->setupExpired = true;
        state->lock.signal();
      },
      this);
}

void SpeechPlayback::State::freeSetupTimer() {
  if (setupTimer != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.get());
    api->time_free(setupTimer);
    setupTimer = nullptr;
  }
}

bool SpeechPlayback::State::connectLocked(const Cancelled& cancelled) {
  if (contextReady()) {
    return true;
  }
  // A connection still being made when its utterance was cut is waited for
  // again; a failed context stays failed, and a server that has come back
  // needs a new one.
  if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()))) {
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "sayline"));
    if (!context) {
      return false;
    }
    pa_context_set_state_callback(
        context.get(), [](pa_context* /*context*/, void* userdata) { wake(userdata); }, &lock);
    // Never start a server of our own: with none running, the host gets its
    // answers without speech rather than a daemon it did not ask for.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      context.reset();
      return false;
    }
    armSetupDeadline();
    // The loop thread starts once libpulse has set up what its first
    // connection needs, so that thread's start orders it for the thread
    // checker, which cannot see libpulse's own atomics.
    if (!loopStarted && pa_threaded_mainloop_start(loop.get()) < 0) {
      context.reset();
      return false;
    }
    loopStarted = true;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) {
      return true;
    }
    if (!PA_CONTEXT_IS_GOOD(state) || setupExpired) {
      context.reset();
      return false;
    }
    if (cancelled()) {
      return false;
    }
    lock.wait();
  }
}

SpeechPlayback::SpeechPlayback(std::uint32_t sampleRate)
    : state_(std::make_unique<State>(sampleRate)) {}

SpeechPlayback::~SpeechPlayback() {
  // The context, stream and timer go before the loop that runs their callbacks.
  Hold hold(state_->lock);
  state_->stream.reset();
  state_->context.reset();
  state_->freeSetupTimer();
}

bool SpeechPlayback::State::prepareLocked(const Cancelled& cancelled) {
  if (stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get()))) {
    return true;
  }
  stream.reset();
  if (!connectLocked(cancelled)) {
    return false;
  }
  stream.reset(pa_stream_new(context.get(), "speech", &format, nullptr));
  if (!stream) {
    return false;
  }
  pa_stream_set_state_callback(
      stream.get(), [](pa_stream* /*stream*/, void* userdata) { wake(userdata); }, &lock);
  pa_stream_set_write_callback(
      stream.get(),
      [](pa_stream* /*stream*/, std::size_t /*bytes*/, void* userdata) { wake(userdata); }, &lock);
  // About 30 ms buffered: enough to ride out scheduling hiccups, little
  // enough that a cut is heard at once.
  const auto unset = static_cast<std::uint32_t>(-1);
  pa_buffer_attr attr{};
  attr.maxlength = unset;
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(30'000, &format));
  attr.prebuf = unset;
  attr.minreq = unset;
  attr.fragsize = unset;
  // The stream stays connected between utterances, corked: that costs no
  // CPU and does not keep the server from suspending, and the server already
  // runs at our latency when the next text comes, instead of taking up to a
  // whole long sink period to notice a new stream.
  if (pa_stream_connect_playback(
          stream.get(), nullptr, &attr,
          static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED),
          nullptr, nullptr) < 0) {
    stream.reset();
    return false;
  }
  armSetupDeadline();
  return true;
}

bool SpeechPlayback::prepare(const Cancelled& cancelled) {
  Hold hold(state_->lock);
  return state_->prepareLocked(cancelled);
}

bool SpeechPlayback::open(const Cancelled& cancelled) {
  State& s = *state_;
  Hold hold(s.lock);
  if (!s.prepareLocked(cancelled)) {
    return false;
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(s.stream.get());
    if (state == PA_STREAM_READY) {
      break;
    }
    if (!PA_STREAM_IS_GOOD(state) || s.setupExpired) {
      s.stream.reset();
      return false;
    }
    // A stream still connecting is kept for the next utterance.
    if (cancelled()) {
      return false;
    }
    s.lock.wait();
  }
  letRun(pa_stream_cork(s.stream.get(), 0, nullptr, nullptr));
  return true;
}

bool SpeechPlayback::write(const std::int16_t* samples, std::size_t count,
                           const Cancelled& cancelled) {
  State& s = *state_;
  Hold hold(s.lock);
  const auto* next = reinterpret_cast<const std::uint8_t*>(samples);
  std::size_t left = count * sizeof(std::int16_t);
  while (left > 0) {
    // Asked under the lock that cut takes, so nothing is written after a cut.
    if (cancelled() || !s.streamReady()) {
      return false;
    }
    std::size_t room = pa_stream_writable_size(s.stream.get());
    if (room == static_cast<std::size_t>(-1)) {
      return false;
    }
    // Whole samples only.
    room &= ~static_cast<std::size_t>(1);
    if (room == 0) {
      s.lock.wait();
      continue;
    }
    const std::size_t bytes = std::min(room, left);
    if (pa_stream_write(s.stream.get(), next, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return false;
    }
    next += bytes;
    left -= bytes;
  }
  return true;
}

bool SpeechPlayback::drain(const Cancelled& cancelled) {
  State& s = *state_;
  Hold hold(s.lock);
  if (!s.streamReady()) {
    return false;
  }
  bool drained = false;
  struct Waiter {
    LoopLock* lock;
    bool* drained;
  } waiter{&s.lock, &drained};
  const Operation operation(pa_stream_drain(
      s.stream.get(),
      [](pa_stream* /*stream*/, int success, void* userdata) {
        auto* w = static_cast<Waiter*>(userdata);
        *w->drained = success != 0;
        w->lock->signal();
      },
      &waiter));
  if (!operation) {
    return false;
  }
  while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
    if (cancelled() || !s.streamReady()) {
      // The callback must not reach a waiter that is gone.
      pa_operation_cancel(operation.get());
      return false;
    }
    s.lock.wait();
  }
  return drained && !cancelled();
}

void SpeechPlayback::State::silenceLocked() {
  if (streamReady()) {
    // Flushing rather than draining: what is buffered is dropped, so the
    // speech ends now instead of after the buffered audio.
    letRun(pa_stream_cork(stream.get(), 1, nullptr, nullptr));
    letRun(pa_stream_flush(stream.get(), nullptr, nullptr));
  }
}

void SpeechPlayback::close() {
  Hold hold(state_->lock);
  state_->silenceLocked();
}

void SpeechPlayback::cut() {
  Hold hold(state_->lock);
  state_->silenceLocked();
  state_->lock.signal();
}

}  // namespace platform::pulse

// Threads: see pulse_client.h. The state callbacks run on the loop thread
// and only wake the waiter, which checks the deadline itself.
#include "platform/linux/pulse/pulse_client.h"

namespace platform::pulse {

namespace {

// A server that accepts the connection and then never answers would hold a
// caller for libpulse's own 30 s at every step: connecting and setting up a
// stream give up after this long instead.
constexpr std::chrono::seconds kSetupTimeout{5};
// The longest a waiter sleeps before it looks at its deadline again.
constexpr std::chrono::milliseconds kLookAgain{50};

}  // namespace

void MainloopDeleter::operator()(pa_threaded_mainloop* loop) const {
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

void ContextDeleter::operator()(pa_context* context) const {
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

void StreamDeleter::operator()(pa_stream* stream) const {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  // Fails harmlessly when the server is already gone.
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void OperationDeleter::operator()(pa_operation* operation) const {
  pa_operation_unref(operation);
}

void forgetOperation(pa_operation* operation) {
  if (operation != nullptr) {
    pa_operation_unref(operation);
  }
}

void wake(void* lock) {
  static_cast<LoopLock*>(lock)->signal();
}

void LoopLock::wait() {
  std::unique_lock<std::mutex> hold(signalLock_);
  const std::uint64_t seen = signals_;
  unlock();
  signalled_.wait(hold, [&] { return signals_ != seen; });
  hold.unlock();
  lock();
}

bool LoopLock::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(signalLock_);
  const std::uint64_t seen = signals_;
  unlock();
  signalled_.wait_until(hold, deadline, [&] { return signals_ != seen; });
  hold.unlock();
  lock();
  return std::chrono::steady_clock::now() < deadline;
}

void LoopLock::waitBriefly() {
  waitUntil(std::chrono::steady_clock::now() + kLookAgain);
}

void LoopLock::signal() {
  {
    const std::lock_guard<std::mutex> hold(signalLock_);
    ++signals_;
  }
  signalled_.notify_all();
}

Client::Client(const char* name)
    : name_(name), loop_(pa_threaded_mainloop_new()), lock_(loop_.get()) {}

Client::~Client() {
  if (!loop_) {
    return;
  }
  bool threadLost = false;
  {
    base::Locked hold(lock_);
    context_.reset();
    threadLost = loopStarted_ && !loopRan_->load();
  }
  if (threadLost) {
    // The loop's start made no thread: nothing runs in it, and freeing it
    // would join what is not there.
    static_cast<void>(loop_.release());
    static_cast<void>(loopRan_.release());
    return;
  }
  // Joins the loop thread; nothing in it waits on the server, so this
  // cannot hang even when the server has died.
  loop_.reset();
}

Outcome Client::fail(int error) {
  failure_ = pa_strerror(error);
  return Outcome::failed;
}

std::string Client::contextError(int otherwise) {
  const int error = context_ ? pa_context_errno(context_.get()) : PA_OK;
  return pa_strerror(error == PA_OK ? otherwise : error);
}

void Client::restartDeadline() {
  deadline_ = std::chrono::steady_clock::now() + kSetupTimeout;
}

Outcome Client::connect(const Cancelled& cancelled) {
  if (!loop_) {
    return fail(PA_ERR_INTERNAL);
  }
  if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
    context_.reset(pa_context_new(api(), name_.c_str()));
    if (!context_) {
      return fail(PA_ERR_INTERNAL);
    }
    pa_context_set_state_callback(
        context_.get(), [](pa_context* /*context*/, void* lock) { wake(lock); }, &lock_);
    // Spawning a server would start a process of ours and let it write to
    // our standard error; a missing server is a failure instead.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const std::string why = contextError(PA_ERR_CONNECTIONREFUSED);
      context_.reset();
      failure_ = why;
      return Outcome::failed;
    }
    restartDeadline();
    // The loop thread starts once libpulse has set up what its first
    // connection needs, so that thread's start orders it for the thread
    // checker, which cannot see libpulse's own atomics.
    if (!loopStarted_) {
      if (pa_threaded_mainloop_start(loop_.get()) < 0) {
        context_.reset();
        return fail(PA_ERR_INTERNAL);
      }
      pa_threaded_mainloop_once_unlocked(
          loop_.get(),
          [](pa_threaded_mainloop* /*loop*/, void* ran) {
            static_cast<std::atomic<bool>*>(ran)->store(true);
          },
          loopRan_.get());
    }
    loopStarted_ = true;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_.get());
    if (state == PA_CONTEXT_READY) {
      return Outcome::ready;
    }
    if (!PA_CONTEXT_IS_GOOD(state) || deadlinePassed()) {
      failure_ = PA_CONTEXT_IS_GOOD(state) ? pa_strerror(PA_ERR_TIMEOUT)
                                           : contextError(PA_ERR_CONNECTIONREFUSED);
      context_.reset();
      return Outcome::failed;
    }
    if (cancelled()) {
      return Outcome::cancelled;
    }
    lock_.waitBriefly();
  }
}

Outcome Client::waitUntilReady(pa_stream* stream, const Cancelled& cancelled) {
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      return Outcome::ready;
    }
    if (!PA_STREAM_IS_GOOD(state) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
      failure_ = contextError(PA_ERR_CONNECTIONTERMINATED);
      return Outcome::failed;
    }
    if (deadlinePassed()) {
      return fail(PA_ERR_TIMEOUT);
    }
    if (cancelled()) {
      return Outcome::cancelled;
    }
    lock_.waitBriefly();
  }
}

void Client::waitFor(pa_operation* operation) {
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !deadlinePassed()) {
    lock_.waitBriefly();
  }
}

}  // namespace platform::pulse

// Threads: the synthesizer's worker opens, writes, drains and closes; cut
// comes from the main queue; libpulse calls the callbacks below on the
// client's loop thread, where they only wake the waiting worker. The stream
// and the operations sit under the client's lock.
#include "platform/linux/pulse/pulse_playback.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/mutex.h"
#include "platform/linux/pulse/pulse_client.h"

namespace platform::pulse {

namespace {

// A server that takes no audio for this long, while a text is written or
// drained, has stopped answering (a stopped process, a session manager gone
// with the stream on no device): the text ends, and gets its "done", rather
// than wait on it for good. It is far longer than any server takes between
// two requests for audio, or to play out what it holds.
constexpr auto kLongestStall = std::chrono::seconds(5);

}  // namespace

struct SpeechPlayback::State {
  explicit State(std::uint32_t rate) : client("sayline"), format{PA_SAMPLE_S16NE, rate, 1} {}

  Client client;
  const pa_sample_spec format;
  Stream stream VL_GUARDED_BY(client.lock());

  bool streamReady() VL_REQUIRES(client.lock()) {
    return stream && pa_stream_get_state(stream.get()) == PA_STREAM_READY;
  }
  bool connectLocked(const Cancelled& cancelled) VL_REQUIRES(client.lock());
  void silenceLocked() VL_REQUIRES(client.lock());
  // The server stopped taking audio: the stream is let go, and the next
  // text starts afresh with a new one.
  void stall() VL_REQUIRES(client.lock()) { stream.reset(); }
};

SpeechPlayback::SpeechPlayback(std::uint32_t sampleRate)
    : state_(std::make_unique<State>(sampleRate)) {}

SpeechPlayback::~SpeechPlayback() {
  // The stream goes before the client whose loop runs its callbacks.
  base::Locked hold(state_->client.lock());
  state_->stream.reset();
}

bool SpeechPlayback::State::connectLocked(const Cancelled& cancelled) {
  if (stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get()))) {
    return true;
  }
  stream.reset();
  // A connection still being made when its utterance was cut is waited for
  // again by the next one.
  if (client.connect(cancelled) != Outcome::ready) {
    return false;
  }
  stream.reset(pa_stream_new(client.context(), "speech", &format, nullptr));
  if (!stream) {
    return false;
  }
  pa_stream_set_state_callback(
      stream.get(), [](pa_stream* /*stream*/, void* lock) { wake(lock); }, &client.lock());
  pa_stream_set_write_callback(
      stream.get(), [](pa_stream* /*stream*/, std::size_t /*bytes*/, void* lock) { wake(lock); },
      &client.lock());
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
  client.restartDeadline();
  return true;
}

bool SpeechPlayback::connect(const Cancelled& cancelled) {
  std::uint32_t rate = 0;
  {
    base::Locked hold(state_->client.lock());
    if (!state_->connectLocked(cancelled)) {
      return false;
    }
    rate = state_->format.rate;
  }
  // The server may take most of a second to settle a new stream's latency,
  // and the first audio played meanwhile sits in its buffers while the start
  // has been reported. A little silence played now takes that wait instead,
  // unless a text comes first.
  const std::vector<std::int16_t> silence(rate / 20, 0);
  if (open(cancelled)) {
    write(silence.data(), silence.size(), cancelled);
    drain(cancelled);
    close();
  }
  return true;
}

bool SpeechPlayback::open(const Cancelled& cancelled) {
  State& s = *state_;
  base::Locked hold(s.client.lock());
  if (!s.connectLocked(cancelled)) {
    return false;
  }
  // A stream still connecting when cut is kept for the next utterance.
  switch (s.client.waitUntilReady(s.stream.get(), cancelled)) {
    case Outcome::ready:
      break;
    case Outcome::failed:
      s.stream.reset();
      return false;
    case Outcome::cancelled:
      return false;
  }
  forgetOperation(pa_stream_cork(s.stream.get(), 0, nullptr, nullptr));
  return true;
}

bool SpeechPlayback::write(const std::int16_t* samples, std::size_t count,
                           const Cancelled& cancelled) {
  State& s = *state_;
  base::Locked hold(s.client.lock());
  const auto* next = reinterpret_cast<const std::uint8_t*>(samples);
  std::size_t left = count * sizeof(std::int16_t);
  auto stalledAt = std::chrono::steady_clock::now() + kLongestStall;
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
      if (std::chrono::steady_clock::now() >= stalledAt) {
        s.stall();
        return false;
      }
      // Briefly, so that a text that comes while the server keeps the
      // warm-up waiting is not kept waiting as long.
      s.client.lock().waitBriefly();
      continue;
    }
    stalledAt = std::chrono::steady_clock::now() + kLongestStall;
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
  base::Locked hold(s.client.lock());
  if (!s.streamReady()) {
    return false;
  }
  bool drained = false;
  struct Waiter {
    LoopLock* lock;
    bool* drained;
  } waiter{&s.client.lock(), &drained};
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
  const auto stalledAt = std::chrono::steady_clock::now() + kLongestStall;
  while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
    if (cancelled() || !s.streamReady()) {
      // The callback must not reach a waiter that is gone.
      pa_operation_cancel(operation.get());
      return false;
    }
    if (std::chrono::steady_clock::now() >= stalledAt) {
      pa_operation_cancel(operation.get());
      s.stall();
      return false;
    }
    s.client.lock().waitBriefly();
  }
  return drained && !cancelled();
}

void SpeechPlayback::State::silenceLocked() {
  if (streamReady()) {
    // Flushing rather than draining: what is buffered is dropped, so the
    // speech ends now instead of after the buffered audio.
    forgetOperation(pa_stream_cork(stream.get(), 1, nullptr, nullptr));
    forgetOperation(pa_stream_flush(stream.get(), nullptr, nullptr));
  }
}

void SpeechPlayback::close() {
  base::Locked hold(state_->client.lock());
  state_->silenceLocked();
}

void SpeechPlayback::cut() {
  base::Locked hold(state_->client.lock());
  state_->silenceLocked();
  state_->client.lock().signal();
}

}  // namespace platform::pulse

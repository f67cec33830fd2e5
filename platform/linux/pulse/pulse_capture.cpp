// Capture from the audio server's default source through libpulse. The
// stream names no source, so the server moves it when the user picks
// another default, and audio keeps flowing from the new one. A stream that
// stops flowing while the server still answers (its session manager gone,
// a source left suspended) is lost input, as a connection that ends is.
//
// Threads: the engine's operations (start, stop, tap changes) run on the main
// queue. libpulse runs every callback on the client's loop thread (the
// capture thread) with the loop's lock held; the main queue takes that lock
// around every call into libpulse. The stream and the startup results
// (sourceFound_, sourceFormat_...) sit under the loop's lock, and so do the
// watch over the flow and its times. Once the stream runs, the capture
// thread alone touches the deinterleaving arrays and the frame counters. The tap handler sits under
// tapLock_, which the capture thread holds while it calls the handler, so removing the tap waits
// out a running call.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/audio_capture.h"
#include "platform/linux/pulse/pulse_client.h"

namespace platform {

namespace {

using pulse::Outcome;

constexpr std::uint32_t kFramesPerBuffer = 2048;
// A stream with no audio this long has stopped flowing...
constexpr pa_usec_t kLongestQuiet = 2 * PA_USEC_PER_SEC;
// ...or, before its first audio from a source, this long: a source may
// deliver in blocks of up to 2 s until it adapts to a new listener (a
// PulseAudio null sink's monitor does).
constexpr pa_usec_t kLongestFirstQuiet = 5 * PA_USEC_PER_SEC;
// ...when the server answers a question within this, so that a server that
// is itself stalled (a stopped or swapped-out process) is waited for.
constexpr pa_usec_t kPromptAnswer = 500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kWatchEvery = 250 * PA_USEC_PER_MSEC;

class PulseCaptureEngine final : public AudioEngine, public AudioInputNode {
 public:
  PulseCaptureEngine() = default;
  PulseCaptureEngine(const PulseCaptureEngine&) = delete;
  PulseCaptureEngine& operator=(const PulseCaptureEngine&) = delete;
  ~PulseCaptureEngine() override { stop(); }

  AudioInputNode& inputNode() override { return *this; }

  void installTapOnBus(int /*bus*/, std::uint32_t /*bufferSize*/,
                       AudioTapHandler handler) override {
    base::Locked hold(tapLock_);
    handler_ = std::move(handler);
  }

  void removeTapOnBus(int /*bus*/) override {
    AudioTapHandler old;
    {
      base::Locked hold(tapLock_);
      old = std::move(handler_);
      handler_ = nullptr;
    }
    // The handler owns the recognition request; let it go outside the lock.
  }

  void prepare() override {}

  bool startAndReturnError(std::string& errorDescription) override {
    base::Locked hold(client_.lock());
    if (running_) {
      return true;
    }
    errorDescription = startLocked();
    if (errorDescription.empty()) {
      running_ = true;
      return true;
    }
    stopLocked();
    return false;
  }

  void stop() override {
    base::Locked hold(client_.lock());
    stopLocked();
  }

 private:
  void stopLocked() VL_REQUIRES(client_.lock()) {
    running_ = false;
    if (watch_ != nullptr) {
      client_.api()->time_free(watch_);
      watch_ = nullptr;
    }
    stream_.reset();
    client_.disconnect();
  }

  // Returns the failure's description, or empty once the stream records.
  std::string startLocked() VL_REQUIRES(client_.lock()) {
    sourceFound_ = lostReported_ = false;
    filled_ = 0;
    sampleTime_ = 0;
    const auto never = [] { return false; };
    // One deadline for the connection, the source and the stream.
    if (client_.connect(never) != Outcome::ready) {
      return client_.failure();
    }

    // The stream takes the source's own rate and channels, so the server
    // does not resample or remix on our behalf.
    const pulse::Operation query(pa_context_get_source_info_by_name(
        client_.context(), "@DEFAULT_SOURCE@", &PulseCaptureEngine::onSourceInfo, this));
    if (!query) {
      return client_.contextError(PA_ERR_INTERNAL);
    }
    client_.waitFor(query.get());
    if (!sourceFound_) {
      if (client_.deadlinePassed()) {
        return pa_strerror(PA_ERR_TIMEOUT);
      }
      return client_.contextError(PA_ERR_NOENTITY);
    }

    pa_sample_spec format = sourceFormat_;
    format.format = PA_SAMPLE_FLOAT32NE;
    channelCount_ = format.channels;
    sampleRate_ = format.rate;
    channelData_.assign(static_cast<std::size_t>(channelCount_) * kFramesPerBuffer, 0.0F);
    channelPointers_.resize(channelCount_);
    for (std::uint32_t channel = 0; channel < channelCount_; ++channel) {
      channelPointers_[channel] = channelData_.data() + (std::size_t{channel} * kFramesPerBuffer);
    }

    stream_.reset(pa_stream_new(client_.context(), "microphone", &format, &sourceMap_));
    if (!stream_) {
      return client_.contextError(PA_ERR_INTERNAL);
    }
    pa_stream_set_state_callback(stream_.get(), &PulseCaptureEngine::onStreamState, this);
    pa_stream_set_read_callback(stream_.get(), &PulseCaptureEngine::onReadable, this);
    pa_stream_set_moved_callback(stream_.get(), &PulseCaptureEngine::onMoved, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_frame_size(&format)) * kFramesPerBuffer;
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    // No source named: the server's default, whichever it is now or later.
    if (pa_stream_connect_record(stream_.get(), nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) <
        0) {
      return client_.contextError(PA_ERR_INTERNAL);
    }
    if (client_.waitUntilReady(stream_.get(), never) != Outcome::ready) {
      return client_.failure();
    }
    lastAudioAt_ = pa_rtclock_now();
    heardSource_ = false;
    asking_ = false;
    watch_ = pa_context_rttime_new(client_.context(), lastAudioAt_ + kWatchEvery,
                                   &PulseCaptureEngine::onWatch, this);
    return {};
  }

  // The callbacks below run on the capture thread with the mainloop lock held.

  // A server that goes away fails the context, and with it the stream.
  static void onStreamState(pa_stream* stream, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->client_.lock().assertHeld();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      engine->noteLost(pa_context_errno(pa_stream_get_context(stream)));
    }
    engine->client_.lock().signal();
  }

  static void onSourceInfo(pa_context* /*context*/, const pa_source_info* info, int eol,
                           void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->client_.lock().assertHeld();
    if (eol == 0 && info != nullptr) {
      engine->sourceFormat_ = info->sample_spec;
      engine->sourceMap_ = info->channel_map;
      engine->sourceFound_ = true;
    }
    engine->client_.lock().signal();
  }

  // Every kWatchEvery while the stream runs: after kLongestQuiet without
  // audio, asks the server a question; a prompt answer means the server
  // runs and the stream has stopped flowing.
  static void onWatch(pa_mainloop_api* /*api*/, pa_time_event* event, const struct timeval* /*tv*/,
                      void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->client_.lock().assertHeld();
    const pa_usec_t now = pa_rtclock_now();
    pa_context* context = engine->client_.context();
    if (engine->running_ && !engine->lostReported_ && !engine->asking_ &&
        now - engine->lastAudioAt_ >= engine->longestQuiet()) {
      if (pa_operation* question =
              pa_context_get_server_info(context, &PulseCaptureEngine::onServerAnswer, engine)) {
        engine->asking_ = true;
        engine->askedAt_ = now;
        pulse::forgetOperation(question);
      }
    }
    pa_context_rttime_restart(context, event, now + kWatchEvery);
  }

  static void onServerAnswer(pa_context* /*context*/, const pa_server_info* info, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->client_.lock().assertHeld();
    engine->asking_ = false;
    const pa_usec_t now = pa_rtclock_now();
    if (info != nullptr && now - engine->askedAt_ < kPromptAnswer &&
        now - engine->lastAudioAt_ >= engine->longestQuiet()) {
      engine->noteLost(PA_ERR_TIMEOUT);
    }
  }

  // The server moved the stream to another source, the new default.
  static void onMoved(pa_stream* /*stream*/, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->client_.lock().assertHeld();
    engine->heardSource_ = false;
    engine->lastAudioAt_ = pa_rtclock_now();
  }

  [[nodiscard]] pa_usec_t longestQuiet() VL_REQUIRES(client_.lock()) {
    return heardSource_ ? kLongestQuiet : kLongestFirstQuiet;
  }

  void noteLost(int error) VL_REQUIRES(client_.lock()) {
    if (!running_ || lostReported_) {
      return;
    }
    lostReported_ = true;
    // The tap is the one thing that reaches the recognition request: the
    // loss travels as its last buffer.
    AudioPCMBuffer buffer;
    buffer.channelCount = channelCount_;
    buffer.sampleRate = sampleRate_;
    buffer.inputLost = true;
    buffer.inputLostDescription = pa_strerror(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error);
    callTap(buffer, AudioTime{sampleTime_});
  }

  static void onReadable(pa_stream* stream, std::size_t /*length*/, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->client_.lock().assertHeld();
    const std::size_t frameBytes = sizeof(float) * engine->channelCount_;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
        return;
      }
      engine->lastAudioAt_ = pa_rtclock_now();
      engine->heardSource_ = true;
      // A hole (no data but a length) is audio the server lost: silence.
      engine->takeFrames(static_cast<const unsigned char*>(data), bytes / frameBytes);
      pa_stream_drop(stream);
    }
  }

  void takeFrames(const unsigned char* interleaved, std::size_t frames) {
    const std::size_t frameBytes = sizeof(float) * channelCount_;
    std::size_t taken = 0;
    while (taken < frames) {
      const std::size_t room = kFramesPerBuffer - filled_;
      const std::size_t count = std::min(room, frames - taken);
      for (std::uint32_t channel = 0; channel < channelCount_; ++channel) {
        float* out = channelPointers_[channel] + filled_;
        if (interleaved == nullptr) {
          std::fill(out, out + count, 0.0F);
          continue;
        }
        const unsigned char* in = interleaved + (taken * frameBytes) + (channel * sizeof(float));
        for (std::size_t frame = 0; frame < count; ++frame) {
          std::memcpy(out + frame, in + (frame * frameBytes), sizeof(float));
        }
      }
      filled_ += count;
      taken += count;
      if (filled_ == kFramesPerBuffer) {
        deliver();
      }
    }
  }

  void deliver() {
    AudioPCMBuffer buffer;
    buffer.floatChannelData = channelPointers_.data();
    buffer.frameLength = kFramesPerBuffer;
    buffer.channelCount = channelCount_;
    buffer.sampleRate = sampleRate_;
    const AudioTime time{sampleTime_};
    sampleTime_ += kFramesPerBuffer;
    filled_ = 0;
    callTap(buffer, time);
  }

  void callTap(const AudioPCMBuffer& buffer, const AudioTime& time) {
    base::Locked hold(tapLock_);
    if (!handler_) {
      return;
    }
    // An exception must not unwind through libpulse's C frames.
    try {
      handler_(buffer, time);
    } catch (...) {
    }
  }

  pulse::Client client_{"voice input"};
  pulse::Stream stream_ VL_GUARDED_BY(client_.lock());
  bool sourceFound_ VL_GUARDED_BY(client_.lock()) = false;
  pa_sample_spec sourceFormat_ VL_GUARDED_BY(client_.lock()){};
  pa_channel_map sourceMap_ VL_GUARDED_BY(client_.lock()){};
  bool running_ VL_GUARDED_BY(client_.lock()) = false;
  bool lostReported_ VL_GUARDED_BY(client_.lock()) = false;
  // The watch over the flow: when audio last came, and the question to the
  // server under way, if any, since when.
  pa_time_event* watch_ VL_GUARDED_BY(client_.lock()) = nullptr;
  pa_usec_t lastAudioAt_ VL_GUARDED_BY(client_.lock()) = 0;
  // Whether audio came from the source the stream is on now.
  bool heardSource_ VL_GUARDED_BY(client_.lock()) = false;
  bool asking_ VL_GUARDED_BY(client_.lock()) = false;
  pa_usec_t askedAt_ VL_GUARDED_BY(client_.lock()) = 0;

  // Set before the stream connects, then the capture thread's alone.
  std::uint32_t channelCount_ = 0;
  double sampleRate_ = 0.0;
  std::vector<float> channelData_;
  std::vector<float*> channelPointers_;
  std::size_t filled_ = 0;
  std::int64_t sampleTime_ = 0;

  base::Mutex tapLock_;
  AudioTapHandler handler_ VL_GUARDED_BY(tapLock_);
};

}  // namespace

std::unique_ptr<AudioEngine> makeAudioEngine() {
  return std::make_unique<PulseCaptureEngine>();
}

}  // namespace platform

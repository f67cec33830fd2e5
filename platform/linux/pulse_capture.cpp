// Capture from the audio server's default source through libpulse.
//
// Threads: the engine's operations (start, stop, tap changes) run on the main
// queue, which owns loop_, context_ and stream_. libpulse runs every callback
// on the threaded mainloop's own thread (the capture thread) with the
// mainloop's lock held; the main queue takes that lock around every call into
// libpulse while the loop runs. The capture thread alone touches the
// deinterleaving arrays and the frame counters once the stream runs; the
// startup results (contextState_, streamState_, sourceFormat_...) are written
// by callbacks and read by the main queue, both under the mainloop lock. The
// tap handler sits under tapLock_, which the capture thread holds while it
// calls the handler, so removing the tap waits out a running call.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/audio_capture.h"

namespace platform {

namespace {

constexpr std::uint32_t kFramesPerBuffer = 2048;
// A server that accepts the connection but never answers must not hold the
// main queue for ever.
constexpr pa_usec_t kStartTimeoutUsec = 5'000'000;

struct MainloopFree {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextUnref {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};
struct StreamUnref {
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};
struct OperationUnref {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using OperationRef = std::unique_ptr<pa_operation, OperationUnref>;

class PulseCaptureEngine final : public AudioEngine, public AudioInputNode {
 public:
  PulseCaptureEngine() = default;
  PulseCaptureEngine(const PulseCaptureEngine&) = delete;
  PulseCaptureEngine& operator=(const PulseCaptureEngine&) = delete;
  ~PulseCaptureEngine() override { stop(); }

  AudioInputNode& inputNode() override { return *this; }

  void installTapOnBus(int /*bus*/, std::uint32_t /*bufferSize*/,
                       AudioTapHandler handler) override {
    MutexLock hold(tapLock_);
    handler_ = std::move(handler);
  }

  void removeTapOnBus(int /*bus*/) override {
    AudioTapHandler old;
    {
      MutexLock hold(tapLock_);
      old = std::move(handler_);
      handler_ = nullptr;
    }
    // The handler owns the recognition request; let it go outside the lock.
  }

  void prepare() override {}

  bool startAndReturnError(std::string& errorDescription) override {
    if (loop_) {
      return true;
    }
    errorDescription = start();
    if (errorDescription.empty()) {
      return true;
    }
    stop();
    return false;
  }

  void stop() override {
    if (!loop_) {
      return;
    }
    pa_threaded_mainloop_lock(loop_.get());
    running_ = false;
    if (stream_) {
      pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
      pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
      // Fails harmlessly when the server is already gone.
      pa_stream_disconnect(stream_.get());
    }
    if (context_) {
      pa_context_set_state_callback(context_.get(), nullptr, nullptr);
      pa_context_disconnect(context_.get());
    }
    pa_threaded_mainloop_unlock(loop_.get());
    // Joins the capture thread; nothing in it waits on the server, so this
    // cannot hang even when the server has died.
    pa_threaded_mainloop_stop(loop_.get());
    stream_.reset();
    context_.reset();
    loop_.reset();
  }

 private:
  // Returns the failure's description, or empty once the stream records.
  std::string start() {
    contextState_ = PA_CONTEXT_UNCONNECTED;
    streamState_ = PA_STREAM_UNCONNECTED;
    timedOut_ = sourceFound_ = running_ = lostReported_ = false;
    filled_ = 0;
    sampleTime_ = 0;
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) {
      return pa_strerror(PA_ERR_INTERNAL);
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
    context_.reset(pa_context_new(api, "voice input"));
    if (!context_) {
      return pa_strerror(PA_ERR_INTERNAL);
    }
    pa_context_set_state_callback(context_.get(), &PulseCaptureEngine::onContextState, this);
    // Spawning a server would start a process of ours and let it write to
    // our standard error; a missing server is a start failure instead.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pa_strerror(pa_context_errno(context_.get()));
    }
    if (pa_threaded_mainloop_start(loop_.get()) < 0) {
      return pa_strerror(PA_ERR_INTERNAL);
    }
    pa_threaded_mainloop_lock(loop_.get());
    std::string failure = startLocked(api);
    if (failure.empty()) {
      running_ = true;
    }
    pa_threaded_mainloop_unlock(loop_.get());
    return failure;
  }

  // Runs on the main queue with the mainloop lock held.
  std::string startLocked(pa_mainloop_api* api) {
    pa_time_event* timeout = api->time_new(api, nullptr, &PulseCaptureEngine::onStartTimeout, this);
    armStartTimeout(api, timeout);
    std::string failure = connectStream();
    api->time_free(timeout);
    return failure;
  }

  void armStartTimeout(pa_mainloop_api* api, pa_time_event* timeout) {
    timeval deadline{};
    pa_gettimeofday(&deadline);
    pa_timeval_add(&deadline, kStartTimeoutUsec);
    api->time_restart(timeout, &deadline);
  }

  std::string connectStream() {
    while (contextState_ != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(contextState_)) {
        return pa_strerror(pa_context_errno(context_.get()));
      }
      if (timedOut_) {
        return pa_strerror(PA_ERR_TIMEOUT);
      }
      pa_threaded_mainloop_wait(loop_.get());
    }

    // The stream takes the source's own rate and channels, so the server
    // does not resample or remix on our behalf.
    const OperationRef query(pa_context_get_source_info_by_name(
        context_.get(), "@DEFAULT_SOURCE@", &PulseCaptureEngine::onSourceInfo, this));
    if (!query) {
      return pa_strerror(pa_context_errno(context_.get()));
    }
    while (pa_operation_get_state(query.get()) == PA_OPERATION_RUNNING && !timedOut_) {
      pa_threaded_mainloop_wait(loop_.get());
    }
    if (!sourceFound_) {
      if (timedOut_) {
        return pa_strerror(PA_ERR_TIMEOUT);
      }
      const int error = pa_context_errno(context_.get());
      return pa_strerror(error == PA_OK ? PA_ERR_NOENTITY : error);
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

    stream_.reset(pa_stream_new(context_.get(), "microphone", &format, &sourceMap_));
    if (!stream_) {
      return pa_strerror(pa_context_errno(context_.get()));
    }
    pa_stream_set_state_callback(stream_.get(), &PulseCaptureEngine::onStreamState, this);
    pa_stream_set_read_callback(stream_.get(), &PulseCaptureEngine::onReadable, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_frame_size(&format)) * kFramesPerBuffer;
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_record(stream_.get(), sourceName_.c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      return pa_strerror(pa_context_errno(context_.get()));
    }
    while (streamState_ != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(streamState_) || !PA_CONTEXT_IS_GOOD(contextState_)) {
        return pa_strerror(pa_context_errno(context_.get()));
      }
      if (timedOut_) {
        return pa_strerror(PA_ERR_TIMEOUT);
      }
      pa_threaded_mainloop_wait(loop_.get());
    }
    return {};
  }

  // The callbacks below run on the capture thread with the mainloop lock held.

  static void onStartTimeout(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                             const timeval* /*time*/, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->timedOut_ = true;
    pa_threaded_mainloop_signal(engine->loop_.get(), 0);
  }

  static void onContextState(pa_context* context, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->contextState_ = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(engine->contextState_)) {
      engine->noteLost(pa_context_errno(context));
    }
    pa_threaded_mainloop_signal(engine->loop_.get(), 0);
  }

  static void onStreamState(pa_stream* stream, void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    engine->streamState_ = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(engine->streamState_)) {
      engine->noteLost(pa_context_errno(pa_stream_get_context(stream)));
    }
    pa_threaded_mainloop_signal(engine->loop_.get(), 0);
  }

  static void onSourceInfo(pa_context* /*context*/, const pa_source_info* info, int eol,
                           void* self) {
    auto* engine = static_cast<PulseCaptureEngine*>(self);
    if (eol == 0 && info != nullptr) {
      engine->sourceFormat_ = info->sample_spec;
      engine->sourceMap_ = info->channel_map;
      engine->sourceName_ = info->name;
      engine->sourceFound_ = true;
    }
    pa_threaded_mainloop_signal(engine->loop_.get(), 0);
  }

  void noteLost(int error) {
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
    const std::size_t frameBytes = sizeof(float) * engine->channelCount_;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
        return;
      }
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
    MutexLock hold(tapLock_);
    if (!handler_) {
      return;
    }
    // An exception must not unwind through libpulse's C frames.
    try {
      handler_(buffer, time);
    } catch (...) {
    }
  }

  std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextUnref> context_;
  std::unique_ptr<pa_stream, StreamUnref> stream_;

  // Under the mainloop lock.
  pa_context_state_t contextState_ = PA_CONTEXT_UNCONNECTED;
  pa_stream_state_t streamState_ = PA_STREAM_UNCONNECTED;
  bool timedOut_ = false;
  bool sourceFound_ = false;
  pa_sample_spec sourceFormat_{};
  pa_channel_map sourceMap_{};
  std::string sourceName_;
  bool running_ = false;
  bool lostReported_ = false;

  // Set before the stream connects, then the capture thread's alone.
  std::uint32_t channelCount_ = 0;
  double sampleRate_ = 0.0;
  std::vector<float> channelData_;
  std::vector<float*> channelPointers_;
  std::size_t filled_ = 0;
  std::int64_t sampleTime_ = 0;

  Mutex tapLock_;
  AudioTapHandler handler_ GUARDED_BY(tapLock_);
};

}  // namespace

std::unique_ptr<AudioEngine> makeAudioEngine() {
  return std::make_unique<PulseCaptureEngine>();
}

}  // namespace platform

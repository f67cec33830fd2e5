// Speech recognition with PocketSphinx.
//
// Threads: recognizers, requests and tasks are made and released on the main
// queue. appendAudioPCMBuffer runs on the capture thread: it mixes the buffer
// down into the request's scratch (the capture thread's alone) and hands the
// samples over through a single-producer single-consumer ring; sampleRate_,
// ended_ and reportPartials_ are atomics. Each task runs one recognition
// thread that owns the resampler, the phrase state and, for as long as it
// runs, the recognizer's decoder (Engine::lock). Results are delivered on that
// thread under the task's deliveryLock, which cancel takes to set cancelled_,
// so no delivery starts once cancel has returned.
#include <pocketsphinx.h>
#include <soxr.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/mutex.h"
#include "platform/linux/capture_loss.h"
#include "platform/linux/recognition_engine.h"
#include "platform/linux/recognition_model.h"
#include "platform/linux/recognition_ring.h"
#include "platform/speech_recognition.h"

namespace platform {

namespace {

constexpr std::int64_t kModelRateHz = 16000;
constexpr double kModelRate = kModelRateHz;
// The engine's own file decoder feeds chunks of this size; feeding the same
// keeps its voice activity decisions, and so its accuracy, alike.
constexpr std::size_t kDecodeChunk = 2048;
constexpr std::int64_t kPhraseGapSamples = 2 * kModelRateHz;
// Longer speech is cut, so the search's memory and the re-scoring time stay
// bounded however long someone talks.
constexpr std::int64_t kMaxUtteranceSamples = 20 * kModelRateHz;
// About eleven seconds at 48 kHz: room for a busy machine to fall behind.
constexpr std::size_t kRingSamples = std::size_t{1} << 19;
constexpr std::size_t kReadSamples = 4096;
// Buffers arrive every ~40 ms; waiting this long between looks costs
// nothing noticeable in latency or CPU.
constexpr std::chrono::milliseconds kIdleWait{20};
// Well inside the host's 1.5 s quiet window, which finalizes a transcript.
constexpr std::chrono::milliseconds kUnchangedRepeat{1000};

constexpr int kDecodingNiceness = 10;

constexpr long kAudioInputLostCode = 1101;
constexpr long kRecognitionFailedCode = 1102;

struct SoxrDelete {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

class RingRequest final : public SpeechAudioBufferRecognitionRequest {
 public:
  RingRequest() : ring_(kRingSamples), lossCountAtStart_(capture_link::captureLossCount()) {}

  void setShouldReportPartialResults(bool report) override { reportPartials_.store(report); }
  void setTaskHint(SpeechTaskHint /*hint*/) override {}

  void appendAudioPCMBuffer(const AudioPCMBuffer& buffer) override {
    if (buffer.floatChannelData == nullptr || buffer.channelCount == 0 ||
        buffer.sampleRate <= 0.0) {
      return;
    }
    sampleRate_.store(buffer.sampleRate, std::memory_order_relaxed);
    const float gain = 1.0F / static_cast<float>(buffer.channelCount);
    for (std::uint32_t done = 0; done < buffer.frameLength;) {
      const std::uint32_t count = std::min<std::uint32_t>(buffer.frameLength - done,
                                                          static_cast<std::uint32_t>(mono_.size()));
      for (std::uint32_t frame = 0; frame < count; ++frame) {
        float sum = 0.0F;
        for (std::uint32_t channel = 0; channel < buffer.channelCount; ++channel) {
          sum += buffer.floatChannelData[channel][done + frame];
        }
        mono_[frame] = sum * gain;
      }
      ring_.write(mono_.data(), count);
      done += count;
    }
  }

  void endAudio() override { ended_.store(true, std::memory_order_release); }

  // The recognition thread's side.
  SampleRing& ring() { return ring_; }
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  bool reportsPartials() const { return reportPartials_.load(); }
  bool captureLost() const { return capture_link::captureLossCount() != lossCountAtStart_; }

 private:
  SampleRing ring_;
  const std::uint64_t lossCountAtStart_;
  std::array<float, 2048> mono_{};
  std::atomic<double> sampleRate_{0.0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> reportPartials_{true};
};

// One loaded model. The decoder serves one task at a time.
struct Engine {
  Mutex lock;
  recognition_engine::Config config;
  recognition_engine::Decoder decoder GUARDED_BY(lock);
  // A cancelled task leaves its utterance open, since closing it re-scores
  // the whole utterance and would hold up the cancel; the next task closes it.
  bool utteranceOpen GUARDED_BY(lock) = false;
};

std::string joinWords(const std::string& head, const std::string& tail) {
  if (head.empty()) {
    return tail;
  }
  if (tail.empty()) {
    return head;
  }
  return head + " " + tail;
}

class PocketSphinxTask final : public SpeechRecognitionTask {
 public:
  PocketSphinxTask(Engine& engine, std::shared_ptr<RingRequest> request,
                   SpeechResultHandler handler)
      : engine_(engine), request_(std::move(request)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { runGuarded(); });
  }
  PocketSphinxTask(const PocketSphinxTask&) = delete;
  PocketSphinxTask& operator=(const PocketSphinxTask&) = delete;
  ~PocketSphinxTask() override { cancel(); }

  void cancel() override {
    {
      MutexLock hold(deliveryLock_);
      cancelled_.store(true);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

 private:
  // Runs on the recognition thread from here on.

  void runGuarded() {
    // Decoding is bulk work that the ring lets fall behind for seconds; the
    // capture thread and the level timer must not wait for it on a busy
    // machine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kDecodingNiceness);
    // Nothing may unwind out of the thread.
    try {
      MutexLock hold(engine_.lock);
      run();
    } catch (...) {
    }
  }

  void run() REQUIRES(engine_.lock) {
    ps_decoder_t* decoder = engine_.decoder.get();
    if (engine_.utteranceOpen) {
      ps_end_utt(decoder);
      engine_.utteranceOpen = false;
    }
    if (ps_start_utt(decoder) < 0) {
      deliverError(kRecognitionFailedCode, "Speech recognition could not start");
      return;
    }
    engine_.utteranceOpen = true;
    std::vector<float> input(kReadSamples);
    pcm_.assign(kDecodeChunk + (kReadSamples * 4), 0);
    while (!cancelled_.load()) {
      if (request_->captureLost()) {
        finishAudio();
        deliverError(kAudioInputLostCode,
                     "Audio input was lost: " + capture_link::latestCaptureLoss());
        return;
      }
      // Read before the ring, so audio appended before endAudio is decoded.
      const bool ended = request_->ended();
      const std::size_t count = request_->ring().read(input.data(), input.size());
      if (count == 0) {
        if (ended) {
          finishAudio();
          SpeechRecognitionResult result{phrase_, true};
          deliver(&result, nullptr);
          return;
        }
        std::this_thread::sleep_for(kIdleWait);
        continue;
      }
      resample(input.data(), count);
    }
  }

  void resample(const float* samples, std::size_t count) REQUIRES(engine_.lock) {
    const double rate = request_->sampleRate();
    if (!resampler_ || rate != resamplerRate_) {
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
      io.flags |= SOXR_NO_DITHER;
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      soxr_error_t error = nullptr;
      resampler_.reset(soxr_create(rate, kModelRate, 1, &error, &io, &quality, nullptr));
      resamplerRate_ = rate;
      if (error != nullptr) {
        resampler_.reset();
        return;
      }
    }
    while (count > 0) {
      std::size_t used = 0;
      std::size_t made = 0;
      soxr_process(resampler_.get(), samples, count, &used, pcm_.data() + pcmFill_,
                   pcm_.size() - pcmFill_, &made);
      pcmFill_ += made;
      samples += used;
      count -= used;
      decodeFullChunks();
      if (used == 0 && made == 0) {
        break;
      }
    }
  }

  void decodeFullChunks() REQUIRES(engine_.lock) {
    std::size_t offset = 0;
    while (pcmFill_ - offset >= kDecodeChunk) {
      decode(pcm_.data() + offset, kDecodeChunk);
      offset += kDecodeChunk;
    }
    std::copy(pcm_.begin() + static_cast<std::ptrdiff_t>(offset),
              pcm_.begin() + static_cast<std::ptrdiff_t>(pcmFill_), pcm_.begin());
    pcmFill_ -= offset;
  }

  void decode(const std::int16_t* samples, std::size_t count) REQUIRES(engine_.lock) {
    ps_decoder_t* decoder = engine_.decoder.get();
    ps_process_raw(decoder, samples, count, FALSE, FALSE);
    fedSamples_ += static_cast<std::int64_t>(count);
    const bool speech = ps_get_in_speech(decoder) != 0;
    if (speech && !inUtterance_) {
      inUtterance_ = true;
      utteranceStart_ = fedSamples_;
      if (fedSamples_ - lastUtteranceEnd_ >= kPhraseGapSamples) {
        phrase_.clear();
      }
    }
    if (!inUtterance_) {
      return;
    }
    if (!speech || fedSamples_ - utteranceStart_ >= kMaxUtteranceSamples) {
      endUtterance();
      if (ps_start_utt(decoder) >= 0) {
        engine_.utteranceOpen = true;
      }
      return;
    }
    if (!request_->reportsPartials()) {
      return;
    }
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    const std::string words =
        recognition_model::cleanHypothesis(hypothesis != nullptr ? hypothesis : "");
    if (words.empty()) {
      return;
    }
    std::string text = joinWords(phrase_, words);
    // The voice activity detector may hold an utterance open well after the
    // words stopped changing; the host would take that quiet as the end of
    // the phrase and finalize it before the re-scored words arrive.
    // Repeating the unchanged words keeps the phrase open until the engine
    // closes it.
    if (text == lastDelivered_ &&
        std::chrono::steady_clock::now() - lastDeliveryTime_ < kUnchangedRepeat) {
      return;
    }
    lastDelivered_ = text;
    SpeechRecognitionResult result{std::move(text), false};
    deliver(&result, nullptr);
  }

  // Ends the utterance and delivers the phrase with its re-scored words.
  void endUtterance() REQUIRES(engine_.lock) {
    ps_decoder_t* decoder = engine_.decoder.get();
    ps_end_utt(decoder);
    engine_.utteranceOpen = false;
    inUtterance_ = false;
    lastUtteranceEnd_ = fedSamples_;
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    phrase_ = joinWords(
        phrase_, recognition_model::cleanHypothesis(hypothesis != nullptr ? hypothesis : ""));
    lastDelivered_ = phrase_;
    if (!phrase_.empty()) {
      SpeechRecognitionResult result{phrase_, false};
      deliver(&result, nullptr);
    }
  }

  // Decodes what is left and closes the utterance, for the end of the audio.
  void finishAudio() REQUIRES(engine_.lock) {
    if (pcmFill_ > 0) {
      decode(pcm_.data(), pcmFill_);
      pcmFill_ = 0;
    }
    if (inUtterance_) {
      endUtterance();
    } else if (engine_.utteranceOpen) {
      ps_end_utt(engine_.decoder.get());
      engine_.utteranceOpen = false;
    }
  }

  void deliverError(long code, std::string description) {
    SpeechRecognitionError error{code, std::move(description)};
    deliver(nullptr, &error);
  }

  void deliver(const SpeechRecognitionResult* result, const SpeechRecognitionError* error) {
    lastDeliveryTime_ = std::chrono::steady_clock::now();
    MutexLock hold(deliveryLock_);
    if (cancelled_.load() || !handler_) {
      return;
    }
    handler_(result, error);
  }

  Engine& engine_;
  const std::shared_ptr<RingRequest> request_;
  const SpeechResultHandler handler_;

  Mutex deliveryLock_;
  // Written under deliveryLock_; also read without it, to stop decoding early.
  std::atomic<bool> cancelled_{false};

  // The recognition thread's alone.
  Resampler resampler_;
  double resamplerRate_ = 0.0;
  std::vector<std::int16_t> pcm_;
  std::size_t pcmFill_ = 0;
  std::int64_t fedSamples_ = 0;
  bool inUtterance_ = false;
  std::int64_t utteranceStart_ = 0;
  std::int64_t lastUtteranceEnd_ = -kPhraseGapSamples;
  std::string phrase_;
  std::string lastDelivered_;
  std::chrono::steady_clock::time_point lastDeliveryTime_;

  std::thread thread_;
};

// A task for a request or recognizer that cannot be served: it reports the
// failure once, from its own thread, like any other recognition failure.
class FailedTask final : public SpeechRecognitionTask {
 public:
  explicit FailedTask(SpeechResultHandler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] {
      MutexLock hold(deliveryLock_);
      if (cancelled_ || !handler_) {
        return;
      }
      const SpeechRecognitionError error{kRecognitionFailedCode,
                                         "The speech model could not be loaded"};
      try {
        handler_(nullptr, &error);
      } catch (...) {
      }
    });
  }
  FailedTask(const FailedTask&) = delete;
  FailedTask& operator=(const FailedTask&) = delete;
  ~FailedTask() override { cancel(); }

  void cancel() override {
    {
      MutexLock hold(deliveryLock_);
      cancelled_ = true;
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

 private:
  const SpeechResultHandler handler_;
  Mutex deliveryLock_;
  bool cancelled_ GUARDED_BY(deliveryLock_) = false;
  std::thread thread_;
};

class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketSphinxRecognizer(recognition_model::ModelFiles files) : files_(std::move(files)) {}

  bool isAvailable() override { return load(); }

  std::unique_ptr<SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
      SpeechResultHandler handler) override {
    auto ringRequest = std::dynamic_pointer_cast<RingRequest>(request);
    if (!ringRequest || !load()) {
      return std::make_unique<FailedTask>(std::move(handler));
    }
    return std::make_unique<PocketSphinxTask>(engine_, std::move(ringRequest), std::move(handler));
  }

 private:
  // Loading takes most of a second, so it happens once, on first need.
  bool load() {
    if (loadTried_) {
      return loaded_;
    }
    loadTried_ = true;
    recognition_engine::silenceEngineLog();
    engine_.config = recognition_engine::configure(files_);
    if (!engine_.config) {
      return false;
    }
    MutexLock hold(engine_.lock);
    engine_.decoder.reset(ps_init(engine_.config.get()));
    loaded_ = engine_.decoder != nullptr;
    return loaded_;
  }

  const recognition_model::ModelFiles files_;
  bool loadTried_ = false;
  bool loaded_ = false;
  Engine engine_;
};

}  // namespace

SpeechAuthorizationStatus speechAuthorizationStatus() {
  // Linux has no speech-recognition permission to ask about.
  return SpeechAuthorizationStatus::authorized;
}

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeSpeechAudioBufferRecognitionRequest() {
  return std::make_shared<RingRequest>();
}

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier) {
  auto files = recognition_model::findModel(localeIdentifier, recognition_model::dataDirectories());
  if (!files) {
    return nullptr;
  }
  return std::make_unique<PocketSphinxRecognizer>(std::move(*files));
}

}  // namespace platform

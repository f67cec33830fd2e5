// The engine-neutral recognition driver.
//
// Threads:
// - main queue: recognizers, requests and tasks are made, cancelled and
//   released there.
// - loading thread: one per recognizer, detached. It loads the model and
//   hands the decoder over under LoadedModel::lock; nobody waits for it but the
//   recognition thread.
// - capture thread: Request::appendAudioPCMBuffer mixes each buffer down into
//   the request's scratch (the capture thread's alone) and hands the samples
//   over through a single-producer single-consumer ring. sampleRate_, ended_
//   and reportPartials_ are atomics. A buffer that says the input is lost
//   writes the loss's description once, then publishes inputLost_.
// - recognition thread: one per task, detached. It owns its Recognition (the
//   resampler, the chunk buffer and the phrase state) and, while it runs, the
//   engine's decoder (LoadedModel::lock). It delivers every result. cancel only
//   sets Delivery::cancelled_, an atomic, and never waits for the thread, so
//   the thread may outlive its task, its request field and its recognizer:
//   whatever it touches it holds through shared pointers.
#include "platform/recognition/recognition_driver.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "platform/clock.h"
#include "platform/recognition/sample_ring.h"

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;

// Audio goes to the decoder in pieces this long, two frames of the engine's
// voice activity detector: words and the end of speech are noticed within
// this much of the engine knowing them.
constexpr double kDecodeChunkSec = 0.02;
// Utterances closer than this in the audio make one phrase.
constexpr double kPhraseGapSec = 2.0;
// The host finalizes a transcript by itself 1.5 to 1.7 s after its last
// result. A phrase starts afresh only once this much wall-clock time has
// passed since its last delivery, so its last transcript has surely been
// finalized before the next phrase replaces it.
constexpr std::chrono::seconds kPhraseGapWall{2};
// How long a new phrase waits for that, at the most, on the monotonic clock;
// a wall clock set back would otherwise hold decoding up for as long.
constexpr std::chrono::milliseconds kPhraseWaitLimit{2500};
// Longer speech is cut, so the search's memory and the re-scoring time stay
// bounded however long someone talks.
constexpr double kMaxUtteranceSec = 20.0;
// About eleven seconds at 48 kHz: room for a busy machine to fall behind.
constexpr std::size_t kRingSamples = std::size_t{1} << 19;
constexpr std::size_t kReadSamples = 4096;
constexpr std::size_t kMixSamples = 2048;
// The longest description of a lost input a task reports; the audio server's
// are a few words.
constexpr std::size_t kMaxLossDescription = 256;
// Buffers arrive every ~40 ms; waiting this long between looks costs
// nothing noticeable in latency or CPU.
constexpr std::chrono::milliseconds kIdleWait{20};
// Well inside the host's 1.5 s quiet window, which finalizes a transcript.
constexpr std::chrono::milliseconds kUnchangedRepeat{1000};

// The engine adapts to the microphone's level as it listens. Until it has
// heard one utterance with words, it keeps the audio since shortly before the
// speech began, up to this much, to hear that utterance again once it has.
constexpr double kFirstUtteranceKeepSec = kMaxUtteranceSec + 1.0;
// How much audio before the voice activity detector's start of speech the
// replay starts with: the detector starts speech a little after it begins.
constexpr double kBeforeSpeechSec = 0.5;

constexpr long kAudioInputLostCode = 1101;
constexpr long kRecognitionFailedCode = 1102;
constexpr const char* kModelNotLoaded = "The speech model could not be loaded";
constexpr const char* kCouldNotStart = "Speech recognition could not start";
constexpr const char* kAudioInputLost = "Audio input was lost: ";

struct SoxrDelete {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

class Request final : public SpeechAudioBufferRecognitionRequest {
 public:
  Request() : ring_(kRingSamples) {}

  void setShouldReportPartialResults(bool report) override { reportPartials_.store(report); }
  void setTaskHint(SpeechTaskHint /*hint*/) override {}

  void appendAudioPCMBuffer(const AudioPCMBuffer& buffer) override {
    if (buffer.inputLost) {
      noteInputLost(buffer.inputLostDescription);
      return;
    }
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
  [[nodiscard]] double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }
  [[nodiscard]] bool reportsPartials() const { return reportPartials_.load(); }
  [[nodiscard]] bool inputLost() const { return inputLost_.load(std::memory_order_acquire); }
  // Once inputLost() is true.
  [[nodiscard]] std::string inputLostDescription() const {
    return {lostDescription_.data(), lostDescriptionSize_};
  }

 private:
  // Written once, on the capture thread, before inputLost_ is published.
  void noteInputLost(std::string_view description) {
    if (lossNoted_.exchange(true)) {
      return;
    }
    lostDescriptionSize_ = std::min(description.size(), lostDescription_.size());
    std::copy_n(description.begin(), lostDescriptionSize_, lostDescription_.begin());
    inputLost_.store(true, std::memory_order_release);
  }

  SampleRing ring_;
  std::atomic<bool> lossNoted_{false};
  std::atomic<bool> inputLost_{false};
  std::array<char, kMaxLossDescription> lostDescription_{};
  std::size_t lostDescriptionSize_ = 0;
  std::array<float, kMixSamples> mono_{};
  std::atomic<double> sampleRate_{0.0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> reportPartials_{true};
};

// One model, loaded once, in the background. The decoder serves one
// recognition thread at a time.
struct LoadedModel {
  explicit LoadedModel(std::unique_ptr<TranscriptFormatter> writer)
      : formatter(std::move(writer)) {}

  // Never changes; used on recognition threads.
  const std::unique_ptr<const TranscriptFormatter> formatter;

  Mutex lock;
  std::condition_variable_any loadEnded;
  bool loading GUARDED_BY(lock) = true;
  // Null once loading has failed.
  std::unique_ptr<SpeechDecoder> decoder GUARDED_BY(lock);
  // A cancelled task leaves its utterance open, since closing it re-scores
  // the whole utterance; the next task closes it.
  bool utteranceOpen GUARDED_BY(lock) = false;
};

// The task's handler, shared by the task and its thread.
class Delivery {
 public:
  explicit Delivery(SpeechResultHandler handler) : handler_(std::move(handler)) {}

  void cancel() { cancelled_.store(true); }
  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

  // Starts no delivery once cancel has run. A delivery already under way is
  // not waited for: the host may have stopped reading, and the handler may be
  // blocked writing to it for good.
  void deliver(const SpeechRecognitionResult* result, const SpeechRecognitionError* error) {
    if (cancelled_.load() || !handler_) {
      return;
    }
    // Nothing may unwind out of the recognition thread.
    try {
      handler_(result, error);
    } catch (...) {
    }
  }

 private:
  const SpeechResultHandler handler_;
  std::atomic<bool> cancelled_{false};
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

// One task's recognition, run on its own thread from start to end.
class Recognition {
 public:
  Recognition(std::shared_ptr<LoadedModel> model, std::shared_ptr<Request> request,
              std::shared_ptr<Delivery> delivery)
      : modelOwner_(std::move(model)),
        model_(*modelOwner_),
        request_(std::move(request)),
        delivery_(std::move(delivery)) {}

  void run() {
    try {
      MutexLock hold(model_.lock);
      // The request keeps what capture delivers meanwhile, so speech that
      // began with the process is decoded once the model is there.
      while (model_.loading) {
        if (delivery_->cancelled()) {
          return;
        }
        model_.loadEnded.wait_for(model_.lock, kIdleWait);
      }
      if (!model_.decoder || !request_) {
        deliverError(kRecognitionFailedCode, kModelNotLoaded);
        return;
      }
      recognize();
    } catch (...) {
    }
  }

 private:
  SpeechDecoder& decoder() REQUIRES(model_.lock) { return *model_.decoder; }

  void recognize() REQUIRES(model_.lock) {
    if (model_.utteranceOpen) {
      decoder().endUtterance();
      model_.utteranceOpen = false;
    }
    if (!decoder().startUtterance()) {
      deliverError(kRecognitionFailedCode, kCouldNotStart);
      return;
    }
    model_.utteranceOpen = true;
    decoderRate_ = decoder().sampleRate();
    phraseGapSamples_ = static_cast<std::int64_t>(kPhraseGapSec * decoderRate_);
    maxUtteranceSamples_ = static_cast<std::int64_t>(kMaxUtteranceSec * decoderRate_);
    keepSamples_ = static_cast<std::size_t>(kFirstUtteranceKeepSec * decoderRate_);
    beforeSpeechSamples_ = static_cast<std::size_t>(kBeforeSpeechSec * decoderRate_);
    decodeChunk_ = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lrint(kDecodeChunkSec * decoderRate_)));
    lastWordsEnd_ = -phraseGapSamples_;
    std::vector<float> input(kReadSamples);
    pcm_.assign(decodeChunk_ + (kReadSamples * 4), 0);
    while (!delivery_->cancelled()) {
      if (decoder().lost()) {
        // The engine has gone down on its model: as far as anyone can tell
        // from here, the model did not load after all, and the next task
        // hears the same.
        model_.decoder.reset();
        model_.utteranceOpen = false;
        deliverError(kRecognitionFailedCode, kModelNotLoaded);
        return;
      }
      if (request_->inputLost()) {
        finishAudio();
        deliverError(kAudioInputLostCode, kAudioInputLost + request_->inputLostDescription());
        return;
      }
      // Read before the ring, so audio appended before endAudio is decoded.
      const bool ended = request_->ended();
      const std::size_t count = request_->ring().read(input.data(), input.size());
      if (count == 0) {
        if (ended) {
          finishAudio();
          deliver(phrase_, true);
          return;
        }
        std::this_thread::sleep_for(kIdleWait);
        continue;
      }
      take(input.data(), count);
    }
  }

  // Brings samples at the request's rate to the decoder's rate as 16-bit
  // samples and decodes every full chunk.
  void take(const float* samples, std::size_t count) REQUIRES(model_.lock) {
    const double rate = request_->sampleRate();
    if (rate == decoderRate_) {
      resampler_.reset();
      while (count > 0) {
        const std::size_t n = std::min(count, pcm_.size() - pcmFill_);
        for (std::size_t i = 0; i < n; ++i) {
          const float scaled = std::clamp(samples[i] * 32768.0F, -32768.0F, 32767.0F);
          pcm_[pcmFill_ + i] = static_cast<std::int16_t>(std::lrint(scaled));
        }
        pcmFill_ += n;
        samples += n;
        count -= n;
        decodeFullChunks();
      }
      return;
    }
    if (!resampler_ || rate != resamplerRate_) {
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
      io.flags |= SOXR_NO_DITHER;
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      soxr_error_t error = nullptr;
      resampler_.reset(soxr_create(rate, decoderRate_, 1, &error, &io, &quality, nullptr));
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

  void decodeFullChunks() REQUIRES(model_.lock) {
    std::size_t offset = 0;
    while (pcmFill_ - offset >= decodeChunk_) {
      decode(pcm_.data() + offset, decodeChunk_);
      offset += decodeChunk_;
    }
    std::copy(pcm_.begin() + static_cast<std::ptrdiff_t>(offset),
              pcm_.begin() + static_cast<std::ptrdiff_t>(pcmFill_), pcm_.begin());
    pcmFill_ -= offset;
  }

  void decode(const std::int16_t* samples, std::size_t count) REQUIRES(model_.lock) {
    if (adapting_) {
      keep(samples, count);
    }
    decoder().feed(samples, count);
    fedSamples_ += static_cast<std::int64_t>(count);
    const bool speech = decoder().inSpeech();
    if (speech && !inUtterance_) {
      // What the formatter reads takes a while; speech gives it the time
      // before the first words, long after "ready".
      model_.formatter->prepare();
      inUtterance_ = true;
      keptSpeechStart_ = kept_.size() - std::min(kept_.size(), beforeSpeechSamples_ + count);
      utteranceStart_ = fedSamples_;
      freshPhrase_ = fedSamples_ - lastWordsEnd_ >= phraseGapSamples_;
    }
    if (!inUtterance_) {
      return;
    }
    if (!speech || fedSamples_ - utteranceStart_ >= maxUtteranceSamples_) {
      endUtterance();
      if (decoder().startUtterance()) {
        model_.utteranceOpen = true;
      }
      return;
    }
    if (!request_->reportsPartials()) {
      return;
    }
    const std::string words = decoder().hypothesis();
    if (words.empty() || !beginPhraseIfFresh()) {
      return;
    }
    std::string text = joinWords(phrase_, words);
    // The voice activity detector may hold an utterance open well after the
    // words stopped changing; the host would take that quiet as the end of
    // the phrase and finalize it before the re-scored words arrive.
    // Repeating the unchanged words keeps the phrase open until the engine
    // closes it.
    if (text == lastDelivered_ && lastDeliveryTime_ &&
        wallClockNow() - *lastDeliveryTime_ < kUnchangedRepeat) {
      return;
    }
    deliver(text, false);
  }

  // Ends the utterance and, when its re-scored words change the phrase,
  // delivers the phrase. An utterance without words (a noise) changes
  // nothing, and does not count as speech between phrases.
  void endUtterance() REQUIRES(model_.lock) {
    decoder().endUtterance();
    model_.utteranceOpen = false;
    inUtterance_ = false;
    std::string words = decoder().hypothesis();
    if (!words.empty() && adapting_) {
      words = hearAgain(std::move(words));
    }
    if (words.empty() || !beginPhraseIfFresh()) {
      return;
    }
    phrase_ = joinWords(phrase_, words);
    lastWordsEnd_ = fedSamples_;
    if (phrase_ != lastDelivered_) {
      deliver(phrase_, false);
    }
  }

  // Keeps the audio of the utterance the engine first hears words in. Before
  // speech it keeps only the last moments, since the speech may begin any time.
  void keep(const std::int16_t* samples, std::size_t count) {
    kept_.insert(kept_.end(), samples, samples + count);
    const std::size_t limit = inUtterance_ ? keepSamples_ : 2 * beforeSpeechSamples_;
    if (kept_.size() > limit + beforeSpeechSamples_) {
      const std::size_t drop = kept_.size() - limit;
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      keptSpeechStart_ -= std::min(keptSpeechStart_, drop);
    }
  }

  // Hears the engine's first utterance with words again, now that it has
  // adapted to the microphone: the first hearing is worse than any later one
  // of the same speech. Meanwhile the phrase's words are repeated once a
  // second, so the host does not finalize them before the new ones arrive.
  // The words of the first hearing stand when the second finds none.
  std::string hearAgain(std::string words) REQUIRES(model_.lock) {
    adapting_ = false;
    std::vector<std::int16_t> audio;
    audio.swap(kept_);
    if (!decoder().startUtterance()) {
      return words;
    }
    model_.utteranceOpen = true;
    for (std::size_t done = keptSpeechStart_; done < audio.size(); done += decodeChunk_) {
      if (delivery_->cancelled()) {
        return words;
      }
      decoder().feed(audio.data() + done, std::min(decodeChunk_, audio.size() - done));
      if (request_->reportsPartials() && !lastDelivered_.empty() && lastDeliveryTime_ &&
          wallClockNow() - *lastDeliveryTime_ >= kUnchangedRepeat) {
        deliver(lastDelivered_, false);
      }
    }
    decoder().endUtterance();
    model_.utteranceOpen = false;
    std::string again = decoder().hypothesis();
    return again.empty() ? words : again;
  }

  // An utterance that follows the phrase's last words by the phrase gap in
  // the audio starts a new phrase, once its first words come. When decoding
  // lags, that gap can take much less wall-clock time than the host needs to
  // finalize the old phrase, so the new one waits for it. A clock set back
  // would make that wait endless: past the limit the new words join the old
  // phrase, and nothing is lost either way. False when cancelled meanwhile.
  bool beginPhraseIfFresh() {
    if (!freshPhrase_) {
      return true;
    }
    if (lastDeliveryTime_) {
      const WallTime due = *lastDeliveryTime_ + kPhraseGapWall;
      const MonotonicTime limit = monotonicNow() + kPhraseWaitLimit;
      while (wallClockNow() < due) {
        if (delivery_->cancelled()) {
          return false;
        }
        if (monotonicNow() >= limit) {
          freshPhrase_ = false;
          return true;
        }
        std::this_thread::sleep_for(kIdleWait);
      }
    }
    freshPhrase_ = false;
    phrase_.clear();
    lastDelivered_.clear();
    return true;
  }

  // Decodes what is left and closes the utterance, for the end of the audio.
  void finishAudio() REQUIRES(model_.lock) {
    if (pcmFill_ > 0) {
      decode(pcm_.data(), pcmFill_);
      pcmFill_ = 0;
    }
    if (inUtterance_) {
      endUtterance();
    } else if (model_.utteranceOpen) {
      decoder().endUtterance();
      model_.utteranceOpen = false;
    }
  }

  void deliverError(long code, std::string description) {
    const SpeechRecognitionError error{code, std::move(description)};
    delivery_->deliver(nullptr, &error);
  }

  // Delivers the phrase's words as a person writes them. The time is taken
  // once the handler has returned, so it is never earlier than the moment
  // the host's session stamped the result with.
  void deliver(const std::string& words, bool isFinal) {
    const SpeechRecognitionResult result{model_.formatter->format(words), isFinal};
    delivery_->deliver(&result, nullptr);
    lastDelivered_ = words;
    lastDeliveryTime_ = wallClockNow();
  }

  const std::shared_ptr<LoadedModel> modelOwner_;
  LoadedModel& model_;
  const std::shared_ptr<Request> request_;
  const std::shared_ptr<Delivery> delivery_;

  double decoderRate_ = 0.0;
  std::int64_t phraseGapSamples_ = 0;
  std::int64_t maxUtteranceSamples_ = 0;
  std::size_t decodeChunk_ = 1;
  Resampler resampler_;
  double resamplerRate_ = 0.0;
  std::vector<std::int16_t> pcm_;
  std::size_t pcmFill_ = 0;

  // Positions in the audio, in samples fed to the decoder.
  std::int64_t fedSamples_ = 0;
  bool inUtterance_ = false;
  std::int64_t utteranceStart_ = 0;
  std::int64_t lastWordsEnd_ = 0;
  // The current utterance starts a new phrase once it has words.
  bool freshPhrase_ = false;
  // The engine has not yet heard an utterance with words; the audio it may
  // hear again, and where in it the speech began.
  bool adapting_ = true;
  std::vector<std::int16_t> kept_;
  std::size_t keptSpeechStart_ = 0;
  std::size_t keepSamples_ = 0;
  std::size_t beforeSpeechSamples_ = 0;
  std::string phrase_;
  std::string lastDelivered_;
  std::optional<WallTime> lastDeliveryTime_;
};

class Task final : public SpeechRecognitionTask {
 public:
  explicit Task(std::shared_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() override { cancel(); }

  void cancel() override { delivery_->cancel(); }

 private:
  const std::shared_ptr<Delivery> delivery_;
};

class Recognizer final : public SpeechRecognizer {
 public:
  // Loading takes most of a second, so it happens on a thread of its own and
  // nothing waits for it: not "ready", and not stop, which may come while it
  // runs and leaves it to end in the background.
  Recognizer(std::unique_ptr<SpeechModel> model, std::unique_ptr<TranscriptFormatter> formatter)
      : model_(std::make_shared<LoadedModel>(std::move(formatter))) {
    std::thread([loaded = model_, found = std::move(model)] {
      std::unique_ptr<SpeechDecoder> decoder;
      try {
        decoder = found->load();
      } catch (...) {
      }
      {
        MutexLock hold(loaded->lock);
        loaded->decoder = std::move(decoder);
        loaded->loading = false;
      }
      loaded->loadEnded.notify_all();
    }).detach();
  }

  // The model is there; whether it loads is told to the task's handler.
  bool isAvailable() override { return true; }

  std::unique_ptr<SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
      SpeechResultHandler handler) override {
    auto delivery = std::make_shared<Delivery>(std::move(handler));
    // A request made elsewhere cannot be served; the thread reports that.
    std::thread([recognition = std::make_unique<Recognition>(
                     model_, std::dynamic_pointer_cast<Request>(request), delivery)] {
      recognition->run();
    }).detach();
    return std::make_unique<Task>(std::move(delivery));
  }

 private:
  const std::shared_ptr<LoadedModel> model_;
};

}  // namespace

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeRequest() {
  return std::make_shared<Request>();
}

std::unique_ptr<SpeechRecognizer> makeRecognizer(std::unique_ptr<SpeechModel> model,
                                                 std::unique_ptr<TranscriptFormatter> formatter) {
  return std::make_unique<Recognizer>(std::move(model), std::move(formatter));
}

}  // namespace platform::recognition

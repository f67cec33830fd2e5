// Threads: see sherpa_onnx_decoder.h.
#include "platform/linux/offline/sherpa_onnx_decoder.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::offline {

namespace {

// Turns the 16-bit samples of one speech segment into text with sherpa-onnx's offline recognizer,
// for a Whisper or a Moonshine model. loadModel creates the recognizer and hands it to a decoder,
// which gathers samples from startSegment on. Each decode runs over the whole segment gathered so
// far and keeps the samples, so a growing segment can be decoded again and again, until the next
// startSegment drops them. Nothing here locks, so calls on one decoder must not overlap.
constexpr int kModelRate = 16000;
// Whisper hears its end of text best after silence: sherpa-onnx adds ten
// seconds of it (1000 feature frames) unless told otherwise. While a
// segment grows, half a second does, at half the cost or less of a short
// segment's decode. Moonshine hears the audio as it is.
constexpr std::int32_t kLastPadding = 1000;
constexpr std::int32_t kGrowingPadding = 300;

// unique_ptr calls a deleter only for a pointer that is not null, so what a failed create returns
// can be held and tested like any other.
struct RecognizerDelete {
  void operator()(const SherpaOnnxOfflineRecognizer* recognizer) const {
    SherpaOnnxDestroyOfflineRecognizer(recognizer);
  }
};
struct StreamDelete {
  void operator()(const SherpaOnnxOfflineStream* stream) const {
    SherpaOnnxDestroyOfflineStream(stream);
  }
};
struct ResultDelete {
  void operator()(const SherpaOnnxOfflineRecognizerResult* result) const {
    SherpaOnnxDestroyOfflineRecognizerResult(result);
  }
};
using Recognizer = std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDelete>;
using Stream = std::unique_ptr<const SherpaOnnxOfflineStream, StreamDelete>;
using Result = std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDelete>;

// The configuration of `files`, pointing at their strings and `provider`,
// which must outlive it.
SherpaOnnxOfflineRecognizerConfig configFor(const ModelFiles& files, int threads,
                                            const std::string& provider) {
  // The braces zero every field, so what is not set below reaches the library as null or 0, not as
  // stray memory.
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = kModelRate;
  config.feat_config.feature_dim = 80;
  if (files.family == ModelFamily::whisper) {
    config.model_config.whisper.encoder = files.encoder.c_str();
    config.model_config.whisper.decoder = files.decoder.c_str();
    config.model_config.whisper.language = files.language.c_str();
    config.model_config.whisper.task = "transcribe";
    config.model_config.whisper.tail_paddings = kLastPadding;
    config.model_config.model_type = "whisper";
  } else {
    config.model_config.moonshine.encoder = files.encoder.c_str();
    config.model_config.moonshine.merged_decoder = files.decoder.c_str();
  }
  config.model_config.tokens = files.tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.provider = provider.c_str();
  config.decoding_method = "greedy_search";
  return config;
}

class OfflineDecoder final : public recognition::SegmentDecoder {
 public:
  OfflineDecoder(Recognizer recognizer, ModelFiles files, std::string provider, int threads)
      : recognizer_(std::move(recognizer)),
        files_(std::move(files)),
        provider_(std::move(provider)),
        // The strings the configuration points to are this decoder's own.
        config_(configFor(files_, threads, provider_)) {}
  // A copy's configuration would still point at the strings of the decoder it was copied from.
  OfflineDecoder(const OfflineDecoder&) = delete;
  OfflineDecoder& operator=(const OfflineDecoder&) = delete;

  [[nodiscard]] double sampleRate() const override { return kModelRate; }
  void startSegment() override { samples_.clear(); }
  void add(const std::int16_t* samples, std::size_t count) override {
    samples_.reserve(samples_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      // Scales to -1.0 up to just under 1.0: -32768 gives -1.0, and 16384 gives 0.5.
      samples_.push_back(static_cast<float>(samples[i]) / 32768.0F);
    }
  }
  std::string decode(bool last) override {
    if (samples_.empty()) {
      return {};
    }
    if (files_.family == ModelFamily::whisper) {
      setPadding(last ? kLastPadding : kGrowingPadding);
    }
    // A new stream for each decode, since the whole segment is handed over again; one used before
    // would already hold its earlier part.
    const Stream stream(SherpaOnnxCreateOfflineStream(recognizer_.get()));
    if (!stream) {
      return {};
    }
    SherpaOnnxAcceptWaveformOffline(stream.get(), kModelRate, samples_.data(),
                                    static_cast<std::int32_t>(samples_.size()));
    SherpaOnnxDecodeOfflineStream(recognizer_.get(), stream.get());
    const Result result(SherpaOnnxGetOfflineStreamResult(stream.get()));
    // The text belongs to the result, which is freed on return, so it is copied out here.
    return result && result->text != nullptr ? std::string(result->text) : std::string();
  }

 private:
  void setPadding(std::int32_t frames) {
    // The recognizer was created with kLastPadding, as config_ was, so the two agree from the
    // start. Decodes that are growing, growing, last set the configuration twice: at the first and
    // at the third.
    if (config_.model_config.whisper.tail_paddings != frames) {
      config_.model_config.whisper.tail_paddings = frames;
      SherpaOnnxOfflineRecognizerSetConfig(recognizer_.get(), &config_);
    }
  }

  const Recognizer recognizer_;
  // Members are initialized in the order declared here: files_ and provider_ must stay above
  // config_, which takes pointers into them.
  const ModelFiles files_;
  const std::string provider_;
  SherpaOnnxOfflineRecognizerConfig config_;
  std::vector<float> samples_;
};

}  // namespace

std::unique_ptr<recognition::SegmentDecoder> loadModel(const ModelFiles& files, int threads,
                                                       const std::string& provider) {
  // This configuration points at the caller's strings and serves only to create the recognizer;
  // the decoder builds its own over its copies, for later changes.
  const SherpaOnnxOfflineRecognizerConfig config = configFor(files, threads, provider);
  Recognizer recognizer(SherpaOnnxCreateOfflineRecognizer(&config));
  if (!recognizer) {
    return nullptr;
  }
  return std::make_unique<OfflineDecoder>(std::move(recognizer), files, provider, threads);
}

}  // namespace platform::offline

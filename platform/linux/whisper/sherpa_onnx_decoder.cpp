// Threads: see sherpa_onnx_decoder.h.
#include "platform/linux/whisper/sherpa_onnx_decoder.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::whisper {

namespace {

// Collects a segment's 16-bit samples as floats and has sherpa-onnx's Whisper recognizer
// transcribe them. loadWhisper builds the recognizer and passes it, with its configuration, to a
// WhisperDecoder. A segment begins with startSegment, grows through add and may be decoded
// repeatedly: decode keeps the samples, so each pass covers everything since the start. The
// configuration is kept after loading because changing the tail padding means handing the whole of
// it to the recognizer again.
constexpr int kWhisperRate = 16000;
// Whisper hears its end of text best after silence: sherpa-onnx adds ten
// seconds of it (1000 feature frames) unless told otherwise. While a
// segment grows, half a second does, at half the cost or less of a short
// segment's decode.
constexpr std::int32_t kLastPadding = 1000;
constexpr std::int32_t kGrowingPadding = 300;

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

class WhisperDecoder final : public recognition::SegmentDecoder {
 public:
  // The copied config still points into the strings loadWhisper was given, which may be gone once
  // it returns. The body runs after files_ and provider_ are built, so it can point config_ at
  // them instead.
  WhisperDecoder(Recognizer recognizer, const SherpaOnnxOfflineRecognizerConfig& config,
                 WhisperFiles files, std::string provider)
      : recognizer_(std::move(recognizer)),
        config_(config),
        files_(std::move(files)),
        provider_(std::move(provider)) {
    // The strings the configuration points to are this decoder's own.
    pointAtOwnStrings();
  }
  // A copied or moved decoder would hold a config_ pointing into another decoder's strings.
  // Declaring these also keeps the compiler from supplying moves.
  WhisperDecoder(const WhisperDecoder&) = delete;
  WhisperDecoder& operator=(const WhisperDecoder&) = delete;

  [[nodiscard]] double sampleRate() const override { return kWhisperRate; }
  void startSegment() override { samples_.clear(); }
  void add(const std::int16_t* samples, std::size_t count) override {
    samples_.reserve(samples_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      // Dividing by 32768 maps the full 16-bit range into [-1, 1): -32768 becomes -1, 16384
      // becomes 0.5.
      samples_.push_back(static_cast<float>(samples[i]) / 32768.0F);
    }
  }
  // An empty string stands for no samples, for a stream or result that could not be had, and for a
  // segment without text; the caller cannot tell them apart.
  std::string decode(bool last) override {
    if (samples_.empty()) {
      return {};
    }
    // Must come before the decode, which runs with the recognizer's current configuration.
    setPadding(last ? kLastPadding : kGrowingPadding);
    // A fresh stream for each decode, since the whole segment is handed over again, not just what
    // was added.
    const Stream stream(SherpaOnnxCreateOfflineStream(recognizer_.get()));
    if (!stream) {
      return {};
    }
    SherpaOnnxAcceptWaveformOffline(stream.get(), kWhisperRate, samples_.data(),
                                    static_cast<std::int32_t>(samples_.size()));
    SherpaOnnxDecodeOfflineStream(recognizer_.get(), stream.get());
    const Result result(SherpaOnnxGetOfflineStreamResult(stream.get()));
    return result && result->text != nullptr ? std::string(result->text) : std::string();
  }

 private:
  // Covers the strings that come from the caller. The task, model type and decoding method are
  // literals, which live as long as the program; any new field set from a caller's string needs a
  // line here.
  void pointAtOwnStrings() {
    config_.model_config.whisper.encoder = files_.encoder.c_str();
    config_.model_config.whisper.decoder = files_.decoder.c_str();
    config_.model_config.whisper.language = files_.language.c_str();
    config_.model_config.tokens = files_.tokens.c_str();
    config_.model_config.provider = provider_.c_str();
  }
  // config_ mirrors what the recognizer was last given, so an unchanged padding costs no call.
  // After loading with 1000, the first growing decode sets 300, further ones skip the call, and
  // the last one sets 1000 again.
  void setPadding(std::int32_t frames) {
    if (config_.model_config.whisper.tail_paddings != frames) {
      config_.model_config.whisper.tail_paddings = frames;
      SherpaOnnxOfflineRecognizerSetConfig(recognizer_.get(), &config_);
    }
  }

  const Recognizer recognizer_;
  SherpaOnnxOfflineRecognizerConfig config_;
  const WhisperFiles files_;
  const std::string provider_;
  std::vector<float> samples_;
};

}  // namespace

std::unique_ptr<recognition::SegmentDecoder> loadWhisper(const WhisperFiles& files, int threads,
                                                         const std::string& provider) {
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = kWhisperRate;
  config.feat_config.feature_dim = 80;
  config.model_config.whisper.encoder = files.encoder.c_str();
  config.model_config.whisper.decoder = files.decoder.c_str();
  config.model_config.whisper.language = files.language.c_str();
  config.model_config.whisper.task = "transcribe";
  // The decoder's copy starts with this value too, so setPadding's first comparison matches the
  // recognizer's real state.
  config.model_config.whisper.tail_paddings = kLastPadding;
  config.model_config.tokens = files.tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.provider = provider.c_str();
  config.model_config.model_type = "whisper";
  config.decoding_method = "greedy_search";
  Recognizer recognizer(SherpaOnnxCreateOfflineRecognizer(&config));
  if (!recognizer) {
    return nullptr;
  }
  // files and provider are copied into the decoder, so the caller need not keep them.
  return std::make_unique<WhisperDecoder>(std::move(recognizer), config, files, provider);
}

}  // namespace platform::whisper

// Threads: see sherpa_onnx_voice.h.
#include "platform/linux/voices/sherpa_onnx_voice.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <algorithm>
#include <cmath>

namespace platform::voices::piper {

namespace {

// Turns one sentence's phonemes into 16-bit audio through sherpa-onnx's C API. VitsVoice::load
// creates the synthesizer and hands it to a SherpaVitsVoice, whose synthesize converts the
// generated floats to integers. The deleters return sherpa-onnx's objects to its own destroy
// calls, on early returns too.
struct TtsDeleter {
  void operator()(const SherpaOnnxOfflineTts* tts) const { SherpaOnnxDestroyOfflineTts(tts); }
};
struct AudioDeleter {
  void operator()(const SherpaOnnxGeneratedAudio* audio) const {
    SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
  }
};

class SherpaVitsVoice final : public VitsVoice {
 public:
  // Reads the rate through tts_, as the parameter is already moved from, so tts_ must stay
  // declared before rate_. A negative rate becomes 0 instead of wrapping to a huge unsigned value.
  explicit SherpaVitsVoice(std::unique_ptr<const SherpaOnnxOfflineTts, TtsDeleter> tts)
      : tts_(std::move(tts)),
        rate_(static_cast<std::uint32_t>(std::max(0, SherpaOnnxOfflineTtsSampleRate(tts_.get())))) {
  }

  [[nodiscard]] std::uint32_t sampleRate() const override { return rate_; }

  std::optional<std::vector<std::int16_t>> synthesize(const std::vector<std::int32_t>& phonemes,
                                                      float speed) override {
    // Nothing to say is a success with no samples, distinct from the nullopt of a failure.
    if (phonemes.empty()) {
      return std::vector<std::int16_t>();
    }
    SherpaOnnxGenerationConfig config{};
    config.speed = speed;
    config.silence_scale = 1.0F;
    const auto length = static_cast<std::int32_t>(phonemes.size());
    // Borrowed, like the address of length: both must outlive the generate call.
    config.phoneme_codepoints = phonemes.data();
    config.phoneme_codepoints_lens = &length;
    config.phoneme_codepoints_num_sentences = 1;
    const std::unique_ptr<const SherpaOnnxGeneratedAudio, AudioDeleter> audio(
        SherpaOnnxOfflineTtsGenerateWithConfig(tts_.get(), "", &config, nullptr, nullptr));
    if (!audio || audio->n < 0 || (audio->n > 0 && audio->samples == nullptr)) {
      return std::nullopt;
    }
    std::vector<std::int16_t> samples(static_cast<std::size_t>(audio->n));
    std::transform(audio->samples, audio->samples + audio->n, samples.begin(), [](float sample) {
      // std::clamp would let NaN through, so non-finite samples become silence first. 1.5 is
      // clamped to 1 and gives 32767; 0.5 gives 16383.5, rounded to 16384.
      const float clamped = std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F;
      return static_cast<std::int16_t>(std::lround(clamped * 32767.0F));
    });
    return samples;
  }

 private:
  std::unique_ptr<const SherpaOnnxOfflineTts, TtsDeleter> tts_;
  std::uint32_t rate_;
};

}  // namespace

std::unique_ptr<VitsVoice> VitsVoice::load(const VitsFiles& files, int threads,
                                           const std::string& provider) {
  SherpaOnnxOfflineTtsConfig config{};
  config.model.vits.model = files.model.c_str();
  config.model.vits.tokens = files.tokens.c_str();
  config.model.vits.noise_scale = files.noiseScale;
  config.model.vits.noise_scale_w = files.noiseScaleW;
  config.model.vits.length_scale = files.lengthScale;
  config.model.num_threads = threads;
  config.model.provider = provider.c_str();
  config.max_num_sentences = 1;
  std::unique_ptr<const SherpaOnnxOfflineTts, TtsDeleter> tts(SherpaOnnxCreateOfflineTts(&config));
  // A voice without a positive rate is refused here, and the unique_ptr destroys it.
  if (!tts || SherpaOnnxOfflineTtsSampleRate(tts.get()) <= 0) {
    return nullptr;
  }
  return std::make_unique<SherpaVitsVoice>(std::move(tts));
}

}  // namespace platform::voices::piper

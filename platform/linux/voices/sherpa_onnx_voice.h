// sherpa-onnx's offline synthesizer over a Piper voice made for it (a VITS
// model with its tokens): phonemes in, samples out. This file holds
// sherpa-onnx's calls alone.
//
// Threads: a voice is used by one thread at a time; sherpa-onnx runs each
// synthesis on ONNX Runtime's own threads, `threads` of them, and waits for
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::voices::piper {

struct VitsFiles {
  std::string model;
  std::string tokens;
  float noiseScale = 0.667F;
  float noiseScaleW = 0.8F;
  float lengthScale = 1.0F;
};

class VitsVoice {
 public:
  // Null when sherpa-onnx cannot load the files. What sherpa-onnx says as
  // it loads goes to standard error, which a child's is not. `provider` as
  // for loadModel (offline/sherpa_onnx_decoder.h).
  static std::unique_ptr<VitsVoice> load(const VitsFiles& files, int threads,
                                         const std::string& provider);
  virtual ~VitsVoice() = default;

  [[nodiscard]] virtual std::uint32_t sampleRate() const = 0;
  // The audio of one sentence's phonemes, as Unicode code points, at
  // `speed` (1 is the voice's own); nothing when the voice failed on them.
  virtual std::optional<std::vector<std::int16_t>> synthesize(
      const std::vector<std::int32_t>& phonemes, float speed) = 0;
};

}  // namespace platform::voices::piper

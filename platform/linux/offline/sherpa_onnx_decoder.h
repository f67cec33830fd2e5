// sherpa-onnx's offline recognizer over a Whisper or a Moonshine model made
// for it, as a window decoder (recognition/speech_decoder.h): each decode hears the
// whole segment. This file holds sherpa-onnx's calls alone.
//
// Threads: the decoder is used by one thread at a time; sherpa-onnx runs
// each decode on ONNX Runtime's own threads, `threads` of them, and waits
// for them.
#pragma once

#include <memory>
#include <string>

#include "platform/recognition/speech_decoder.h"

namespace platform::offline {

// The model families sherpa-onnx's offline recognizer loads for us.
enum class ModelFamily { whisper, moonshine };

struct ModelFiles {
  ModelFamily family = ModelFamily::whisper;
  std::string encoder;
  std::string decoder;
  std::string tokens;
  // Whisper's: the language to hear ("en", "de"), or empty for a model of
  // one language.
  std::string language;
};

// The decoder, or null when sherpa-onnx cannot load the files. What
// sherpa-onnx says as it loads goes to standard error, which a child's is
// not.
// `provider` is sherpa-onnx's: "cpu", or "cpu:" and the path of a file of
// ONNX Runtime's session settings.
std::unique_ptr<recognition::SegmentDecoder> loadModel(const ModelFiles& files, int threads,
                                                       const std::string& provider);

}  // namespace platform::offline

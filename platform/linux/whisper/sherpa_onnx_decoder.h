// sherpa-onnx's offline recognizer over a Whisper model made for it, as a
// window decoder (recognition/speech_decoder.h): each decode hears the
// whole segment. This file holds sherpa-onnx's calls alone.
//
// Threads: the decoder is used by one thread at a time; sherpa-onnx runs
// each decode on ONNX Runtime's own threads, `threads` of them, and waits
// for them.
#pragma once

#include <memory>
#include <string>

#include "platform/recognition/speech_decoder.h"

namespace platform::whisper {

struct WhisperFiles {
  std::string encoder;
  std::string decoder;
  std::string tokens;
  // The language to hear ("en", "de"), or empty for a model of one language.
  std::string language;
};

// The decoder, or null when sherpa-onnx cannot load the files. What
// sherpa-onnx says as it loads goes to standard error, which a child's is
// not.
// `provider` is sherpa-onnx's: "cpu", or "cpu:" and the path of a file of
// ONNX Runtime's session settings.
std::unique_ptr<recognition::SegmentDecoder> loadWhisper(const WhisperFiles& files, int threads,
                                                         const std::string& provider);

}  // namespace platform::whisper

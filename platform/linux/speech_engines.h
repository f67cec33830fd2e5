// The Linux speech engines under the synthesis driver. Each is made on the
// driver's worker thread and used only there; null when the engine cannot
// start (its data is missing, say).
#pragma once

#include <memory>

#include "platform/synthesis/speech_engine.h"

namespace platform::piper {

// Piper's neural voices through sherpa-onnx, each for the language tags the
// catalogue gives it: null when no voice was fetched (hub_models.h).
std::unique_ptr<synthesis::SpeechEngine> makeEngine();
// Its voices, known before it starts: those fetched.
const synthesis::VoiceTable& voices();

}  // namespace platform::piper

namespace platform::espeak {

// espeak-ng: every language it has a voice for.
std::unique_ptr<synthesis::SpeechEngine> makeEngine();

}  // namespace platform::espeak

namespace platform::flite {

// flite with the US English "slt" voice, for "en-us" and "en" alone.
std::unique_ptr<synthesis::SpeechEngine> makeEngine();
// Its voices, known before it starts.
const synthesis::VoiceTable& voices();

}  // namespace platform::flite

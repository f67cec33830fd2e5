// platform/linux/voices (platform::voices): the speech engines, each in a
// namespace of its own: Piper's neural voices through sherpa-onnx
// (piper_engine.cpp, sherpa_onnx_voice.h) with espeak-ng's phonemes
// (espeak_phonemes.h), flite's US English voice (flite_engine.cpp) and
// espeak-ng's voices (espeak_engine.cpp). Every file named after an engine
// holds that engine's calls alone; the pieces, the pace and the reports are
// the synthesis driver's.
//
// The Linux speech engines under the synthesis driver. Each is made on the
// driver's worker thread and used only there; null when the engine cannot
// start (its data is missing, say).
#pragma once

#include <memory>

#include "platform/synthesis/speech_engine.h"

namespace platform::voices::piper {

// Piper's neural voices through sherpa-onnx, each for the language tags the
// catalogue gives it: null when no voice was fetched (hub_models.h).
std::unique_ptr<synthesis::SpeechEngine> makeEngine();
// Its voices, known before it starts: those fetched.
const synthesis::VoiceTable& voices();

}  // namespace platform::voices::piper

namespace platform::voices::espeak {

// espeak-ng: every language it has a voice for.
std::unique_ptr<synthesis::SpeechEngine> makeEngine();

}  // namespace platform::voices::espeak

namespace platform::voices::flite {

// flite with the US English "slt" voice, for "en-us" and "en" alone.
std::unique_ptr<synthesis::SpeechEngine> makeEngine();
// Its voices, known before it starts.
const synthesis::VoiceTable& voices();

}  // namespace platform::voices::flite

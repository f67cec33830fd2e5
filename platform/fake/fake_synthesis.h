// Controls for the fake speech synthesizer. Its calls go to the shared call
// log (fake_platform.h):
//   makeSpeechSynthesizer, SpeechSynthesizer.setDelegate,
//   SpeechSynthesizer.isSpeaking, SpeechSynthesizer.stopSpeakingAtBoundary(immediate),
//   SpeechUtterance(TEXT), SpeechUtterance.setRate(0.5),
//   SpeechUtterance.setPitchMultiplier(1), voiceWithLanguage(TAG),
//   SpeechUtterance.setVoice(IDENTIFIER), SpeechSynthesizer.speakUtterance(TEXT)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/speech_synthesis.h"

namespace platform::fake {

// Not speaking, no voices, no utterances, no delegate. platform::fake::reset() leaves
// the synthesizer alone.
void resetSynthesis();

// isSpeaking turns true when an utterance is handed over and false at a stop
// or a finish or cancel report; this sets it directly.
void setSpeaking(bool speaking);

// The language tags that have a voice; the fake
// engine's voice for each is named by the tag.
void setVoiceLanguages(std::vector<std::string> tags);

// The utterances handed to speakUtterance, oldest first.
std::vector<std::shared_ptr<platform::SpeechUtterance>> spokenUtterances();

// The fake reports nothing by itself, a stop included: these report on the
// utterance handed over last, to the delegate of the
// synthesizer made last, on the calling thread.
void reportStart();
void reportFinish();
void reportCancel();

}  // namespace platform::fake

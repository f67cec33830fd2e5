// Threads: TTSSession is made on the main thread before the main queue runs
// and used by main-queue tasks alone after that. TTSDelegate's reports run on
// the synthesizer's report thread; they touch nothing but common::emit, which
// serialises its own writes.
#include "common/event.h"
#include "common/language.h"
#include "sayline/sayline.h"

namespace sayline {

void TTSDelegate::didStartSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                          const platform::SpeechUtterance& /*utterance*/) {
  common::emitStarted();
}

// A host cannot tell a finished utterance from a cut-off one: both are "done".
void TTSDelegate::didFinishSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                           const platform::SpeechUtterance& /*utterance*/) {
  common::emitDone();
}

void TTSDelegate::didCancelSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                           const platform::SpeechUtterance& /*utterance*/) {
  common::emitDone();
}

TTSSession::TTSSession() : synthesizer_(platform::makeSpeechSynthesizer()) {
  synthesizer_->setDelegate(&delegate_);
}

void TTSSession::speakText(const std::string& text) {
  mainQueue_.runsHere();
  // The stop and the new utterance go out in one task, so the cut-off always
  // reaches the synthesizer before the text that caused it.
  if (synthesizer_->isSpeaking()) {
    synthesizer_->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
  }
  auto utterance = std::make_shared<platform::SpeechUtterance>(text);
  utterance->setRate(platform::kSpeechUtteranceDefaultSpeechRate);
  utterance->setPitchMultiplier(1.0F);
  // Read afresh for every text. A first language without a voice gets the
  // synthesizer's own choice.
  if (auto voice = platform::voiceWithLanguage(common::firstPreferredLanguage())) {
    utterance->setVoice(std::move(*voice));
  }
  synthesizer_->speakUtterance(std::move(utterance));
}

void TTSSession::stopSpeaking() {
  mainQueue_.runsHere();
  synthesizer_->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
}

}  // namespace sayline

// Threads: speakText runs on the main queue, the only user of `synthesizer`
// after start. TTSDelegate's reports run on the synthesizer's report thread;
// they touch nothing but emit, which serialises its own writes.
#include "common/event.h"
#include "platform/preferred_languages.h"
#include "sayline/sayline.h"

platform::SpeechSynthesizer* synthesizer = nullptr;
TTSDelegate* delegate = nullptr;

namespace {

void emitDone() {
  emit({{"type", std::string("done")}});
}

}  // namespace

void TTSDelegate::didStartSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                          const platform::SpeechUtterance& /*utterance*/) {
  emit({{"type", std::string("started")}});
}

// A host cannot tell a finished utterance from a cut-off one: both are "done".
void TTSDelegate::didFinishSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                           const platform::SpeechUtterance& /*utterance*/) {
  emitDone();
}

void TTSDelegate::didCancelSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                           const platform::SpeechUtterance& /*utterance*/) {
  emitDone();
}

void speakText(const std::string& text) {
  // The stop and the new utterance go out in one task, so the cut-off always
  // reaches the synthesizer before the text that caused it.
  if (synthesizer->isSpeaking()) {
    synthesizer->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
  }
  auto utterance = std::make_shared<platform::SpeechUtterance>(text);
  utterance->setRate(platform::kSpeechUtteranceDefaultSpeechRate);
  utterance->setPitchMultiplier(1.0F);
  // Read afresh for every text; only the first language is tried, so a user
  // who prefers a language without a voice gets the synthesizer's own choice
  // rather than a voice they did not ask for.
  const std::vector<std::string> languages = platform::preferredLanguages();
  const std::string language = languages.empty() ? std::string("en-US") : languages.front();
  if (auto voice = platform::voiceWithLanguage(language)) {
    utterance->setVoice(std::move(*voice));
  }
  synthesizer->speakUtterance(std::move(utterance));
}

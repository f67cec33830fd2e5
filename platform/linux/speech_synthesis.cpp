// The process's synthesizer: the engine-neutral driver over flite, for US
// English, and espeak-ng, for every other language and for utterances
// without a voice, playing through the audio server.
//
// Threads: the driver's worker makes the engines and the playback streams
// (synthesis_driver.h); voiceWithLanguage and makeSpeechSynthesizer run on
// the main queue.
#include "platform/speech_synthesis.h"
#include "platform/linux/pulse_playback.h"
#include "platform/linux/speech_engines.h"
#include "platform/synthesis/synthesis_driver.h"

namespace platform {

namespace {

// Never destroyed: its worker may still report while the process exits.
synthesis::SynthesisDriver& driver() {
  static auto* const instance = new synthesis::SynthesisDriver([] {
    synthesis::EngineSet set;
    for (auto make : {linux_speech::makeFliteEngine, linux_speech::makeEspeakEngine}) {
      if (auto engine = make()) {
        set.engines.push_back(std::move(engine));
      }
    }
    set.makeOutput = [](std::uint32_t rate) -> std::unique_ptr<synthesis::SpeechOutput> {
      return std::make_unique<pulse::SpeechPlayback>(rate);
    };
    return set;
  });
  return *instance;
}

}  // namespace

std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& languageTag) {
  return driver().voiceWithLanguage(languageTag);
}

std::unique_ptr<SpeechSynthesizer> makeSpeechSynthesizer() {
  // Starts the engines now, so they have loaded by the first text.
  return driver().makeSynthesizer();
}

}  // namespace platform

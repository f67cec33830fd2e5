// The process's synthesizer: the engine-neutral driver over Piper's neural
// voices, for the languages of the voices fetched, flite, for US English,
// and espeak-ng, for every other language and for utterances without a
// voice, playing through the audio server. Each engine runs in a
// helper process of its own, where no text can take this process down.
//
// Threads: the driver's starter starts the engines and its worker makes the
// playback streams (synthesis_driver.h); voiceWithLanguage and
// makeSpeechSynthesizer run on the main queue; the helper runs on the main
// thread, before any other starts.
#include "platform/speech_synthesis.h"
#include "platform/linux/isolation/isolated_engines.h"
#include "platform/linux/pulse/pulse_playback.h"
#include "platform/linux/voices/speech_engines.h"
#include "platform/synthesis/synthesis_driver.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// An engine loads its voice and data in well under a second of CPU, a
// neural voice in a few, on two threads.
constexpr isolation::Patience kLoading{20s, 20s};
// The slowest sentence flite or espeak-ng is given takes a fraction of this;
// a neural voice synthesizes a piece whole, on two threads, in a fraction
// of the seconds it lasts.
constexpr isolation::Patience kSpeaking{5s, 10s};
constexpr isolation::Patience kSpeakingNeural{30s, 10s};

// Never destroyed: the driver's worker may still start engines while the
// process exits.
const std::vector<isolation::EngineKind>& engineKinds() {
  static const auto* const kinds = new std::vector<isolation::EngineKind>{
      {"--serve-piper", voices::piper::makeEngine, kSpeakingNeural, false},
      {"--serve-flite", voices::flite::makeEngine, kSpeaking},
      {"--serve-espeak-ng", voices::espeak::makeEngine, kSpeaking},
  };
  return *kinds;
}

// Never destroyed: its worker may still report while the process exits.
synthesis::SynthesisDriver& driver() {
  static auto* const instance = new synthesis::SynthesisDriver(synthesis::EngineSet{
      engineKinds().size(),
      [](const synthesis::Publish& publish) {
        isolation::startEnginesInChildProcesses(engineKinds(), publish, kLoading);
      },
      [](std::uint32_t rate) -> std::unique_ptr<synthesis::SpeechOutput> {
        return std::make_unique<pulse::SpeechPlayback>(rate);
      },
      {&voices::piper::voices(), &voices::flite::voices()}});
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

void runSynthesisHelperIfAsked(int argc, char** argv) {
  isolation::serveEngineIfChild(argc, argv, engineKinds());
}

}  // namespace platform

// espeak-ng under the synthesis driver: its voices for every language and its
// samples, handed over as it synthesizes.
//
// Threads: made and used on one thread only (the library keeps global state
// and is not thread-safe); voices reads the table made at construction, from
// any thread.
#include <espeak-ng/espeak_ng.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "platform/linux/voices/speech_engines.h"

// espeak-ng 1.51 opens an audio device of its own when its output is set up,
// whatever the output mode: a test connection to the audio server that blocks
// the engine for libpulse's 30 s when the server never answers, and an extra
// stream on a server that does. We only ever take its samples, so the device
// is refused here; the dynamic linker finds this definition in the executable
// before the one in the library.
extern "C" struct audio_object* create_audio_device_object(const char* /*device*/,
                                                           const char* /*application*/,
                                                           const char* /*description*/) {
  return nullptr;
}

namespace platform::voices::espeak {

namespace {

// Audio comes from espeak-ng in chunks of this length, so the first sound
// needs no more than one chunk of synthesis.
constexpr int kChunkMs = 20;
// The voice for an utterance without one.
constexpr const char* kDefaultVoice = "en";

// Each language to the voice that espeak-ng ranks first for it; a region it
// has no voice for gets its language's.
synthesis::VoiceTable listVoices() {
  std::map<std::string, std::pair<int, std::string>> best;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (std::size_t i = 0; voices != nullptr && voices[i] != nullptr; ++i) {
    const espeak_VOICE& voice = *voices[i];
    // Pairs of a priority byte and a language, ended by a zero byte.
    for (const char* entry = voice.languages; entry != nullptr && *entry != 0;) {
      const int priority = static_cast<unsigned char>(*entry);
      const std::string language(entry + 1);
      entry += language.size() + 2;
      const auto found = best.find(language);
      if (found == best.end() || priority < found->second.first) {
        best[language] = {priority, voice.identifier};
      }
    }
  }
  synthesis::VoiceTable table;
  table.byLanguageAlone = true;
  for (auto& [language, choice] : best) {
    table.byTag.emplace(language, std::move(choice.second));
  }
  return table;
}

int espeakRate(float rate) {
  const double wordsPerMinute = espeakRATE_NORMAL * rate / kSpeechUtteranceDefaultSpeechRate;
  return std::clamp(static_cast<int>(std::lround(wordsPerMinute)), espeakRATE_MINIMUM,
                    espeakRATE_MAXIMUM);
}

int espeakPitch(float multiplier) {
  constexpr double kNormalPitch = 50;
  return std::clamp(static_cast<int>(std::lround(kNormalPitch * multiplier)), 0, 100);
}

// One run of espeak-ng's synthesis, seen from its sample callback.
struct SynthesisRun {
  const synthesis::AudioSink* sink;
  bool stopped = false;
};

// Called by espeak-ng on the worker, inside espeak_ng_Synthesize. Returning 1
// ends the synthesis.
int onSamples(short* samples, int count, espeak_EVENT* events) {
  if (events == nullptr || events->user_data == nullptr) {
    return 1;
  }
  auto& run = *static_cast<SynthesisRun*>(events->user_data);
  if (run.stopped) {
    return 1;
  }
  try {
    if (!(*run.sink)(samples,
                     samples == nullptr || count <= 0 ? 0 : static_cast<std::size_t>(count))) {
      run.stopped = true;
    }
  } catch (...) {
    // Nothing may unwind through the C library.
    run.stopped = true;
  }
  return run.stopped ? 1 : 0;
}

// The espeak-ng session: samples are handed to our callback, never played by
// the library, and its errors are never printed.
class EspeakEngine final : public synthesis::SpeechEngine {
 public:
  EspeakEngine() {
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    ok_ = status == ENS_OK &&
          espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kChunkMs, nullptr) == ENS_OK;
    if (ok_) {
      espeak_SetSynthCallback(onSamples);
      voices_ = listVoices();
      rate_ = static_cast<std::uint32_t>(espeak_ng_GetSampleRate());
    }
  }
  ~EspeakEngine() override {
    if (ok_) {
      espeak_ng_Terminate();
    }
  }
  EspeakEngine(const EspeakEngine&) = delete;
  EspeakEngine& operator=(const EspeakEngine&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  [[nodiscard]] std::string name() const override { return "espeak-ng"; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return rate_; }

  [[nodiscard]] const synthesis::VoiceTable& voices() const override { return voices_; }

  void loadVoice(const std::string& voice) override {
    // espeak-ng queues a copy of the voice for its next synthesis to take,
    // and frees it only there, so a voice is set only right before one.
    espeak_ng_SetVoiceByName(voice.empty() ? kDefaultVoice : voice.c_str());
    loaded_ = voice;
  }

  bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                  const synthesis::AudioSink& sink) override {
    if (!loaded_ || *loaded_ != voice) {
      loadVoice(voice);
    }
    loaded_.reset();
    espeak_ng_SetParameter(espeakRATE, espeakRate(utterance.rate()), 0);
    espeak_ng_SetParameter(espeakPITCH, espeakPitch(utterance.pitchMultiplier()), 0);
    SynthesisRun run{&sink};
    // Plain UTF-8 text: no SSML and no phoneme input, so markup in a text is
    // spoken, never obeyed.
    // The engine takes a C string, which a U+0000 would end early; it is read
    // as the space it stands for between the words around it.
    std::string text = utterance.text();
    std::replace(text.begin(), text.end(), '\0', ' ');
    espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                         nullptr, &run);
    return true;
  }

 private:
  bool ok_ = false;
  synthesis::VoiceTable voices_;
  std::uint32_t rate_ = 0;
  // The voice set for the next synthesis, if any.
  std::optional<std::string> loaded_;
};

}  // namespace

std::unique_ptr<synthesis::SpeechEngine> makeEngine() {
  auto engine = std::make_unique<EspeakEngine>();
  if (!engine->ok()) {
    return nullptr;
  }
  return engine;
}

}  // namespace platform::voices::espeak

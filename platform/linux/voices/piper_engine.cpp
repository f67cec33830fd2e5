// Piper's neural voices under the synthesis driver: the voices fetched from
// the hub with voicelines-models, each for the language tags that the
// catalogue gives it, most preferred first, and a tag of another region for
// its language's. A text is phonemized by espeak-ng and spoken in pieces
// (text_pieces.h), each synthesized whole by sherpa-onnx, ahead of the sound
// (speak_ahead.h). Without a voice fetched, there is no engine.
//
// Threads: made and used on one thread (a voice child's); while a text is
// spoken, its pieces are phonemized and synthesized on the thread that
// speakAhead starts, which alone uses the phonemizer and the voice until
// it ends. voices reads only the table made with the engine.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "base/utf8.h"
#include "platform/linux/hub/hub_models.h"
#include "platform/linux/onnx/onnx_runtime.h"
#include "platform/linux/voices/espeak_phonemes.h"
#include "platform/linux/voices/sherpa_onnx_voice.h"
#include "platform/linux/voices/speech_engines.h"
#include "platform/preferred_languages.h"
#include "platform/synthesis/speak_ahead.h"
#include "platform/synthesis/text_pieces.h"

namespace platform::voices::piper {

namespace {

// What voicelines-models wrote of a voice beside its model (voice.json).
struct VoiceFacts {
  std::string folder;
  std::uint32_t sampleRate = 0;
  std::vector<std::string> espeakVoices;
  VitsFiles files;
};

std::optional<VoiceFacts> readFacts(const std::string& folder) {
  std::ifstream file(folder + "/voice.json");
  const nlohmann::json facts = nlohmann::json::parse(file, nullptr, false);
  if (!facts.is_object()) {
    return std::nullopt;
  }
  try {
    VoiceFacts out;
    out.folder = folder;
    out.sampleRate = facts.at("sample_rate").get<std::uint32_t>();
    out.espeakVoices = facts.at("espeak_voices").get<std::vector<std::string>>();
    out.files = {folder + "/model.onnx", folder + "/tokens.txt", facts.value("noise_scale", 0.667F),
                 facts.value("noise_w", 0.8F), facts.value("length_scale", 1.0F)};
    if (out.sampleRate == 0 || out.espeakVoices.empty()) {
      return std::nullopt;
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The voices that are there, by name, and the table of the tags they
// serve: all of one sample rate, the first voice's.
struct Installed {
  std::map<std::string, VoiceFacts> byName;
  // The most preferred of them.
  std::string first;
  synthesis::VoiceTable table;
  std::uint32_t sampleRate = 0;
};

Installed findInstalled() {
  Installed found;
  found.table.byLanguageAlone = true;
  for (const hub::CatalogVoice& voice : hub::voiceCatalog()) {
    if (voice.engine != "piper") {
      continue;
    }
    const std::optional<std::string> folder = hub::madeFolder(voice);
    std::optional<VoiceFacts> facts = folder ? readFacts(*folder) : std::nullopt;
    if (!facts || (found.sampleRate != 0 && facts->sampleRate != found.sampleRate)) {
      continue;
    }
    found.sampleRate = facts->sampleRate;
    if (found.first.empty()) {
      found.first = voice.name;
    }
    for (const std::string& tag : voice.languages) {
      found.table.byTag.emplace(tag, voice.name);
    }
    found.byName.emplace(voice.name, std::move(*facts));
  }
  return found;
}

// Never destroyed: the driver's starter reads it while the process exits.
const Installed& installed() {
  static const auto* const found = new Installed(findInstalled());
  return *found;
}

// The voices kept loaded: a text in another of them loads it again.
constexpr std::size_t kLoadedVoices = 2;

// Audio synthesized ahead of the sound, at most: seconds of it.
constexpr std::size_t kSecondsAhead = 30;

class PiperEngine final : public synthesis::SpeechEngine {
 public:
  explicit PiperEngine(std::unique_ptr<espeak::Phonemizer> phonemizer)
      : phonemizer_(std::move(phonemizer)) {}

  [[nodiscard]] std::string name() const override { return "piper"; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return installed().sampleRate; }
  [[nodiscard]] const synthesis::VoiceTable& voices() const override { return installed().table; }

  void loadVoice(const std::string& voice) override { static_cast<void>(load(voice)); }
  // Loads a voice and readies the phonemizer for it; false when either fails.
  bool preload(const std::string& voice) {
    Loaded* const loaded = load(voice);
    return loaded != nullptr && readPhonemesOf(*loaded);
  }

  bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                  const synthesis::AudioSink& sink) override {
    Loaded* loaded = load(voice);
    if (loaded == nullptr) {
      return false;
    }
    if (!readPhonemesOf(*loaded)) {
      return false;
    }
    const float speed = std::clamp(
        std::max(utterance.rate(), 0.05F) / kSpeechUtteranceDefaultSpeechRate, 0.25F, 4.0F);
    const std::vector<synthesis::TextPiece> pieces = synthesis::piecesOf(utterance.text());
    return synthesis::speakAhead(
        pieces.size(),
        [&](std::size_t index) {
          return loaded->voice->synthesize(phonemes(pieces[index]), speed);
        },
        sink, kSecondsAhead * sampleRate());
  }

 private:
  struct Loaded {
    const VoiceFacts* facts;
    std::unique_ptr<VitsVoice> voice;
  };

  // The voice by its name (empty: the most preferred), loaded now unless it
  // was; null when it cannot be.
  Loaded* load(const std::string& name) {
    const Installed& voices = installed();
    const auto facts = voices.byName.find(name.empty() ? voices.first : name);
    if (facts == voices.byName.end()) {
      return nullptr;
    }
    const auto found = std::find_if(loaded_.begin(), loaded_.end(),
                                    [&](const Loaded& one) { return one.facts == &facts->second; });
    if (found != loaded_.end()) {
      std::rotate(loaded_.begin(), found, found + 1);
      return &loaded_.front();
    }
    std::unique_ptr<VitsVoice> voice =
        VitsVoice::load(facts->second.files, onnx::threads(), onnx::provider());
    if (!voice || voice->sampleRate() != sampleRate()) {
      return nullptr;
    }
    if (loaded_.size() >= kLoadedVoices) {
      loaded_.pop_back();
    }
    loaded_.insert(loaded_.begin(), Loaded{&facts->second, std::move(voice)});
    return &loaded_.front();
  }

  bool readPhonemesOf(const Loaded& loaded) {
    if (loaded.facts->espeakVoices == phonemesOf_) {
      return true;
    }
    if (!phonemizer_->setVoice(loaded.facts->espeakVoices)) {
      return false;
    }
    phonemesOf_ = loaded.facts->espeakVoices;
    return true;
  }

  // A piece's phonemes, as the voice reads them: each clause's, then the
  // mark that ends it, clauses apart.
  std::vector<std::int32_t> phonemes(const synthesis::TextPiece& piece) {
    std::vector<std::int32_t> out;
    for (const synthesis::Clause& clause : piece) {
      const std::string ipa = phonemizer_->ipa(clause.words);
      if (!out.empty() && !ipa.empty()) {
        out.push_back(' ');
      }
      for (std::size_t at = 0; at < ipa.size();) {
        const base::Utf8Unit unit = base::utf8UnitAt(ipa, at);
        if (unit.codePoint) {
          out.push_back(static_cast<std::int32_t>(*unit.codePoint));
        }
        at += std::max<std::size_t>(unit.length, 1);
      }
      if (clause.ending != 0 && !out.empty()) {
        out.push_back(clause.ending);
      }
    }
    return out;
  }

  std::unique_ptr<espeak::Phonemizer> phonemizer_;
  // The espeak-ng voices that the phonemizer reads in now.
  std::vector<std::string> phonemesOf_;
  // Most recently used first.
  std::vector<Loaded> loaded_;
};

}  // namespace

const synthesis::VoiceTable& voices() {
  return installed().table;
}

std::unique_ptr<synthesis::SpeechEngine> makeEngine() {
  if (installed().byName.empty()) {
    return nullptr;
  }
  std::unique_ptr<espeak::Phonemizer> phonemizer = espeak::Phonemizer::make();
  if (!phonemizer) {
    return nullptr;
  }
  auto engine = std::make_unique<PiperEngine>(std::move(phonemizer));
  // The voice of the user's language is loaded now, ahead of the first
  // text, which would otherwise wait for it. One that cannot be loaded (a
  // damaged file) leaves the user's language to the other engines.
  const std::vector<std::string> languages = preferredLanguages();
  if (const std::optional<std::string> voice =
          languages.empty() ? std::nullopt
                            : synthesis::voiceIn(installed().table, base::lowerAscii(languages[0]));
      voice && !engine->preload(*voice)) {
    return nullptr;
  }
  return engine;
}

}  // namespace platform::voices::piper

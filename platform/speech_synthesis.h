// Speech synthesis: speaking utterances and reporting when each starts and
// ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// The synthesizer's normal speaking rate. Rates run from 0 (slowest) to 1
// (fastest).
inline constexpr float kSpeechUtteranceDefaultSpeechRate = 0.5F;

// A voice the synthesizer can speak in.
struct SpeechSynthesisVoice {
  // The language tag it was asked for, such as "en-US".
  std::string language;
  // Names the engine that speaks in it, among the synthesizer's engines.
  // Empty for a voice asked for while the engines were still starting: the
  // synthesizer then speaks in the voice of the first engine that offers
  // the language, once that engine has started.
  std::string engine;
  // That engine's own name of the voice.
  std::string name;

  friend bool operator==(const SpeechSynthesisVoice&, const SpeechSynthesisVoice&) = default;
};

// A voice for a language tag such as "en-US", or nothing when there is none.
std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& languageTag);

// One text to speak and how to speak it. Every property but the text starts
// at the synthesizer's default.
class SpeechUtterance {
 public:
  explicit SpeechUtterance(std::string text) : text_(std::move(text)) {}

  void setRate(float rate) { rate_ = rate; }
  void setPitchMultiplier(float multiplier) { pitchMultiplier_ = multiplier; }
  void setVoice(SpeechSynthesisVoice voice) { voice_ = std::move(voice); }

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] float rate() const { return rate_; }
  // 1 is the voice's normal pitch.
  [[nodiscard]] float pitchMultiplier() const { return pitchMultiplier_; }
  // Without a voice the synthesizer chooses one.
  [[nodiscard]] const std::optional<SpeechSynthesisVoice>& voice() const { return voice_; }

 private:
  std::string text_;
  float rate_ = kSpeechUtteranceDefaultSpeechRate;
  float pitchMultiplier_ = 1.0F;
  std::optional<SpeechSynthesisVoice> voice_;
};

class SpeechSynthesizer;

// Receives a synthesizer's reports, on a thread of the synthesizer's choosing.
// Every utterance handed over gets exactly one finish or cancel report, at
// most one start report before it, and all its reports come before those of
// the next utterance.
class SpeechSynthesizerDelegate {
 public:
  virtual ~SpeechSynthesizerDelegate() = default;
  virtual void didStartSpeechUtterance(SpeechSynthesizer& synthesizer,
                                       const SpeechUtterance& utterance) = 0;
  virtual void didFinishSpeechUtterance(SpeechSynthesizer& synthesizer,
                                        const SpeechUtterance& utterance) = 0;
  virtual void didCancelSpeechUtterance(SpeechSynthesizer& synthesizer,
                                        const SpeechUtterance& utterance) = 0;
};

enum class SpeechBoundary : int {
  // At once, mid-word if need be.
  immediate = 0,
  // At the end of the current word.
  word = 1,
};

// Called from one thread at a time.
class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  // Later reports go to `delegate`, which is not owned and must outlive the
  // synthesizer.
  virtual void setDelegate(SpeechSynthesizerDelegate* delegate) = 0;
  // True while it speaks or still holds utterances to speak.
  virtual bool isSpeaking() = 0;
  // Silences speech and drops every utterance not yet spoken; the one cut off
  // is reported as cancelled. With nothing spoken nothing is reported. True
  // when speech was stopped.
  virtual bool stopSpeakingAtBoundary(SpeechBoundary boundary) = 0;
  // Queues the utterance behind any not yet spoken. The synthesizer holds it
  // until it has been spoken or cancelled.
  virtual void speakUtterance(std::shared_ptr<SpeechUtterance> utterance) = 0;
};

// A new synthesizer, silent and with nothing queued.
std::unique_ptr<SpeechSynthesizer> makeSpeechSynthesizer();

// When the synthesis service started this executable again as a helper
// process of its own, does the helper's work and ends the process; otherwise
// returns at once. Called first in main, before any thread starts.
void runSynthesisHelperIfAsked(int argc, char** argv);

}  // namespace platform

// Runs on any thread: tests may report from threads of their own while the
// main queue speaks. All state sits under synthesisLock(), which is never held
// while the delegate runs.
#include <algorithm>

#include "base/mutex.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_synthesis.h"

namespace platform {
namespace {

// Plays a speech synthesizer that makes no sound: it records what it is asked to speak and reports
// progress only when told to. Every FakeSynthesizer works on the one Synthesis record behind this
// lock, and the functions in platform::fake set up and read the same record. A usual run makes a
// synthesizer, sets its delegate, speaks an utterance, then calls reportStart and reportFinish or
// reportCancel, which pass the last utterance to the delegate.
base::Mutex& synthesisLock() {
  static base::Mutex* const lock = new base::Mutex;
  return *lock;
}

struct Synthesis {
  bool speaking = false;
  std::vector<std::string> voiceLanguages;
  std::vector<std::shared_ptr<SpeechUtterance>> utterances;
  SpeechSynthesizer* latest = nullptr;
  SpeechSynthesizerDelegate* delegate = nullptr;
};

// The reference is to shared state, so it may be used only while the caller still holds
// synthesisLock().
Synthesis& synthesis() VL_REQUIRES(synthesisLock()) {
  static auto* const instance = new Synthesis;
  return *instance;
}

class FakeSynthesizer final : public SpeechSynthesizer {
 public:
  FakeSynthesizer() {
    base::Locked hold(synthesisLock());
    synthesis().latest = this;
  }
  ~FakeSynthesizer() override {
    base::Locked hold(synthesisLock());
    // An older synthesizer may be destroyed after a newer one was made; the newer one's
    // registration and the delegate must then stay. If A is made, then B, destroying A changes
    // nothing here.
    if (synthesis().latest == this) {
      synthesis().latest = nullptr;
      synthesis().delegate = nullptr;
    }
  }
  FakeSynthesizer(const FakeSynthesizer&) = delete;
  FakeSynthesizer& operator=(const FakeSynthesizer&) = delete;

  void setDelegate(SpeechSynthesizerDelegate* delegate) override {
    platform::fake::record("SpeechSynthesizer.setDelegate");
    base::Locked hold(synthesisLock());
    synthesis().delegate = delegate;
  }

  bool isSpeaking() override {
    platform::fake::record("SpeechSynthesizer.isSpeaking");
    base::Locked hold(synthesisLock());
    return synthesis().speaking;
  }

  // Returns whether speech was under way, so a second stop in a row returns false. The delegate
  // hears nothing of it: a cancellation reaches it only through reportCancel(). The utterance also
  // stays in the list.
  bool stopSpeakingAtBoundary(platform::SpeechBoundary boundary) override {
    platform::fake::record(
        std::string("SpeechSynthesizer.stopSpeakingAtBoundary(") +
        (boundary == platform::SpeechBoundary::immediate ? "immediate" : "word") + ")");
    base::Locked hold(synthesisLock());
    const bool wasSpeaking = synthesis().speaking;
    synthesis().speaking = false;
    return wasSpeaking;
  }

  void speakUtterance(std::shared_ptr<SpeechUtterance> utterance) override {
    // The text is read before the utterance is moved into the list below; the pointer must not be
    // null.
    platform::fake::record("SpeechSynthesizer.speakUtterance(" + utterance->text() + ")");
    base::Locked hold(synthesisLock());
    synthesis().utterances.push_back(std::move(utterance));
    synthesis().speaking = true;
  }
};

enum class Report { start, finish, cancel };

// Copies what the call needs under the lock, then calls the delegate with the lock released, so
// the delegate can call back into the synthesizer. The shared pointer keeps the utterance alive
// even if resetSynthesis() clears the list meanwhile.
void report(Report which) {
  SpeechSynthesizer* synthesizer = nullptr;
  SpeechSynthesizerDelegate* delegate = nullptr;
  std::shared_ptr<SpeechUtterance> utterance;
  {
    base::Locked hold(synthesisLock());
    synthesizer = synthesis().latest;
    delegate = synthesis().delegate;
    if (!synthesis().utterances.empty()) {
      utterance = synthesis().utterances.back();
    }
    // Cleared before the delegate is called, so isSpeaking() is already false inside its finish or
    // cancel callback. This happens even when there is nobody to report to. A start changes
    // nothing, since speakUtterance has already set the flag.
    if (which != Report::start) {
      synthesis().speaking = false;
    }
  }
  // A real synthesizer reports only on utterances it was handed.
  if (synthesizer == nullptr || delegate == nullptr || !utterance) {
    return;
  }
  switch (which) {
    case Report::start:
      delegate->didStartSpeechUtterance(*synthesizer, *utterance);
      break;
    case Report::finish:
      delegate->didFinishSpeechUtterance(*synthesizer, *utterance);
      break;
    case Report::cancel:
      delegate->didCancelSpeechUtterance(*synthesizer, *utterance);
      break;
  }
}

}  // namespace
}  // namespace platform

namespace platform::fake {

// Leaves `latest` alone, because a synthesizer may still exist. Reports go nowhere until
// setDelegate is called again and another utterance is spoken.
void resetSynthesis() {
  base::Locked hold(synthesisLock());
  Synthesis& s = synthesis();
  s.speaking = false;
  s.voiceLanguages.clear();
  s.utterances.clear();
  s.delegate = nullptr;
}

void setSpeaking(bool speaking) {
  base::Locked hold(synthesisLock());
  synthesis().speaking = speaking;
}

void setVoiceLanguages(std::vector<std::string> tags) {
  base::Locked hold(synthesisLock());
  synthesis().voiceLanguages = std::move(tags);
}

std::vector<std::shared_ptr<platform::SpeechUtterance>> spokenUtterances() {
  base::Locked hold(synthesisLock());
  return synthesis().utterances;
}

void reportStart() {
  report(Report::start);
}
void reportFinish() {
  report(Report::finish);
}
void reportCancel() {
  report(Report::cancel);
}

}  // namespace platform::fake

namespace platform {

std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& languageTag) {
  platform::fake::record("voiceWithLanguage(" + languageTag + ")");
  base::Locked hold(synthesisLock());
  const auto& languages = synthesis().voiceLanguages;
  // The tag must match exactly, case included: with only "en-US" set, "en-us" finds no voice.
  if (std::find(languages.begin(), languages.end(), languageTag) == languages.end()) {
    return std::nullopt;
  }
  return SpeechSynthesisVoice{languageTag, "fake", languageTag};
}

std::unique_ptr<SpeechSynthesizer> makeSpeechSynthesizer() {
  platform::fake::record("makeSpeechSynthesizer");
  return std::make_unique<FakeSynthesizer>();
}

void runSynthesisHelperIfAsked(int /*argc*/, char** /*argv*/) {}

}  // namespace platform

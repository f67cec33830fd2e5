// Threads: the main queue makes every SpeechSynthesizer call and
// voiceWithLanguage. The engine's one worker thread makes every espeak-ng
// call (the library keeps global state and is not thread-safe), plays through
// SpeechPlayback and sends every report to the delegate, so the reports of one
// utterance always come before those of the next. libpulse's loop thread
// lives inside SpeechPlayback. Engine::lock_ guards the queue of utterances,
// the utterance being spoken, the voice table and the playback pointer;
// generation_ and each delegate are atomics.
//
// With no audio server to play to, every utterance is reported cancelled at
// once, without a start report: the host still gets one "done" per text and
// the process goes on reading. A server that appears later is used from the
// next utterance on.
#include <espeak-ng/espeak_ng.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "platform/linux/synthesis_pulse.h"
#include "platform/speech_synthesis.h"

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

namespace platform {

namespace {

// Audio comes from espeak-ng in chunks of this length, so the first sound
// needs no more than one chunk of synthesis.
constexpr int kChunkMs = 20;
// The voice for an utterance without one.
constexpr const char* kDefaultVoice = "en";

// The espeak-ng session: samples are handed to our callback, never played by
// the library, and its errors are never printed.
class EspeakSession {
 public:
  EspeakSession() {
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    ok_ = status == ENS_OK &&
          espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kChunkMs, nullptr) == ENS_OK;
  }
  ~EspeakSession() {
    if (ok_) {
      espeak_ng_Terminate();
    }
  }
  EspeakSession(const EspeakSession&) = delete;
  EspeakSession& operator=(const EspeakSession&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// "en_US" and "en-US" alike become "en-us", espeak-ng's spelling.
std::string espeakLanguage(std::string tag) {
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  return tag;
}

// Each language to the voice that espeak-ng ranks first for it.
std::map<std::string, std::string> listVoices() {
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
  std::map<std::string, std::string> table;
  for (auto& [language, choice] : best) {
    table.emplace(language, std::move(choice.second));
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

// Where a synthesizer's reports go; shared with its utterances so that one
// still queued can be reported after the synthesizer has let go of it.
struct Reporter {
  explicit Reporter(SpeechSynthesizer& owner) : synthesizer(owner) {}
  SpeechSynthesizer& synthesizer;
  std::atomic<SpeechSynthesizerDelegate*> delegate{nullptr};
};

struct Job {
  std::shared_ptr<SpeechUtterance> utterance;
  // The stop count when it was handed over: a later stop cancels it.
  std::uint64_t generation = 0;
  std::shared_ptr<Reporter> reporter;
};

enum class Report { start, finish, cancel };

void report(const Job& job, Report which) {
  SpeechSynthesizerDelegate* const delegate = job.reporter->delegate.load();
  if (delegate == nullptr) {
    return;
  }
  switch (which) {
    case Report::start:
      delegate->didStartSpeechUtterance(job.reporter->synthesizer, *job.utterance);
      break;
    case Report::finish:
      delegate->didFinishSpeechUtterance(job.reporter->synthesizer, *job.utterance);
      break;
    case Report::cancel:
      delegate->didCancelSpeechUtterance(job.reporter->synthesizer, *job.utterance);
      break;
  }
}

// One run of espeak-ng's synthesis, seen from its sample callback.
struct SynthesisRun {
  const Job* job;
  pulse::SpeechPlayback* playback;
  const pulse::SpeechPlayback::Cancelled* cancelled;
  bool started = false;
  bool failed = false;
};

// Called by espeak-ng on the worker, inside espeak_ng_Synthesize. Returning 1
// ends the synthesis.
int onSamples(short* samples, int count, espeak_EVENT* events) {
  if (events == nullptr || events->user_data == nullptr) {
    return 1;
  }
  auto& run = *static_cast<SynthesisRun*>(events->user_data);
  if (samples == nullptr || count <= 0) {
    return run.failed ? 1 : 0;
  }
  try {
    if (!run.playback->write(samples, static_cast<std::size_t>(count), *run.cancelled)) {
      run.failed = true;
      return 1;
    }
    // The first samples are with the server, which starts playing at once.
    if (!run.started) {
      run.started = true;
      report(*run.job, Report::start);
    }
    return 0;
  } catch (...) {
    // Nothing may unwind through the C library.
    run.failed = true;
    return 1;
  }
}

// The process's speech engine, shared by every synthesizer it makes and
// never destroyed, since its threads may still run while the process exits.
class Engine {
 public:
  static Engine& instance() {
    static Engine* const engine = new Engine;
    return *engine;
  }

  std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& tag) {
    const std::string language = espeakLanguage(tag);
    MutexLock hold(lock_);
    while (!voicesReady_) {
      wake_.wait(lock_);
    }
    auto found = voices_.find(language);
    if (found == voices_.end()) {
      found = voices_.find(language.substr(0, language.find('-')));
    }
    if (found == voices_.end()) {
      return std::nullopt;
    }
    return SpeechSynthesisVoice{found->second};
  }

  bool isSpeaking() {
    MutexLock hold(lock_);
    return speakingLocked();
  }

  bool stop() {
    pulse::SpeechPlayback* playback = nullptr;
    bool wasSpeaking = false;
    {
      MutexLock hold(lock_);
      wasSpeaking = speakingLocked();
      // Queued utterances stay queued with their old generation: the worker
      // reports each of them as cancelled, in order, without speaking it.
      ++generation_;
      playback = playback_;
    }
    if (playback != nullptr) {
      playback->cut();
    }
    return wasSpeaking;
  }

  void speak(std::shared_ptr<SpeechUtterance> utterance, std::shared_ptr<Reporter> reporter) {
    {
      MutexLock hold(lock_);
      pending_.push_back(Job{std::move(utterance), generation_.load(), std::move(reporter)});
    }
    wake_.notify_all();
  }

 private:
  Engine() {
    std::thread([this] { run(); }).detach();
  }

  bool speakingLocked() REQUIRES(lock_) {
    const std::uint64_t now = generation_.load();
    return (speaking_ && *speaking_ == now) ||
           (!pending_.empty() && pending_.back().generation == now);
  }

  void run() {
    const EspeakSession session;
    std::unique_ptr<pulse::SpeechPlayback> playback;
    std::map<std::string, std::string> voices;
    if (session.ok()) {
      espeak_SetSynthCallback(onSamples);
      voices = listVoices();
      playback = std::make_unique<pulse::SpeechPlayback>(
          static_cast<std::uint32_t>(espeak_ng_GetSampleRate()));
    }
    {
      MutexLock hold(lock_);
      voices_ = std::move(voices);
      voicesReady_ = true;
      playback_ = playback.get();
    }
    wake_.notify_all();
    if (playback) {
      // Connected ahead of the first text, so that it is heard sooner.
      playback->prepare([] { return false; });
    }
    for (;;) {
      Job job;
      {
        MutexLock hold(lock_);
        while (pending_.empty()) {
          wake_.wait(lock_);
        }
        job = std::move(pending_.front());
        pending_.pop_front();
        speaking_ = job.generation;
      }
      Report outcome = Report::cancel;
      if (job.generation == generation_.load() && playback) {
        try {
          outcome = play(job, *playback);
        } catch (...) {
          playback->close();
        }
      }
      {
        MutexLock hold(lock_);
        speaking_.reset();
      }
      report(job, outcome);
    }
  }

  // Speaks one utterance; how it ended.
  Report play(const Job& job, pulse::SpeechPlayback& playback) {
    const pulse::SpeechPlayback::Cancelled cancelled = [this, generation = job.generation] {
      return generation_.load() != generation;
    };
    const SpeechUtterance& utterance = *job.utterance;
    const std::string& voice = utterance.voice() ? utterance.voice()->identifier : kDefaultVoice;
    if (!playback.open(cancelled)) {
      return Report::cancel;
    }
    // Only now, right before the synthesis: espeak-ng queues a copy of the
    // voice for its next synthesis to take, and frees it only there, so a
    // voice set for an utterance that is never synthesized is lost.
    espeak_ng_SetVoiceByName(voice.c_str());
    espeak_ng_SetParameter(espeakRATE, espeakRate(utterance.rate()), 0);
    espeak_ng_SetParameter(espeakPITCH, espeakPitch(utterance.pitchMultiplier()), 0);
    SynthesisRun run{&job, &playback, &cancelled};
    // Plain UTF-8 text: no SSML and no phoneme input, so markup in a text is
    // spoken, never obeyed.
    // The engine takes a C string, which a U+0000 would end early; it is read
    // as the space it stands for between the words around it.
    std::string text = utterance.text();
    std::replace(text.begin(), text.end(), '\0', ' ');
    espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                         nullptr, &run);
    const bool finished = !run.failed && !cancelled() && playback.drain(cancelled);
    playback.close();
    return finished ? Report::finish : Report::cancel;
  }

  Mutex lock_;
  std::condition_variable_any wake_;
  std::deque<Job> pending_ GUARDED_BY(lock_);
  // The generation of the job the worker holds, if any.
  std::optional<std::uint64_t> speaking_ GUARDED_BY(lock_);
  // Counts the stops; changed under lock_, read anywhere.
  std::atomic<std::uint64_t> generation_{0};
  bool voicesReady_ GUARDED_BY(lock_) = false;
  std::map<std::string, std::string> voices_ GUARDED_BY(lock_);
  // Owned by the worker, which never ends.
  pulse::SpeechPlayback* playback_ GUARDED_BY(lock_) = nullptr;
};

class EspeakSynthesizer final : public SpeechSynthesizer {
 public:
  EspeakSynthesizer() : reporter_(std::make_shared<Reporter>(*this)) {}
  ~EspeakSynthesizer() override { reporter_->delegate = nullptr; }
  EspeakSynthesizer(const EspeakSynthesizer&) = delete;
  EspeakSynthesizer& operator=(const EspeakSynthesizer&) = delete;

  void setDelegate(SpeechSynthesizerDelegate* delegate) override { reporter_->delegate = delegate; }
  bool isSpeaking() override { return Engine::instance().isSpeaking(); }
  bool stopSpeakingAtBoundary(SpeechBoundary /*boundary*/) override {
    // espeak-ng cannot stop at a word's end, so every stop is immediate.
    return Engine::instance().stop();
  }
  void speakUtterance(std::shared_ptr<SpeechUtterance> utterance) override {
    Engine::instance().speak(std::move(utterance), reporter_);
  }

 private:
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace

SpeechUtterance::SpeechUtterance(std::string text) : text_(std::move(text)) {}
void SpeechUtterance::setRate(float rate) {
  rate_ = rate;
}
void SpeechUtterance::setPitchMultiplier(float multiplier) {
  pitchMultiplier_ = multiplier;
}
void SpeechUtterance::setVoice(SpeechSynthesisVoice voice) {
  voice_ = std::move(voice);
}

std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& languageTag) {
  return Engine::instance().voiceWithLanguage(languageTag);
}

std::unique_ptr<SpeechSynthesizer> makeSpeechSynthesizer() {
  // Starts the engine now, so espeak-ng has loaded by the first text.
  Engine::instance();
  return std::make_unique<EspeakSynthesizer>();
}

}  // namespace platform

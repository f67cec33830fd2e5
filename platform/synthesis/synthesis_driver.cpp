// Threads: the thread that speaks (the main queue in the processes) calls
// speak, stop, isSpeaking and voiceWithLanguage; the one worker thread makes
// the engines and outputs, makes every engine and output call but cut, and
// sends every report. State::lock guards the queue of utterances, the
// utterance being spoken, the engines' publication and the current output;
// the stop count and each delegate are atomics. After publication the
// engines are only read from other threads (their voices), never changed.
//
// With no output to play to, every utterance is reported cancelled at once,
// without a start report: the host still gets one "done" per text.
#include "platform/synthesis/synthesis_driver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "base/language_tag.h"
#include "base/mutex.h"

namespace platform::synthesis {

namespace {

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

// The loudest sample, of 32767, that still counts as silence at the start of
// an utterance: about -48 dBFS.
constexpr std::int16_t kFaintest = 128;

// The engine of the utterance's voice and that engine's name for it. Without
// a voice, or with one of an engine not there, the last engine speaks in its
// default voice (""). Null when there is no engine.
std::pair<SpeechEngine*, std::string> engineFor(const EngineSet& set,
                                                const SpeechUtterance& utterance) {
  if (set.engines.empty()) {
    return {nullptr, ""};
  }
  if (const auto& voice = utterance.voice()) {
    for (const auto& engine : set.engines) {
      if (engine->name() == voice->engine) {
        return {engine.get(), voice->name};
      }
    }
  }
  return {set.engines.back().get(), ""};
}

}  // namespace

struct SynthesisDriver::State {
  base::Mutex lock;
  std::condition_variable_any wake;
  std::deque<Job> pending VL_GUARDED_BY(lock);
  // The generation of the job the worker holds, if any.
  std::optional<std::uint64_t> speaking VL_GUARDED_BY(lock);
  // Counts the stops; changed under lock, read anywhere.
  std::atomic<std::uint64_t> generation{0};
  bool enginesReady VL_GUARDED_BY(lock) = false;
  bool ending VL_GUARDED_BY(lock) = false;
  // No worker could be started: there are no engines, and each utterance is
  // cancelled as it comes.
  bool workerless VL_GUARDED_BY(lock) = false;
  // Owned by the worker; published once made and only read afterwards.
  std::vector<SpeechEngine*> engines VL_GUARDED_BY(lock);
  // The output of the job being spoken; owned by the worker.
  SpeechOutput* current VL_GUARDED_BY(lock) = nullptr;

  bool speakingLocked() VL_REQUIRES(lock) {
    const std::uint64_t now = generation.load();
    return (speaking && *speaking == now) || (!pending.empty() && pending.back().generation == now);
  }

  bool stop() {
    SpeechOutput* output = nullptr;
    bool wasSpeaking = false;
    {
      base::Locked hold(lock);
      wasSpeaking = speakingLocked();
      // Queued utterances stay queued with their old generation: the worker
      // reports each of them as cancelled, in order, without speaking it.
      ++generation;
      output = current;
    }
    // A stream being played is silenced now, not when the engine next hands
    // over audio. A later utterance cannot have opened it meanwhile: the
    // caller hands over the next one only after this returns.
    if (output != nullptr) {
      output->cut();
    }
    return wasSpeaking;
  }

  void speak(std::shared_ptr<SpeechUtterance> utterance, std::shared_ptr<Reporter> reporter) {
    Job job{std::move(utterance), generation.load(), std::move(reporter)};
    bool queued = false;
    {
      base::Locked hold(lock);
      if (!workerless) {
        pending.push_back(job);
        queued = true;
      }
    }
    if (!queued) {
      report(job, Report::cancel);
      return;
    }
    wake.notify_all();
  }

  std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& languageTag) {
    const std::string tag = base::normalLanguageTag(languageTag);
    base::Locked hold(lock);
    while (!enginesReady) {
      wake.wait(lock);
    }
    for (const SpeechEngine* engine : engines) {
      if (auto voice = voiceIn(engine->voices(), tag)) {
        return SpeechSynthesisVoice{engine->name(), *voice};
      }
    }
    return std::nullopt;
  }

  void run(const std::function<EngineSet()>& setup);
  Report play(const Job& job, SpeechEngine& engine, const std::string& voice, SpeechOutput& output);
};

void SynthesisDriver::State::run(const std::function<EngineSet()>& setup) {
  EngineSet set = setup();
  std::map<std::uint32_t, std::unique_ptr<SpeechOutput>> outputs;
  for (const auto& engine : set.engines) {
    const std::uint32_t rate = engine->sampleRate();
    if (outputs.find(rate) == outputs.end()) {
      outputs.emplace(rate, set.makeOutput ? set.makeOutput(rate) : nullptr);
    }
  }
  {
    base::Locked hold(lock);
    for (const auto& engine : set.engines) {
      engines.push_back(engine.get());
    }
    enginesReady = true;
  }
  wake.notify_all();
  // Connected ahead of the first text, so that it is heard sooner; a text
  // that comes meanwhile is not kept waiting behind another engine's stream.
  const SpeechOutput::Cancelled textWaiting = [this] {
    base::Locked hold(lock);
    return !pending.empty() || ending;
  };
  for (auto& [rate, output] : outputs) {
    if (output) {
      output->connect(textWaiting);
    }
  }
  for (;;) {
    Job job;
    SpeechEngine* engine = nullptr;
    SpeechOutput* output = nullptr;
    std::string voice;
    {
      base::Locked hold(lock);
      while (pending.empty() && !ending) {
        wake.wait(lock);
      }
      if (ending) {
        break;
      }
      job = std::move(pending.front());
      pending.pop_front();
      speaking = job.generation;
      std::tie(engine, voice) = engineFor(set, *job.utterance);
      if (engine != nullptr) {
        output = outputs[engine->sampleRate()].get();
        current = output;
      }
    }
    Report outcome = Report::cancel;
    if (job.generation == generation.load() && engine != nullptr && output != nullptr) {
      try {
        outcome = play(job, *engine, voice, *output);
      } catch (...) {
        output->close();
      }
    }
    {
      base::Locked hold(lock);
      speaking.reset();
      current = nullptr;
    }
    report(job, outcome);
  }
  base::Locked hold(lock);
  engines.clear();
  current = nullptr;
}

// Speaks one utterance; how it ended.
Report SynthesisDriver::State::play(const Job& job, SpeechEngine& engine, const std::string& voice,
                                    SpeechOutput& output) {
  const SpeechOutput::Cancelled cancelled = [this, generation = job.generation] {
    return this->generation.load() != generation;
  };
  if (!output.open(cancelled)) {
    return Report::cancel;
  }
  bool started = false;
  bool failed = false;
  const AudioSink sink = [&](const std::int16_t* samples, std::size_t count) {
    if (samples == nullptr) {
      count = 0;
    }
    if (failed || cancelled()) {
      return false;
    }
    if (!started) {
      // Voices open with a pause that holds only faint noise: it is not
      // played, so the start report means sound and the first sound comes
      // that much sooner.
      const std::int16_t* const end = samples + count;
      samples = std::find_if(samples, end, [](std::int16_t sample) {
        return sample > kFaintest || sample < -kFaintest;
      });
      count = static_cast<std::size_t>(end - samples);
    }
    if (count == 0) {
      return true;
    }
    if (!output.write(samples, count, cancelled)) {
      failed = true;
      return false;
    }
    // The first samples are with the output, which starts playing at once.
    if (!started) {
      started = true;
      report(job, Report::start);
    }
    return true;
  };
  if (!engine.synthesize(*job.utterance, voice, sink)) {
    failed = true;
  }
  // A text without sound (white space, say) was still spoken, and a host
  // pairs each start with its text: it starts now, just before it finishes.
  if (!started && !failed && !cancelled()) {
    started = true;
    report(job, Report::start);
  }
  const bool finished = !failed && !cancelled() && output.drain(cancelled);
  output.close();
  return finished ? Report::finish : Report::cancel;
}

namespace {

class DriverSynthesizer final : public SpeechSynthesizer {
 public:
  explicit DriverSynthesizer(std::shared_ptr<SynthesisDriver::State> state)
      : state_(std::move(state)), reporter_(std::make_shared<Reporter>(*this)) {}
  ~DriverSynthesizer() override { reporter_->delegate = nullptr; }
  DriverSynthesizer(const DriverSynthesizer&) = delete;
  DriverSynthesizer& operator=(const DriverSynthesizer&) = delete;

  void setDelegate(SpeechSynthesizerDelegate* delegate) override { reporter_->delegate = delegate; }
  bool isSpeaking() override {
    base::Locked hold(state_->lock);
    return state_->speakingLocked();
  }
  bool stopSpeakingAtBoundary(SpeechBoundary /*boundary*/) override {
    // The engines cannot stop at a word's end, so every stop is immediate.
    return state_->stop();
  }
  void speakUtterance(std::shared_ptr<SpeechUtterance> utterance) override {
    state_->speak(std::move(utterance), reporter_);
  }

 private:
  std::shared_ptr<SynthesisDriver::State> state_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace

SynthesisDriver::SynthesisDriver(std::function<EngineSet()> setup)
    : state_(std::make_shared<State>()) {
  try {
    worker_ = std::thread([state = state_, setup = std::move(setup)] { state->run(setup); });
  } catch (...) {
    base::Locked hold(state_->lock);
    state_->enginesReady = true;
    state_->workerless = true;
  }
}

SynthesisDriver::~SynthesisDriver() {
  {
    base::Locked hold(state_->lock);
    state_->ending = true;
  }
  state_->stop();
  state_->wake.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

std::optional<SpeechSynthesisVoice> SynthesisDriver::voiceWithLanguage(
    const std::string& languageTag) {
  return state_->voiceWithLanguage(languageTag);
}

std::unique_ptr<SpeechSynthesizer> SynthesisDriver::makeSynthesizer() {
  return std::make_unique<DriverSynthesizer>(state_);
}

std::optional<std::string> voiceIn(const VoiceTable& table, const std::string& tag) {
  auto found = table.byTag.find(tag);
  if (found == table.byTag.end() && table.byLanguageAlone) {
    found = table.byTag.find(std::string(base::primaryLanguage(tag)));
  }
  if (found == table.byTag.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace platform::synthesis

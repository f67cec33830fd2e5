// Threads: the thread that speaks (the main queue in the processes) calls
// speak, stop, isSpeaking and voiceWithLanguage, none of which waits on an
// engine; the starter thread makes the engines and publishes each; the one
// worker thread makes the outputs, makes every engine and output call but
// cut, and sends every report. State::lock guards the queue of utterances,
// the utterance being spoken, the engines as they are published and the
// current output and engine; the stop count and each delegate are atomics.
// Once published, an engine is only read from other threads (its voices),
// never changed, but for the cut of its utterance.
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
#include "platform/synthesis/sound_writer.h"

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

}  // namespace

struct SynthesisDriver::State {
  State(std::size_t count, std::vector<const VoiceTable*> voicesBefore)
      : engineCount(count),
        voicesBeforeStart(std::move(voicesBefore)),
        engines(count),
        arrived(count, false) {
    voicesBeforeStart.resize(engineCount, nullptr);
  }

  base::Mutex lock;
  std::condition_variable_any wake;
  std::deque<Job> pending VL_GUARDED_BY(lock);
  // The generation of the job the worker holds, if any.
  std::optional<std::uint64_t> speaking VL_GUARDED_BY(lock);
  // Counts the stops; changed under lock, read anywhere.
  std::atomic<std::uint64_t> generation{0};
  bool ending VL_GUARDED_BY(lock) = false;
  // No worker could be started: there are no engines, and each utterance is
  // cancelled as it comes.
  bool workerless VL_GUARDED_BY(lock) = false;
  // Fixed at the start: how many engines there are, and what each is known
  // to serve.
  const std::size_t engineCount;
  std::vector<const VoiceTable*> voicesBeforeStart;
  // In order of preference; null for one not yet published, or that could
  // not start. `arrived` says which have been published.
  std::vector<std::unique_ptr<SpeechEngine>> engines VL_GUARDED_BY(lock);
  std::vector<bool> arrived VL_GUARDED_BY(lock);
  // Until the starter is done with what it was given to start the engines.
  bool starting VL_GUARDED_BY(lock) = true;
  // The output and the engine of the job being spoken; owned by the worker.
  SpeechOutput* current VL_GUARDED_BY(lock) = nullptr;
  SpeechEngine* currentEngine VL_GUARDED_BY(lock) = nullptr;

  bool speakingLocked() VL_REQUIRES(lock) {
    const std::uint64_t now = generation.load();
    return (speaking && *speaking == now) || (!pending.empty() && pending.back().generation == now);
  }

  void publish(std::size_t which, std::unique_ptr<SpeechEngine> engine) {
    {
      base::Locked hold(lock);
      if (which < engineCount && !arrived[which]) {
        engines[which] = std::move(engine);
        arrived[which] = true;
      }
    }
    wake.notify_all();
  }

  // The first engine published whose output is not readied; the count of
  // engines when there is none.
  std::size_t firstUnreadied(const std::vector<bool>& readied) VL_REQUIRES(lock) {
    std::size_t i = 0;
    while (i < engineCount && (readied[i] || !arrived[i])) {
      ++i;
    }
    return i;
  }

  // Whether the engine's voices, known before it starts, leave the tag out.
  [[nodiscard]] bool cannotServe(std::size_t which, const std::string& tag) const {
    return voicesBeforeStart[which] != nullptr && !voiceIn(*voicesBeforeStart[which], tag);
  }

  bool stop() {
    SpeechOutput* output = nullptr;
    SpeechEngine* engine = nullptr;
    bool wasSpeaking = false;
    {
      base::Locked hold(lock);
      wasSpeaking = speakingLocked();
      // Queued utterances stay queued with their old generation: the worker
      // reports each of them as cancelled, in order, without speaking it.
      ++generation;
      output = current;
      engine = currentEngine;
    }
    // A worker that waits for an engine to start stops waiting.
    wake.notify_all();
    // A stream being played is silenced now, not when the engine next hands
    // over audio, and an engine that waits stops waiting. A later utterance
    // cannot have opened either meanwhile: the caller hands over the next
    // one only after this returns.
    if (output != nullptr) {
      output->cut();
    }
    if (engine != nullptr) {
      engine->cut();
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
    for (std::size_t i = 0; i < engineCount; ++i) {
      if (cannotServe(i, tag)) {
        continue;
      }
      if (!arrived[i]) {
        // Which engine serves the tag is not known yet, and is not waited
        // for here: the worker finds out when it speaks the utterance.
        return SpeechSynthesisVoice{languageTag, "", ""};
      }
      if (engines[i]) {
        if (auto voice = voiceIn(engines[i]->voices(), tag)) {
          return SpeechSynthesisVoice{languageTag, engines[i]->name(), *voice};
        }
      }
    }
    return std::nullopt;
  }

  // Waits until the engine is published, or the job is cut off; false for
  // a cut.
  bool awaitPublished(std::size_t which, const Job& job) VL_REQUIRES(lock) {
    while (!arrived[which] && job.generation == generation.load() && !ending) {
      wake.wait(lock);
    }
    return arrived[which];
  }

  std::pair<SpeechEngine*, std::string> engineFor(const Job& job) VL_REQUIRES(lock);
  void run(const std::function<std::unique_ptr<SpeechOutput>(std::uint32_t)>& makeOutput);
  Report play(const Job& job, SpeechEngine& engine, const std::string& voice, SpeechOutput& output);
};

// The engine of the utterance's voice and that engine's name for it,
// waiting for no engine but those it needs: the one that offers the voice's
// language first, or for an utterance without a voice, or with a voice of
// an engine not there, the last engine there, which speaks in its default
// voice (""). An engine whose voices, known before it starts, leave the
// language out is not waited for. Null when there is no engine or the job
// was cut off meanwhile.
std::pair<SpeechEngine*, std::string> SynthesisDriver::State::engineFor(const Job& job) {
  if (const auto& voice = job.utterance->voice()) {
    if (!voice->engine.empty()) {
      for (std::size_t i = 0; i < engineCount; ++i) {
        if (arrived[i] && engines[i] && engines[i]->name() == voice->engine) {
          return {engines[i].get(), voice->name};
        }
      }
    } else {
      const std::string tag = base::normalLanguageTag(voice->language);
      for (std::size_t i = 0; i < engineCount; ++i) {
        if (cannotServe(i, tag)) {
          continue;
        }
        if (!awaitPublished(i, job)) {
          return {nullptr, ""};
        }
        if (engines[i]) {
          if (auto name = voiceIn(engines[i]->voices(), tag)) {
            return {engines[i].get(), *name};
          }
        }
      }
    }
  }
  for (std::size_t i = engineCount; i-- > 0;) {
    if (!awaitPublished(i, job)) {
      return {nullptr, ""};
    }
    if (engines[i]) {
      return {engines[i].get(), ""};
    }
  }
  return {nullptr, ""};
}

void SynthesisDriver::State::run(
    const std::function<std::unique_ptr<SpeechOutput>(std::uint32_t)>& makeOutput) {
  std::map<std::uint32_t, std::unique_ptr<SpeechOutput>> outputs;
  const auto outputFor = [&](std::uint32_t rate) {
    auto found = outputs.find(rate);
    if (found == outputs.end()) {
      found = outputs.emplace(rate, makeOutput ? makeOutput(rate) : nullptr).first;
    }
    return found->second.get();
  };
  // A text that comes while an output connects is not kept waiting behind
  // it.
  const SpeechOutput::Cancelled textWaiting = [this] {
    base::Locked hold(lock);
    return !pending.empty() || ending;
  };
  // The engines whose outputs have been made.
  std::vector<bool> readied(engineCount, false);
  for (;;) {
    Job job;
    SpeechEngine* engine = nullptr;
    SpeechOutput* output = nullptr;
    std::string voice;
    {
      base::Locked hold(lock);
      while (pending.empty() && !ending && firstUnreadied(readied) == engineCount) {
        wake.wait(lock);
      }
      if (ending) {
        break;
      }
      if (pending.empty()) {
        // An engine has come, with nothing to speak: its output connects
        // now, so that the first text it speaks is heard sooner.
        const std::size_t which = firstUnreadied(readied);
        readied[which] = true;
        SpeechEngine* const fresh = engines[which].get();
        if (fresh == nullptr) {
          continue;
        }
        const std::uint32_t rate = fresh->sampleRate();
        const bool made = outputs.count(rate) != 0;
        hold.unlock();
        if (SpeechOutput* const ready = outputFor(rate); ready != nullptr && !made) {
          ready->connect(textWaiting);
        }
        continue;
      }
      job = std::move(pending.front());
      pending.pop_front();
      speaking = job.generation;
      std::tie(engine, voice) = engineFor(job);
    }
    // Made here at the latest, when a text came before its engine's output
    // was readied; it connects as it opens.
    if (engine != nullptr) {
      output = outputFor(engine->sampleRate());
    }
    {
      base::Locked hold(lock);
      current = output;
      currentEngine = engine;
      if (engine != nullptr) {
        engine->uncut();
      }
    }
    Report outcome = Report::cancel;
    if (job.generation == generation.load() && output != nullptr) {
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
      currentEngine = nullptr;
    }
    report(job, outcome);
  }
  base::Locked hold(lock);
  current = nullptr;
  currentEngine = nullptr;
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
  SoundWriter sound(output, cancelled, [&] { report(job, Report::start); });
  const bool spoken = engine.synthesize(*job.utterance, voice,
                                        [&sound](const std::int16_t* samples, std::size_t count) {
                                          return sound.write(samples, count);
                                        });
  const bool finished = sound.finish(!spoken);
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

SynthesisDriver::SynthesisDriver(EngineSet set)
    : state_(std::make_shared<State>(set.count, std::move(set.voicesBeforeStart))) {
  auto start = std::make_shared<decltype(set.start)>(std::move(set.start));
  const auto startEngines = [state = state_, start] {
    if (*start) {
      (*start)([&state](std::size_t which, std::unique_ptr<SpeechEngine> engine) {
        state->publish(which, std::move(engine));
      });
    }
    // An engine never handed over is one that could not start.
    for (std::size_t i = 0; i < state->engineCount; ++i) {
      state->publish(i, nullptr);
    }
    {
      base::Locked hold(state->lock);
      state->starting = false;
    }
    state->wake.notify_all();
  };
  try {
    worker_ = std::thread(
        [state = state_, makeOutput = std::move(set.makeOutput)] { state->run(makeOutput); });
  } catch (...) {
    base::Locked hold(state_->lock);
    state_->arrived.assign(state_->engineCount, true);
    state_->starting = false;
    state_->workerless = true;
    return;
  }
  try {
    // It ends once it has published the last engine, which the destructor
    // waits for.
    std::thread(startEngines).detach();
  } catch (...) {
    // With no thread to spare, the engines start on this one, before the
    // driver is used.
    startEngines();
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
  base::Locked hold(state_->lock);
  while (state_->starting) {
    state_->wake.wait(state_->lock);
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

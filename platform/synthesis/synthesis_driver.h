// The engine-neutral synthesizer: one queue of utterances, a count of stops
// that tells a cut-off utterance from a current one, one start and one ending
// report per utterance, and the playback streams. Engines under it only turn
// text into samples (speech_engine.h).
//
// Threads: the caller's thread (the main queue) speaks, stops and looks up
// voices, and never waits on an engine; a starter thread makes the engines;
// the driver's one worker thread makes every engine call, plays through the
// outputs and sends every report, so the reports of one utterance always
// come before those of the next.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech_synthesis.h"
#include "platform/synthesis/speech_engine.h"

namespace platform::synthesis {

struct EngineSet {
  // How many engines `start` makes, in order of preference. A language tag
  // gets the voice of the first engine that offers one for it; the last
  // engine speaks, in its default voice, the utterances that come without a
  // voice.
  std::size_t count = 0;
  // Makes the engines, from a thread of its own, handing each to `publish`
  // (any thread) as soon as it is there, in whatever order they come, each
  // once; returns once every engine was handed over.
  std::function<void(const Publish& publish)> start;
  // One output per sample rate the engines need; null when there is none.
  std::function<std::unique_ptr<SpeechOutput>(std::uint32_t sampleRate)> makeOutput;
  // For each engine, the voices it will have when they are known before it
  // starts, or null: a text in a language that an engine's known voices
  // leave out never waits for that engine. Fewer than `count`: the rest are
  // null.
  std::vector<const VoiceTable*> voicesBeforeStart;
};

class SynthesisDriver {
 public:
  // Starts the engines and the worker, which gets each engine's output
  // ready as the engine comes.
  explicit SynthesisDriver(EngineSet set);
  // Drops what is queued without reporting it and ends the worker. The
  // processes never get here: their driver lives until they exit.
  ~SynthesisDriver();
  SynthesisDriver(const SynthesisDriver&) = delete;
  SynthesisDriver& operator=(const SynthesisDriver&) = delete;

  // Never waits for the engines: asked before the engines that could serve
  // the tag have started, it gives a voice of the language alone, whose
  // engine is chosen when the utterance is spoken.
  std::optional<SpeechSynthesisVoice> voiceWithLanguage(const std::string& languageTag);

  // A synthesizer whose utterances this driver speaks and whose reports go to
  // its own delegate.
  std::unique_ptr<SpeechSynthesizer> makeSynthesizer();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace platform::synthesis

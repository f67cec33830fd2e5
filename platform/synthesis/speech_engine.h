// What the synthesis driver needs of a speech engine and of the audio output.
// Everything the host can observe (the queue, start and ending reports, how
// fast a stop is heard) is the driver's; an engine only turns text into
// samples, and the output only plays them.
//
// Threads: the driver makes every engine call but cut, and every output
// call but cut, on its one worker thread, so an engine need not be
// thread-safe beyond cut. cut comes from the thread that stops speech, at
// any moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/speech_synthesis.h"

namespace platform::synthesis {

// Takes the samples an engine has just synthesized. False once the utterance
// has been cut off or its audio cannot go anywhere: the engine then stops
// synthesizing as soon as it can.
using AudioSink = std::function<bool(const std::int16_t* samples, std::size_t count)>;

// The voices of an engine, by language tag in lower case with '-' ("en-us").
struct VoiceTable {
  // Each tag to the engine's own name of its voice.
  std::map<std::string, std::string> byTag;
  // Whether a tag not in the table gets the voice of its language alone, as
  // "de-at" gets that of "de".
  bool byLanguageAlone = false;
};

// The table's voice for a tag, or nothing when it has none.
std::optional<std::string> voiceIn(const VoiceTable& table, const std::string& tag);

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Names the engine in the voices it speaks.
  [[nodiscard]] virtual std::string name() const = 0;
  // Samples per second of the mono audio it gives.
  [[nodiscard]] virtual std::uint32_t sampleRate() const = 0;
  // Its voices; the same for as long as the engine lives.
  [[nodiscard]] virtual const VoiceTable& voices() const = 0;
  // Readies `voice` for the synthesis that comes next, which must speak in
  // it. What the engine may say while it loads the voice's data (that a
  // dictionary is incomplete, say) is said here, apart from the speaking.
  virtual void loadVoice(const std::string& /*voice*/) {}
  // Speaks the utterance in `voice` (empty: the engine's default), handing
  // its audio to `sink` in parts as they are synthesized, so that the first
  // sound never waits for the whole text. Returns once the text is done or
  // the sink has said no: true then, false when the engine failed on the
  // text and the rest of it will not be heard.
  virtual bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                          const AudioSink& sink) = 0;
  // The driver's word that the utterance being synthesized is cut off, for
  // an engine that may wait on something other than its sink (a child
  // process): a wait then ends at once, and so does the synthesis. The
  // worker calls uncut under the driver's lock when the engine's next
  // utterance becomes the one being spoken; cut comes from the thread that
  // stops speech, at any moment after that, and is for that utterance.
  virtual void cut() {}
  virtual void uncut() {}
};

// Hands over the engine of that number among those being started: null for
// one that could not start.
using Publish = std::function<void(std::size_t which, std::unique_ptr<SpeechEngine> engine)>;

// One playback stream of mono 16-bit samples at a fixed rate.
class SpeechOutput {
 public:
  // Asked whenever the worker would wait or write; true once the utterance
  // has been cut off.
  using Cancelled = std::function<bool()>;

  virtual ~SpeechOutput() = default;
  // Connects to the audio server ahead of the first utterance, and readies
  // whatever the output needs there so that the first sound is not held
  // back; false when it cannot.
  virtual bool connect(const Cancelled& cancelled) = 0;
  // Starts playing for one utterance; false when there is nowhere to play or
  // when cut.
  virtual bool open(const Cancelled& cancelled) = 0;
  // Plays every sample, waiting for room; false when cut or failed.
  virtual bool write(const std::int16_t* samples, std::size_t count,
                     const Cancelled& cancelled) = 0;
  // Waits until what was written has been heard; false when cut or failed.
  virtual bool drain(const Cancelled& cancelled) = 0;
  // Ends the utterance, dropping whatever is still buffered.
  virtual void close() = 0;
  // Silences the stream at once and wakes the worker, which then finds its
  // utterance cancelled. Any thread.
  virtual void cut() = 0;
};

}  // namespace platform::synthesis

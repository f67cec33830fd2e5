// What the synthesis driver needs of a speech engine and of the audio output.
// Everything the host can observe (the queue, start and ending reports, how
// fast a stop is heard) is the driver's; an engine only turns text into
// samples, and the output only plays them.
//
// Threads: the driver makes every engine call and every output call but cut
// on its one worker thread, so an engine need not be thread-safe. cut comes
// from the thread that stops speech, at any moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/speech_synthesis.h"

namespace platform::synthesis {

// Takes the samples an engine has just synthesized. False once the utterance
// has been cut off or its audio cannot go anywhere: the engine then stops
// synthesizing as soon as it can.
using AudioSink = std::function<bool(const std::int16_t* samples, std::size_t count)>;

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Names the engine in voice identifiers; no ':' in it.
  [[nodiscard]] virtual std::string name() const = 0;
  // Samples per second of the mono audio it gives.
  [[nodiscard]] virtual std::uint32_t sampleRate() const = 0;
  // The engine's voice for a language tag in lower case with '-' ("en-us"),
  // or nothing when it offers none for that tag.
  [[nodiscard]] virtual std::optional<std::string> voiceFor(const std::string& tag) const = 0;
  // Speaks the utterance in `voice` (empty: the engine's default), handing
  // its audio to `sink` in pieces as they are synthesized, so that the first
  // sound never waits for the whole text. Returns once the text is done or
  // the sink has said no.
  virtual void synthesize(const SpeechUtterance& utterance, const std::string& voice,
                          const AudioSink& sink) = 0;
};

// One playback stream of mono 16-bit samples at a fixed rate.
class SpeechOutput {
 public:
  // Asked whenever the worker would wait or write; true once the utterance
  // has been cut off.
  using Cancelled = std::function<bool()>;

  virtual ~SpeechOutput() = default;
  // Gets ready ahead of the first utterance; false when it cannot.
  virtual bool prepare(const Cancelled& cancelled) = 0;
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

// What an utterance's samples become on their way to the output: the faint
// lead-in that voices open with is dropped, so that the start report means
// sound and the first sound comes that much sooner, and the start is
// reported once the first few milliseconds of sound are with the output,
// however much of it the engine hands over at once.
//
// Threads: used on the synthesis driver's worker alone, inside an engine's
// synthesize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/synthesis/speech_engine.h"

namespace platform::synthesis {

class SoundWriter {
 public:
  // `started` is called once, as the first sound goes to the output.
  SoundWriter(SpeechOutput& output, SpeechOutput::Cancelled cancelled,
              std::function<void()> started);

  // An engine's sink: false once cut off or once the output failed.
  bool write(const std::int16_t* samples, std::size_t count);
  // Ends an utterance whose engine is done: one without sound (white space,
  // say) was still spoken, and a host pairs each start with its text, so it
  // starts now. True when it was heard to its end.
  bool finish(bool engineFailed);

 private:
  SpeechOutput& output_;
  const SpeechOutput::Cancelled cancelled_;
  const std::function<void()> started_;
  bool hasStarted_ = false;
  bool failed_ = false;
};

}  // namespace platform::synthesis

// A decoder that lives in a child process, for models the engine may not
// survive: whatever the engine does there (crash, spin, end its process), this
// process goes on, and the decoder says it is lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/recognition/speech_decoder.h"

namespace platform::recognition {

struct IsolationLimits {
  // For loading the decoder in the child.
  std::chrono::milliseconds load;
  // Once loaded, the decoder may spend this long in its calls, and in
  // addition `slowdown` times the length of the audio it has been fed. A
  // decoder past that has fallen behind for good, or spins.
  std::chrono::milliseconds slack;
  double slowdown;
};

// Runs `load` in a child process (a fork of this one, its standard streams on
// /dev/null, no core file) and returns a decoder that forwards every call to
// the decoder it made there. Null when `load` returns null, throws, crashes,
// ends the child or has no answer within the limit. A call that crashes or
// ends the child, or has no answer within the limits, loses the decoder: the
// child is killed, `lost()` is true from then on, and the decoder hears
// nothing more. The child ends with this process.
//
// Blocks the calling thread while loading; the thread must not hold locks
// `load` needs, since the child has only that thread.
std::unique_ptr<SpeechDecoder> loadInChildProcess(
    const std::function<std::unique_ptr<SpeechDecoder>()>& load, IsolationLimits limits);

}  // namespace platform::recognition

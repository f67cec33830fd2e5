// A decoder that lives in a child process, for models the engine may not
// survive: whatever the engine does there (crash, spin, end its process), this
// process goes on, and the decoder says it is lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/recognition/speech_decoder.h"

namespace platform::isolation {

// Every limit counts the child's own CPU time, so that neither this process
// being stopped nor a busy machine costs the decoder anything; a child that
// uses no CPU and gives no answer for as long is lost as well.
struct IsolationLimits {
  // For loading the decoder in the child.
  std::chrono::milliseconds load;
  // Once loaded, the decoder may spend this long in its calls, and in
  // addition `slowdown` times the length of the audio it has been fed. A
  // decoder past that has fallen behind for good, or spins.
  std::chrono::milliseconds slack;
  double slowdown;
};

// The child's side: makes the decoder that a recipe names, or none.
using DecoderLoader =
    std::function<std::unique_ptr<recognition::SpeechDecoder>(std::string_view recipe)>;

// Starts this very executable again as a child process (its standard streams
// on /dev/null, no core file), has it make the decoder that `recipe` (one byte or more) names with
// the loader it passes serveDecoderIfChild, and returns a decoder that
// forwards every call to that one. Null when the loader returns null, throws,
// crashes, ends the child or has no answer within the limit. A call that
// crashes or ends the child, or has no answer within the limits, loses the
// decoder: the child is killed, `lost()` is true from then on, and the
// decoder hears nothing more. The child ends with this process.
//
// The child is a new program, not a copy of this one: a copy of a process
// with threads may find a lock (the allocator's, say) held by a thread it
// does not have, and wait for it forever. Blocks the calling thread while
// the child loads.
std::unique_ptr<recognition::SpeechDecoder> loadInChildProcess(std::string_view recipe,
                                                               IsolationLimits limits);

// When this process is such a child, serves the decoder `load` makes and
// ends, never returning; otherwise returns at once. An executable that loads
// decoders in children calls it first in main, before it starts a thread.
void serveDecoderIfChild(int argc, char** argv, const DecoderLoader& load);

}  // namespace platform::isolation

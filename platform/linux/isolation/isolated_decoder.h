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
  // Once loaded, a streaming decoder may spend this long in its calls, and
  // in addition `slowdown` times the length of the audio it has been fed;
  // a window decoder, in each decode, this long and `slowdown` times the
  // length of its segment. A decoder past that has fallen behind for good,
  // or spins. Its engine's threads all count.
  std::chrono::milliseconds slack;
  double slowdown;
};

// The child's side: makes the decoder that a recipe names, of either shape,
// or none.
using DecoderLoader = std::function<recognition::LoadedDecoder(std::string_view recipe)>;

// Starts this very executable again as a child process (its standard streams
// on /dev/null, no core file), has it make the decoder that `recipe` (one
// byte or more) names with the loader it passes serveDecoderIfChild, and
// returns a decoder of the same shape that answers as that one would: a
// streaming decoder's piece of audio goes with its questions in one
// exchange (SpeechDecoder::hear), and whether it is in speech and a closed
// segment's words are answered from the last exchange; a window decoder's
// audio goes with its decode. None when the loader returns none, throws,
// crashes, ends the child or has no answer within the limit. A call that
// crashes or ends the child, or has no answer within the limits, loses the
// decoder: the child is killed, `lost()` is true from then on, and the
// decoder hears nothing more. The child ends with this process. Where no
// child can be started (ChildProcess::canStart), the loader passed
// serveDecoderIfChild makes the decoder in this process.
//
// The child is a new program, not a copy of this one: a copy of a process
// with threads may find a lock (the allocator's, say) held by a thread it
// does not have, and wait for it forever. Blocks the calling thread while
// the child loads.
recognition::LoadedDecoder loadInChildProcess(std::string_view recipe, IsolationLimits limits);

// When this process is such a child, serves the decoder `load` makes and
// ends, never returning; otherwise keeps `load` and returns at once. An executable that loads
// decoders in children calls it first in main, before it starts a thread.
void serveDecoderIfChild(int argc, char** argv, const DecoderLoader& load);

}  // namespace platform::isolation

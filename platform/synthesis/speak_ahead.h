// Speaks a text that a voice synthesizes in pieces (text_pieces.h), each
// whole before its first sound: a thread of its own synthesizes the pieces
// one after another, ahead of the sink, while the caller's thread hands each
// piece's audio to the sink as it comes. The voice then goes from one piece
// to the next without a gap, and the first sound waits for the first piece
// alone.
//
// Threads: the caller's thread calls the sink; the synthesizing thread calls
// `synthesize`, for one piece at a time, in order. They share the pieces
// done under one lock (speak_ahead.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/synthesis/speech_engine.h"

namespace platform::synthesis {

// The audio of piece `index`, or nothing when the voice failed on it.
using SynthesizePiece = std::function<std::optional<std::vector<std::int16_t>>(std::size_t index)>;

// Speaks `count` pieces. The synthesizing thread keeps no more than
// `mostAhead` samples waiting for the sink. Returns as SpeechEngine's
// synthesize does: true once every piece was heard or the sink said no,
// false when a piece failed, after the pieces before it were heard; and
// only once the synthesizing thread has finished its piece. Without a
// thread to spare, each piece is synthesized as the sink is ready for it.
bool speakAhead(std::size_t count, const SynthesizePiece& synthesize, const AudioSink& sink,
                std::size_t mostAhead);

}  // namespace platform::synthesis

// What turns the request's audio into what a listener hears (speech began,
// its words so far, speech ended), over a decoder of either shape
// (speech_decoder.h): a streaming engine's feed (decoder_feed.h), or a
// window engine's (segment_feed.h). The phrase rules above the listener are
// the same for both.
//
// Threads: one recognition thread at a time, which holds the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/recognition/speech_decoder.h"

namespace platform::recognition {

class SpeechListener {
 public:
  virtual ~SpeechListener() = default;
  // The engine hears speech begin, `atSec` seconds into the audio fed.
  virtual void speechBegan(double atSec) = 0;
  // The words of the speech so far, when partial words are asked for: as
  // the engine hears it, or hears it a second time from its start
  // (second_hearing.h).
  virtual void heard(const std::string& words) = 0;
  // The words of the speech so far, heard at a pause in it as its end would
  // be heard: what a window engine will end the speech with unless it goes
  // on.
  virtual void heardAtPause(const std::string& words) { heard(words); }
  // The speech is over, with its last words, or none for a noise.
  virtual void speechEnded(const std::string& words, double atSec) = 0;
  // Time has passed, between two pieces of audio or before a decode: what
  // is due may be given out. Never called from inside a decoder's call
  // (heard may be, from a second hearing, to tell what it heard again).
  virtual void tick() = 0;
  // Whether the feed may go on; false abandons it. Asks, changes nothing.
  [[nodiscard]] virtual bool mayGoOn() const = 0;
};

// A model's decoder, lent to one task at a time, and whether a streaming
// decoder's segment is open, which the feed alone keeps: a feed that is
// abandoned leaves it open, since closing it costs a pass over all of it,
// and the next feed closes it.
struct DecoderSlot {
  LoadedDecoder decoder;
  bool segmentOpen = false;

  [[nodiscard]] bool lost() const {
    return (decoder.streaming && decoder.streaming->lost()) ||
           (decoder.window && decoder.window->lost());
  }
};

class SpeechFeed {
 public:
  virtual ~SpeechFeed() = default;
  // Opens the first segment; false when the engine cannot.
  virtual bool start() = 0;
  // Decodes 16-bit mono samples at `rate`, and reads the words of speech
  // as they come when `partials` is set.
  virtual void add(const std::int16_t* samples, std::size_t count, double rate, bool partials) = 0;
  // All the audio there is has been added; more may come later.
  virtual void caughtUp() {}
  // Decodes what is left and closes the segment, for the end of the audio.
  virtual void endAudio() = 0;
};

// The feed for the slot's decoder, of its shape.
std::unique_ptr<SpeechFeed> feedFor(DecoderSlot& slot, SpeechListener& listener);

}  // namespace platform::recognition

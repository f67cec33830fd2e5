// Feeds a decoder the request's audio: converted to the decoder's rate, in
// short pieces, with an utterance for each stretch of speech the engine's
// voice activity detection hears, each cut at a bounded length. The decoder
// hears its first utterance with words a second time (second_hearing.h).
// What the engine hears goes to a listener.
//
// Threads: one recognition thread at a time, which holds the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/recognition/second_hearing.h"
#include "platform/recognition/speech_decoder.h"

struct soxr;

namespace platform::recognition {

class SpeechListener {
 public:
  virtual ~SpeechListener() = default;
  // The engine hears speech begin, `atSec` seconds into the audio fed.
  virtual void speechBegan(double atSec) = 0;
  // The words of the speech so far, when partial words are asked for.
  virtual void heard(const std::string& words) = 0;
  // The same, as the engine hears the speech a second time from its start
  // (second_hearing.h): nothing new was said.
  virtual void heardAgain(const std::string& words) = 0;
  // The speech is over, with its last words, or none for a noise.
  virtual void speechEnded(const std::string& words, double atSec) = 0;
  // Between two pieces of audio; false abandons the feed.
  virtual bool carryOn() = 0;
};

// A decoder, and whether an utterance of it is open, which the feed alone
// keeps: a feed that is abandoned leaves it open, since closing it costs a
// pass over all of it, and the next feed closes it.
struct DecoderSlot {
  std::unique_ptr<SpeechDecoder> decoder;
  bool utteranceOpen = false;
};

class DecoderFeed {
 public:
  DecoderFeed(DecoderSlot& slot, SpeechListener& listener);
  ~DecoderFeed();
  DecoderFeed(const DecoderFeed&) = delete;
  DecoderFeed& operator=(const DecoderFeed&) = delete;

  // Opens the first utterance; false when the engine cannot.
  bool start();
  // Decodes 16-bit mono samples at `rate`, and reads the words of speech
  // as they come when `partials` is set.
  void add(const std::int16_t* samples, std::size_t count, double rate, bool partials);
  // Decodes what is left and closes the utterance, for the end of the audio.
  void endAudio();

 private:
  struct ResamplerDelete {
    void operator()(soxr* resampler) const;
  };

  SpeechDecoder& decoder() { return *hearing_; }
  void decodeFullPieces(bool partials);
  void decode(const std::int16_t* samples, std::size_t count, bool partials);
  void endUtterance();
  [[nodiscard]] double secondsFed() const;

  DecoderSlot& slot_;
  SpeechListener& listener_;
  bool abandoned_ = false;
  // Whether partial words were asked for with the latest audio.
  bool partials_ = false;
  // The slot's decoder, as this feed hears with it; made by start.
  std::optional<SecondHearing> hearing_;

  double decoderRate_ = 0.0;
  std::int64_t maxUtteranceSamples_ = 0;
  std::size_t piece_ = 1;
  std::unique_ptr<soxr, ResamplerDelete> resampler_;
  double resamplerRate_ = 0.0;
  std::vector<std::int16_t> pcm_;
  std::size_t pcmFill_ = 0;

  // Positions in the audio, in samples fed to the decoder, and whether the
  // engine hears speech, since the start of the open utterance's speech.
  std::int64_t fedSamples_ = 0;
  bool inSpeech_ = false;
  std::int64_t speechStart_ = 0;
};

}  // namespace platform::recognition

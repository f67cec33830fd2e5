// Feeds a streaming decoder the request's audio: converted to the decoder's
// rate, in short pieces, with a segment for each run of speech the
// engine's voice activity detection hears, each cut at a bounded length. The
// decoder hears its first segment with words a second time
// (second_hearing.h). What the engine hears goes to a listener.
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

#include "platform/recognition/rate_converter.h"
#include "platform/recognition/second_hearing.h"
#include "platform/recognition/speech_decoder.h"
#include "platform/recognition/speech_feed.h"

namespace platform::recognition {

class DecoderFeed final : public SpeechFeed {
 public:
  DecoderFeed(DecoderSlot& slot, SpeechListener& listener);
  ~DecoderFeed() override;
  DecoderFeed(const DecoderFeed&) = delete;
  DecoderFeed& operator=(const DecoderFeed&) = delete;

  bool start() override;
  void add(const std::int16_t* samples, std::size_t count, double rate, bool partials) override;
  void endAudio() override;

 private:
  SpeechDecoder& decoder() { return *hearing_; }
  void decodeFullPieces(bool partials);
  void decode(const std::int16_t* samples, std::size_t count, bool partials);
  void endSegment();
  [[nodiscard]] double secondsFed() const;

  DecoderSlot& slot_;
  SpeechListener& listener_;
  bool abandoned_ = false;
  // Whether partial words were asked for with the latest audio.
  bool partials_ = false;
  // The slot's decoder, as this feed hears with it; made by start.
  std::optional<SecondHearing> hearing_;

  double decoderRate_ = 0.0;
  std::int64_t maxSegmentSamples_ = 0;
  std::size_t piece_ = 1;
  std::optional<RateConverter> converter_;
  std::vector<std::int16_t> pcm_;
  std::size_t pcmFill_ = 0;

  // Positions in the audio, in samples fed to the decoder, and whether the
  // engine hears speech, since the start of the open segment's speech.
  std::int64_t fedSamples_ = 0;
  bool inSpeech_ = false;
  std::int64_t speechStart_ = 0;
};

}  // namespace platform::recognition

// Feeds a window decoder (speech_decoder.h's SegmentDecoder) the request's
// audio: converted to the decoder's rate, gated by where speech is
// (speech_gate.h), each run of speech a segment of its own, cut at a
// bounded length. While a segment grows, it is decoded again once it has
// grown by 0.3 s (a tenth of it, once longer), and only when all the audio
// there is has been added,
// so that a decoder behind the audio skips what it could not catch up on:
// one decode at a time, never of audio already superseded, and none while
// the speech may be pausing. Where the speech pauses, the segment is
// decoded as its end would be, and those words go out at once; its end is
// decoded once more, for its last words, unless nothing was heard since
// such a pause. What the engine hears goes to a listener, as a streaming
// engine's feed gives it.
//
// Threads: one recognition thread at a time, which holds the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recognition/rate_converter.h"
#include "platform/recognition/speech_feed.h"
#include "platform/recognition/speech_gate.h"

namespace platform::recognition {

class SegmentFeed final : public SpeechFeed {
 public:
  SegmentFeed(DecoderSlot& slot, SpeechListener& listener);

  bool start() override;
  void add(const std::int16_t* samples, std::size_t count, double rate, bool partials) override;
  void caughtUp() override;
  void endAudio() override;

  // The words of a decoder's text, as the listener takes them: separated by
  // single spaces, with the engine's labels of sounds that are no speech
  // ("[BLANK_AUDIO]", "(beeping)", "♪") left out, and the quotation marks
  // it opens the text with and never closes.
  static std::string spokenWords(std::string_view decoded);
  // Words as spokenWords gives them, without the words from where they
  // begin to repeat their own head to their end, or loop: "He was not. He
  // was not. He" is "He was not.", and "a more amiable, amiable, amiable" is
  // "a more amiable,". For the decodes of a segment still growing, which end
  // where the audio is cut.
  static std::string withoutRepeats(const std::string& words);

 private:
  void take(const std::int16_t* samples, std::size_t count);
  void takePart(const std::int16_t* samples, std::size_t count);
  void open(std::int64_t fromSample);
  void decodeAtPause();
  void close();
  // Where the speech went quiet, once it has been quiet for `sec`.
  [[nodiscard]] std::optional<std::int64_t> quietFor(double sec) const;
  [[nodiscard]] double seconds(std::int64_t samples) const;

  DecoderSlot& slot_;
  SpeechListener& listener_;
  SegmentDecoder* decoder_ = nullptr;
  bool abandoned_ = false;
  bool partials_ = false;

  double rate_ = 0.0;
  std::optional<RateConverter> converter_;
  std::optional<SpeechGate> gate_;
  // Samples the gate has seen, and the latest of them, kept while no
  // segment is open: a segment begins a little before the gate hears it.
  std::int64_t seen_ = 0;
  std::vector<std::int16_t> recent_;

  bool open_ = false;
  std::int64_t segmentStart_ = 0;
  std::int64_t segmentSamples_ = 0;
  // How long the segment was at its last decode.
  std::int64_t decodedSamples_ = 0;
  // Where the speech paused, while it has, and the words decoded there once
  // they are.
  std::optional<std::int64_t> pausedSince_;
  std::optional<std::string> pauseWords_;
};

}  // namespace platform::recognition

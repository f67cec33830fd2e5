// A decoder whose first segment with words is heard a second time. The
// engine adapts to the microphone as it listens, and hears the first speech
// worse than any later: until it has heard words, this keeps the audio from
// shortly before the speech began, and when that segment ends, decodes it
// again; its words are the second hearing's, or the first's when the second
// finds none. Later segments are heard once.
//
// The second hearing takes a while, longer on a busy machine, and its words
// should reach the host before the host takes the first hearing's for the
// last: as it goes, it tells what it has heard again, in the first
// hearing's place, followed by the first hearing's words for the audio it
// has not reached yet.
//
// Threads: the one recognition thread that holds the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/recognition/speech_decoder.h"

namespace platform::recognition {

class SecondHearing final : public SpeechDecoder {
 public:
  // Over `decoder`, which must outlive it. The second hearing feeds it
  // `piece` samples at a time and asks `mayGoOn` before each piece; once
  // that says no, the second hearing stops where it is, leaving the
  // decoder's segment open. Every few pieces it gives `heardAgain`, when
  // there is one, the segment's words so far.
  SecondHearing(SpeechDecoder& decoder, std::size_t piece, std::function<bool()> mayGoOn,
                std::function<void(const std::string&)> heardAgain = {});

  [[nodiscard]] double sampleRate() const override { return decoder_.sampleRate(); }
  bool startSegment() override;
  void feed(const std::int16_t* samples, std::size_t count) override;
  bool inSpeech() override;
  std::string hypothesis() override;
  void endSegment() override;
  Heard hear(const std::int16_t* samples, std::size_t count, bool words) override;
  [[nodiscard]] bool lost() const override { return decoder_.lost(); }

  // Whether a second hearing was cut off by mayGoOn.
  [[nodiscard]] bool abandoned() const { return abandoned_; }

 private:
  void take(const std::int16_t* samples, std::size_t count);
  void keep(const std::int16_t* samples, std::size_t count);
  void noteSpeech(bool speech);

  SpeechDecoder& decoder_;
  const std::size_t piece_;
  const std::function<bool()> mayGoOn_;
  const std::function<void(const std::string&)> heardAgain_;
  const std::size_t keepSamples_;
  const std::size_t beforeSpeechSamples_;

  // Until the engine has heard a segment with words: the audio it may
  // hear again, and where in it the speech began.
  bool adapting_ = true;
  std::vector<std::int16_t> kept_;
  std::size_t speechStart_ = 0;
  bool inSpeech_ = false;
  std::size_t lastFed_ = 0;
  // The words of the segment just heard a second time.
  std::optional<std::string> secondWords_;
  bool abandoned_ = false;
};

}  // namespace platform::recognition

// Whether audio holds speech, for an engine that has no voice activity
// detection of its own and decodes a segment of audio at a time: speech is
// sound well above the background, whose level the gate learns as it
// listens, so that a steady noise (a fan, a hum) is no speech however loud.
//
// It looks at 10 ms frames: speech begins with a few loud frames close
// together and ends after a pause of quiet ones. Each answer says where in
// the audio fed, counted in samples, the speech began (a little before its
// first loud frame, where soft onsets are) or ended.
//
// Threads: one recognition thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace platform::recognition {

class SpeechGate {
 public:
  // A change the gate heard, at a sample position of the audio fed.
  struct Change {
    bool speech = false;
    std::int64_t atSample = 0;
  };

  explicit SpeechGate(double sampleRate);

  // Takes 16-bit mono samples; the first change they bring, if any. Any
  // later change of the same samples (speech that begins and ends within
  // one call) comes with the next call, first.
  std::optional<Change> feed(const std::int16_t* samples, std::size_t count);
  [[nodiscard]] bool inSpeech() const { return inSpeech_; }
  // While in speech whose latest frame was quiet: where its quiet began, in
  // samples.
  [[nodiscard]] std::optional<std::int64_t> quietSince() const;

 private:
  void frame(double levelDb);

  struct Level {
    std::int64_t index;
    double levelDb;
  };

  const std::size_t frameSamples_;
  const std::int64_t beforeSamples_;
  const std::int64_t afterSamples_;
  std::size_t frameFill_ = 0;
  double frameEnergy_ = 0.0;
  std::int64_t framesSeen_ = 0;

  // The frames that may yet be the quietest of the latest: the background's
  // level in dBFS is the front's.
  std::deque<Level> floor_;
  bool inSpeech_ = false;
  // Loud frames among the latest, as bits, and quiet frames in a row.
  std::uint32_t recentLoud_ = 0;
  int quietRun_ = 0;
  std::deque<Change> pending_;
};

}  // namespace platform::recognition

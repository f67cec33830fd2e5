// Playback of synthesized speech through the audio server: one stream with a
// small buffer, so that a cut is heard at once, corked while nothing is said.
//
// Threads: the synthesizer's worker calls connect, open, write, drain and
// close; cut comes from the main queue at any moment; libpulse runs its
// callbacks on its own loop thread. Every libpulse object sits under the
// loop's lock, which every member function takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/synthesis/speech_engine.h"

namespace platform::pulse {

class SpeechPlayback final : public synthesis::SpeechOutput {
 public:
  // Mono 16-bit samples at `sampleRate`. Connects nothing yet; the loop
  // thread starts with the first connection.
  explicit SpeechPlayback(std::uint32_t sampleRate);
  ~SpeechPlayback() override;
  SpeechPlayback(const SpeechPlayback&) = delete;
  SpeechPlayback& operator=(const SpeechPlayback&) = delete;

  // Connects to the server and sets up the corked stream, unless done, then
  // plays a moment of silence through it so that the server has settled the
  // stream before the first utterance; false when the server cannot be
  // reached.
  bool connect(const Cancelled& cancelled) override;
  // Starts the stream for one utterance; false when there is no server or
  // when cut.
  bool open(const Cancelled& cancelled) override;
  // Hands every sample to the stream, waiting for room; false when cut or
  // when the stream failed.
  bool write(const std::int16_t* samples, std::size_t count, const Cancelled& cancelled) override;
  // Waits until what was written has been played; false when cut or failed.
  bool drain(const Cancelled& cancelled) override;
  // Corks the stream, dropping what it still holds.
  void close() override;
  // Silences the open stream at once and wakes the worker, which then finds
  // its utterance cancelled.
  void cut() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::pulse

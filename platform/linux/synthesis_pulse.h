// Playback of synthesized speech through the audio server: one stream with a
// small buffer, so that a cut is heard at once, corked while nothing is said.
//
// Threads: the synthesizer's worker calls prepare, open, write, drain and
// close; cut comes from the main queue at any moment; libpulse runs its
// callbacks on its own loop thread. Every libpulse object sits under the
// loop's lock, which every member function takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::pulse {

class SpeechPlayback {
 public:
  // Asked whenever the worker would wait or write; true once the utterance
  // has been cut off.
  using Cancelled = std::function<bool()>;

  // Mono 16-bit samples at `sampleRate`. Connects nothing yet; the loop
  // thread starts with the first connection.
  explicit SpeechPlayback(std::uint32_t sampleRate);
  ~SpeechPlayback();
  SpeechPlayback(const SpeechPlayback&) = delete;
  SpeechPlayback& operator=(const SpeechPlayback&) = delete;

  // Connects to the server and sets up the corked stream, unless done; false
  // when the server cannot be reached.
  bool prepare(const Cancelled& cancelled);
  // Starts the stream for one utterance; false when there is no server or
  // when cut.
  bool open(const Cancelled& cancelled);
  // Hands every sample to the stream, waiting for room; false when cut or
  // when the stream failed.
  bool write(const std::int16_t* samples, std::size_t count, const Cancelled& cancelled);
  // Waits until what was written has been played; false when cut or failed.
  bool drain(const Cancelled& cancelled);
  // Corks the stream, dropping what it still holds.
  void close();
  // Silences the open stream at once and wakes the worker, which then finds
  // its utterance cancelled.
  void cut();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::pulse

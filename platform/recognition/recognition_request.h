// The recognition request: takes captured buffers on the capture thread,
// from the moment capture runs, and keeps them for the recognition thread.
//
// Threads: appendAudioPCMBuffer runs on the capture thread, which alone
// writes the ring and the scratch buffer. The recognition thread reads the
// ring and the published state. sampleRate_, audioEnded_, reportPartials_ and
// inputLost_ are atomics; the loss's description is written once, before
// inputLost_ is published, and only read after it. transcriptFinalized runs
// on the host's silence check and leaves the text under finalizedLock_,
// which the recognition thread takes it from; neither holds the lock for
// anything else. Whatever is new for the recognition thread (audio, its end,
// a loss, a finalized transcript, a cancel) counts news_ up under newsLock_,
// which guards nothing else, and wakes the thread if it waits. How far the
// recognition thread has heard is three atomics: appended_, counted up by
// the capture thread after each buffer's samples are in the ring, and
// heardAppends_ and heardUntilNs_, which the recognition thread sets
// together once it has decoded all it found, then hearing_ once it hears
// no more; hasHeardAudioUntil reads them on the host's silence check.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "platform/recognition/sample_ring.h"
#include "platform/speech_recognition.h"

namespace platform::recognition {

// The audio a request keeps for its recognition thread: enough for the
// slowest model load (an engine is given 20 s to load one) at 48 kHz, the rate of most
// microphones, rounded up to a power of two: 21.8 s. Past that the
// oldest audio makes room for the newest.
inline constexpr std::chrono::seconds kKeptAudio{20};
inline constexpr double kKeptAudioRate = 48000.0;

class Request final : public SpeechAudioBufferRecognitionRequest {
 public:
  Request();

  void setShouldReportPartialResults(bool report) override;
  void setTaskHint(SpeechTaskHint hint) override;
  // Mixes the channels down and keeps the samples as 16-bit audio at the
  // buffer's own rate. A buffer that says the input is lost is noted instead.
  void appendAudioPCMBuffer(const AudioPCMBuffer& buffer) override;
  void endAudio() override;
  void transcriptFinalized(const std::string& text) override;
  [[nodiscard]] bool hasHeardAudioUntil(WallTime moment) const override;

  // The recognition thread's side.
  SampleRing& ring() { return ring_; }
  [[nodiscard]] double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool audioEnded() const { return audioEnded_.load(std::memory_order_acquire); }
  [[nodiscard]] bool reportsPartials() const { return reportPartials_.load(); }
  [[nodiscard]] bool inputLost() const { return inputLost_.load(std::memory_order_acquire); }
  // Once inputLost() is true.
  [[nodiscard]] std::string inputLostDescription() const;
  // How many buffers have reached the ring. Read it, and the time, before
  // reading the ring; once the ring gives nothing more and what it gave is
  // decoded, tell heard() both.
  [[nodiscard]] std::uint64_t appendedCount() const {
    return appended_.load(std::memory_order_acquire);
  }
  void heard(std::uint64_t appended, WallTime readAt);
  // The recognition thread has ended and hears no more.
  void stopHearing() { hearing_.store(false, std::memory_order_release); }
  // The transcripts the host finalized since the last call, oldest first.
  std::vector<std::string> takeFinalizedTranscripts() VL_EXCLUDES(finalizedLock_);

  // Tells the recognition thread that something is new for it; its task's
  // cancel calls it too.
  void wake() VL_EXCLUDES(newsLock_);
  // How often wake has run. Read it before looking at what there is, then
  // wait with it: the wait returns at once if anything came in between.
  [[nodiscard]] std::uint64_t news() VL_EXCLUDES(newsLock_);
  // Waits `time` at the most, and less once wake has run since news() gave
  // `seen`; it may also end early for no reason.
  void waitForNews(std::uint64_t seen, std::chrono::milliseconds time) VL_EXCLUDES(newsLock_);

 private:
  // The longest description of a lost input kept; the audio server's are a
  // few words.
  static constexpr std::size_t kMaxLossDescription = 256;
  static constexpr std::size_t kMixSamples = 2048;

  void noteInputLost(std::string_view description);

  SampleRing ring_;
  std::atomic<bool> lossNoted_{false};
  std::atomic<bool> inputLost_{false};
  std::array<char, kMaxLossDescription> lostDescription_{};
  std::size_t lostDescriptionSize_ = 0;
  std::array<std::int16_t, kMixSamples> mono_{};
  std::atomic<double> sampleRate_{0.0};
  std::atomic<bool> audioEnded_{false};
  std::atomic<bool> reportPartials_{true};
  std::atomic<std::uint64_t> appended_{0};
  std::atomic<std::uint64_t> heardAppends_{0};
  std::atomic<std::int64_t> heardUntilNs_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<bool> hearing_{true};
  base::Mutex finalizedLock_;
  std::vector<std::string> finalized_ VL_GUARDED_BY(finalizedLock_);
  base::Mutex newsLock_;
  std::condition_variable_any newsCame_;
  std::uint64_t news_ VL_GUARDED_BY(newsLock_) = 0;
};

}  // namespace platform::recognition

// Threads: see recognition_request.h.
#include "platform/recognition/recognition_request.h"

#include <algorithm>
#include <cmath>

namespace platform::recognition {

Request::Request()
    : ring_(static_cast<std::size_t>(static_cast<double>(kKeptAudio.count()) * kKeptAudioRate)) {}

void Request::setShouldReportPartialResults(bool report) {
  reportPartials_.store(report);
}

void Request::setTaskHint(SpeechTaskHint /*hint*/) {}

void Request::appendAudioPCMBuffer(const AudioPCMBuffer& buffer) {
  if (buffer.inputLost) {
    noteInputLost(buffer.inputLostDescription);
    return;
  }
  // Such buffers are dropped uncounted, which also keeps the division below from meeting zero
  // channels.
  if (buffer.floatChannelData == nullptr || buffer.channelCount == 0 || buffer.sampleRate <= 0.0) {
    return;
  }
  sampleRate_.store(buffer.sampleRate, std::memory_order_relaxed);
  // Averages the channels and scales to 16 bits in one factor: two channels at 0.5 sum to 1.0,
  // times 16384 gives 16384. A full-scale 1.0 would give 32768, hence the clamp to 32767.
  const float gain = 32768.0F / static_cast<float>(buffer.channelCount);
  // A buffer longer than mono_ goes through in pieces, with `done` as the offset of the next one.
  for (std::uint32_t done = 0; done < buffer.frameLength;) {
    const std::uint32_t count = std::min<std::uint32_t>(buffer.frameLength - done,
                                                        static_cast<std::uint32_t>(mono_.size()));
    for (std::uint32_t frame = 0; frame < count; ++frame) {
      float sum = 0.0F;
      for (std::uint32_t channel = 0; channel < buffer.channelCount; ++channel) {
        sum += buffer.floatChannelData[channel][done + frame];
      }
      // A sample that is not a number is silence.
      const float scaled = std::isfinite(sum) ? std::clamp(sum * gain, -32768.0F, 32767.0F) : 0.0F;
      mono_[frame] = static_cast<std::int16_t>(std::lrint(scaled));
    }
    ring_.write(mono_.data(), count);
    done += count;
  }
  // Counted only after its samples are written: the driver reads this count before the ring, so it
  // never reports a buffer as heard that it could not yet read.
  appended_.fetch_add(1, std::memory_order_release);
  wake();
}

void Request::endAudio() {
  audioEnded_.store(true, std::memory_order_release);
  wake();
}

void Request::transcriptFinalized(const std::string& text) {
  {
    // Released before wake() takes newsLock_, so the two locks are never held together.
    base::Locked hold(finalizedLock_);
    finalized_.push_back(text);
  }
  wake();
}

// The time is kept as wall-clock nanoseconds, in one atomic that needs no
// lock.
void Request::heard(std::uint64_t appended, WallTime readAt) {
  heardUntilNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count(),
      std::memory_order_release);
  // Stored after the time, so whoever sees this count also sees a time at least as new.
  heardAppends_.store(appended, std::memory_order_release);
}

bool Request::hasHeardAudioUntil(WallTime moment) const {
  // Nothing is left to wait for once hearing has stopped or every append was heard. Otherwise the
  // time decides: with 5 appended and 3 heard as of time 100, moment 90 is covered and 110 is not.
  if (!hearing_.load(std::memory_order_acquire) ||
      heardAppends_.load(std::memory_order_acquire) == appended_.load(std::memory_order_acquire)) {
    return true;
  }
  return heardUntilNs_.load(std::memory_order_acquire) >=
         std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
}

void Request::wake() {
  {
    // Counting under the lock that waitForNews checks under means no wake falls between its check
    // and its wait.
    base::Locked hold(newsLock_);
    ++news_;
  }
  newsCame_.notify_all();
}

// Take this number before looking at the request's state: if 7 was seen and a wake makes it 8
// meanwhile, waitForNews(7) returns at once.
std::uint64_t Request::news() {
  base::Locked hold(newsLock_);
  return news_;
}

void Request::waitForNews(std::uint64_t seen, std::chrono::milliseconds time) {
  base::Locked hold(newsLock_);
  // A spurious wake-up only ends the wait early, which the caller allows for.
  if (news_ == seen) {
    newsCame_.wait_for(newsLock_, time);
  }
}

std::vector<std::string> Request::takeFinalizedTranscripts() {
  std::vector<std::string> taken;
  base::Locked hold(finalizedLock_);
  // Each text is handed over once, in the order it came.
  taken.swap(finalized_);
  return taken;
}

std::string Request::inputLostDescription() const {
  return {lostDescription_.data(), lostDescriptionSize_};
}

// Written once, on the capture thread, before inputLost_ is published.
void Request::noteInputLost(std::string_view description) {
  // The first loss wins; a later one must not rewrite text that another thread may be reading.
  if (lossNoted_.exchange(true)) {
    return;
  }
  lostDescriptionSize_ = std::min(description.size(), lostDescription_.size());
  std::copy_n(description.begin(), lostDescriptionSize_, lostDescription_.begin());
  inputLost_.store(true, std::memory_order_release);
  wake();
}

}  // namespace platform::recognition

// Threads: see sound_writer.h.
#include "platform/synthesis/sound_writer.h"

#include <algorithm>
#include <utility>

namespace platform::synthesis {

namespace {

// The loudest sample, of 32767, that still counts as silence at the start of
// an utterance: about -48 dBFS.
constexpr std::int16_t kFaintest = 128;
// The samples written before the start report: a few milliseconds at any
// voice's rate.
constexpr std::size_t kFirstPart = 256;

}  // namespace

SoundWriter::SoundWriter(SpeechOutput& output, SpeechOutput::Cancelled cancelled,
                         std::function<void()> started)
    : output_(output), cancelled_(std::move(cancelled)), started_(std::move(started)) {}

bool SoundWriter::write(const std::int16_t* samples, std::size_t count) {
  if (samples == nullptr) {
    count = 0;
  }
  if (failed_ || cancelled_()) {
    return false;
  }
  if (!hasStarted_) {
    const std::int16_t* const end = samples + count;
    samples = std::find_if(samples, end, [](std::int16_t sample) {
      return sample > kFaintest || sample < -kFaintest;
    });
    count = static_cast<std::size_t>(end - samples);
  }
  if (count == 0) {
    return true;
  }
  // A write returns once the output has taken every sample, as fast as they
  // play: the start waits for no more than the first part.
  const std::size_t first = hasStarted_ ? count : std::min(count, kFirstPart);
  if (!output_.write(samples, first, cancelled_)) {
    failed_ = true;
    return false;
  }
  // The first samples are with the output, which starts playing at once.
  if (!hasStarted_) {
    hasStarted_ = true;
    started_();
  }
  if (first < count && !output_.write(samples + first, count - first, cancelled_)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool SoundWriter::finish(bool engineFailed) {
  failed_ = failed_ || engineFailed;
  if (!hasStarted_ && !failed_ && !cancelled_()) {
    hasStarted_ = true;
    started_();
  }
  return !failed_ && !cancelled_() && output_.drain(cancelled_);
}

}  // namespace platform::synthesis

// Threads: one recognition thread at a time; see speech_gate.h.
#include "platform/recognition/speech_gate.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace platform::recognition {

namespace {

constexpr double kFrameSec = 0.01;
// The background is the quietest frame of the last two seconds: speech has
// pauses between its sounds shorter than that, and a steady noise becomes
// the background once it has gone on that long.
constexpr int kFloorFrames = 200;
// Louder than the background by this much, and louder than this at all, a
// frame is loud; below the background plus kQuietDb it is quiet. Speech ten
// decibels above a steady noise is still heard.
constexpr double kLoudDb = 8.0;
constexpr double kQuietDb = 4.0;
constexpr double kLeastLoudDbfs = -50.0;
constexpr double kSilentDbfs = -100.0;
// Speech begins with this many loud frames among the last kOnsetWindow.
constexpr int kOnsetFrames = 4;
constexpr int kOnsetWindow = 6;
// And ends after this many quiet frames in a row.
constexpr int kEndFrames = 60;
// Speech is taken from this long before its first loud frame, for soft
// onsets, and to this long after its last, for soft endings. No more before
// it: a window engine given a longer quiet before the speech may hear no
// words in it at all until the speech has gone on for seconds.
constexpr double kBeforeSec = 0.1;
constexpr double kAfterSec = 0.2;

}  // namespace

SpeechGate::SpeechGate(double sampleRate)
    : frameSamples_(std::max<std::size_t>(1, static_cast<std::size_t>(kFrameSec * sampleRate))),
      beforeSamples_(static_cast<std::int64_t>(kBeforeSec * sampleRate)),
      afterSamples_(static_cast<std::int64_t>(kAfterSec * sampleRate)) {}

std::optional<std::int64_t> SpeechGate::quietSince() const {
  if (!inSpeech_ || quietRun_ == 0) {
    return std::nullopt;
  }
  return (framesSeen_ - quietRun_) * static_cast<std::int64_t>(frameSamples_);
}

std::optional<SpeechGate::Change> SpeechGate::feed(const std::int16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double sample = samples[i] / 32768.0;
    frameEnergy_ += sample * sample;
    if (++frameFill_ < frameSamples_) {
      continue;
    }
    const double mean = frameEnergy_ / static_cast<double>(frameSamples_);
    frame(mean > 0.0 ? std::max(kSilentDbfs, 10.0 * std::log10(mean)) : kSilentDbfs);
    frameFill_ = 0;
    frameEnergy_ = 0.0;
  }
  if (pending_.empty()) {
    return std::nullopt;
  }
  const Change first = pending_.front();
  pending_.pop_front();
  return first;
}

void SpeechGate::frame(double levelDb) {
  const std::int64_t index = framesSeen_++;
  // The quietest of the last kFloorFrames frames: levels kept rising, so the
  // front is the quietest.
  while (!floor_.empty() && floor_.back().levelDb >= levelDb) {
    floor_.pop_back();
  }
  floor_.push_back({index, levelDb});
  while (floor_.front().index <= index - kFloorFrames) {
    floor_.pop_front();
  }
  const double floorDb = floor_.front().levelDb;

  const bool loud = levelDb > floorDb + kLoudDb && levelDb > kLeastLoudDbfs;
  const bool quiet = levelDb < floorDb + kQuietDb;
  recentLoud_ = ((recentLoud_ << 1U) | (loud ? 1U : 0U)) & ((1U << kOnsetWindow) - 1U);
  const std::int64_t frameStart = index * static_cast<std::int64_t>(frameSamples_);
  if (!inSpeech_) {
    if (std::popcount(recentLoud_) >= kOnsetFrames) {
      inSpeech_ = true;
      quietRun_ = 0;
      // The oldest loud frame of the window is the highest bit set.
      const auto framesBack = static_cast<std::int64_t>(std::bit_width(recentLoud_) - 1);
      const std::int64_t firstLoud =
          frameStart - framesBack * static_cast<std::int64_t>(frameSamples_);
      pending_.push_back(Change{true, std::max<std::int64_t>(0, firstLoud - beforeSamples_)});
    }
    return;
  }
  quietRun_ = quiet ? quietRun_ + 1 : 0;
  if (quietRun_ >= kEndFrames) {
    inSpeech_ = false;
    recentLoud_ = 0;
    const std::int64_t firstQuiet = frameStart - static_cast<std::int64_t>(kEndFrames - 1) *
                                                     static_cast<std::int64_t>(frameSamples_);
    pending_.push_back(Change{false, firstQuiet + afterSamples_});
  }
}

}  // namespace platform::recognition

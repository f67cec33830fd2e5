// The fake capture's input: a thread that stands for the device, handing a
// 10 ms buffer of 48 kHz stereo to the fake every 10 ms.
//
// Threads: the device thread owns its sample count; the test thread starts
// and stops it and sets toneLeft_, an atomic.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/fake/fake_speech.h"
#include "tests/unit/platform/capture_driver.h"

namespace platform::contract {

namespace {

constexpr std::uint32_t kFrames = 480;
constexpr double kRate = 48000.0;

std::atomic<bool> running{false};
// Frames of tone still to send.
std::atomic<std::int64_t> toneLeft{0};
std::thread device;

void record() {
  std::int64_t sampleTime = 0;
  while (running.load()) {
    std::vector<float> samples(kFrames, 0.0F);
    for (std::uint32_t frame = 0; frame < kFrames && toneLeft.load() > 0; ++frame) {
      samples[frame] = static_cast<float>(
          0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / kRate));
      --toneLeft;
    }
    platform::fake::AudioBufferSpec buffer = platform::fake::floatBuffer({samples, samples});
    buffer.sampleRate = kRate;
    buffer.sampleTime = sampleTime;
    // A capture that was not running starts its count again.
    sampleTime = platform::fake::deliverAudioBuffer(buffer) ? sampleTime + kFrames : 0;
    // A device hands over its buffers as real time passes: this pace is
    // what the fake stands for, not a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void startInput() {
  platform::fake::resetSpeech();
  running.store(true);
  device = std::thread(record);
}

void stopInput() {
  running.store(false);
  device.join();
  platform::fake::resetSpeech();
}

bool playTone() {
  toneLeft.store(static_cast<std::int64_t>(kRate));
  return true;
}

void cutOffInput() {
  platform::fake::failNextAudioEngineStart("Connection refused");
}

void restoreInput() {}

// The fake has one input, which is always there.
bool switchDefaultInput() {
  return false;
}

void restoreDefaultInput() {}

bool stopFlow() {
  return false;
}

void restoreFlow() {}

}  // namespace platform::contract

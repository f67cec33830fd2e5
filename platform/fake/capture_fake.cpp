// The fake audio capture: engines, their input node and its tap, scripted
// through fake_speech.h.
//
// Threads: any thread may call in. The process code builds, starts and stops
// engines on its main queue; tests deliver buffers from threads of their own,
// and the tap handler runs on the delivering thread. All state below sits
// under speechLock(), the one lock of the speech and capture fakes; a tap
// handler runs, and a handler is released, with that lock free.
#include <condition_variable>
#include <cstdlib>

#include "platform/audio_capture.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_speech.h"

namespace platform {
namespace {

using platform::fake::detail::speechLock;

class FakeEngine;

struct CaptureState {
  // Engines made before the latest resetSpeech carry an older generation and
  // are no longer counted or delivered to.
  std::uint64_t generation = 1;
  std::optional<std::string> failNextStart;
  std::optional<std::string> failEveryStart;
  // The engine whose tap platform::fake::deliverAudioBuffer feeds.
  FakeEngine* tapEngine = nullptr;
  int liveEngines = 0;
  int runningEngines = 0;
  // Tap handlers running now through platform::fake::deliverAudioBuffer, of any generation.
  int deliveriesUnderWay = 0;
};

CaptureState& state() VL_REQUIRES(speechLock()) {
  static auto* const instance = new CaptureState;
  return *instance;
}

std::condition_variable_any& deliveryFinished() {
  static auto* const condition = new std::condition_variable_any;
  return *condition;
}

class FakeInputNode : public platform::AudioInputNode {
 public:
  explicit FakeInputNode(FakeEngine& engine) : engine_(engine) {}
  void installTapOnBus(int bus, std::uint32_t bufferSize, AudioTapHandler handler) override;
  void removeTapOnBus(int bus) override;

 private:
  FakeEngine& engine_;
};

class FakeEngine : public platform::AudioEngine {
 public:
  explicit FakeEngine(std::uint64_t generation) : generation_(generation) {}

  // The tap handler goes with the engine, after the lock (declared before it).
  ~FakeEngine() override {
    platform::fake::record("~AudioEngine");
    std::shared_ptr<const AudioTapHandler> released;
    base::Locked hold(speechLock());
    released = std::move(tap);
    if (state().tapEngine == this) {
      state().tapEngine = nullptr;
    }
    if (generation_ == state().generation) {
      --state().liveEngines;
      if (running) {
        --state().runningEngines;
      }
    }
  }

  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  platform::AudioInputNode& inputNode() override {
    platform::fake::record("AudioEngine.inputNode");
    return node_;
  }

  void prepare() override { platform::fake::record("AudioEngine.prepare"); }

  bool startAndReturnError(std::string& errorDescription) override {
    platform::fake::record("AudioEngine.startAndReturnError");
    base::Locked hold(speechLock());
    CaptureState& s = state();
    if (s.failNextStart) {
      errorDescription = *s.failNextStart;
      s.failNextStart.reset();
      return false;
    }
    if (s.failEveryStart) {
      errorDescription = *s.failEveryStart;
      return false;
    }
    if (!running && generation_ == s.generation) {
      ++s.runningEngines;
    }
    running = true;
    return true;
  }

  void stop() override {
    platform::fake::record("AudioEngine.stop");
    base::Locked hold(speechLock());
    if (running && generation_ == state().generation) {
      --state().runningEngines;
    }
    running = false;
  }

  [[nodiscard]] bool current() const VL_REQUIRES(speechLock()) {
    return generation_ == state().generation;
  }

  // Both under speechLock().
  std::shared_ptr<const AudioTapHandler> tap;
  bool running = false;

 private:
  const std::uint64_t generation_;
  FakeInputNode node_{*this};
};

void FakeInputNode::installTapOnBus(int bus, std::uint32_t bufferSize, AudioTapHandler handler) {
  platform::fake::record("InputNode.installTapOnBus(" + std::to_string(bus) + ", " +
                         std::to_string(bufferSize) + ")");
  auto installed = std::make_shared<const AudioTapHandler>(std::move(handler));
  base::Locked hold(speechLock());
  // Only bus 0 carries the microphone; a tap elsewhere never hears anything.
  if (bus != 0) {
    return;
  }
  std::swap(engine_.tap, installed);
  if (engine_.current()) {
    state().tapEngine = &engine_;
  }
  // `installed` now holds the replaced handler; it is released after the lock.
}

void FakeInputNode::removeTapOnBus(int bus) {
  platform::fake::record("InputNode.removeTapOnBus(" + std::to_string(bus) + ")");
  std::shared_ptr<const AudioTapHandler> released;
  base::Locked hold(speechLock());
  if (bus != 0) {
    return;
  }
  released = std::move(engine_.tap);
  if (state().tapEngine == &engine_) {
    state().tapEngine = nullptr;
  }
  // Once this returns the handler is not called again: wait for deliveries under way.
  while (state().deliveriesUnderWay > 0) {
    deliveryFinished().wait(speechLock());
  }
}

}  // namespace
}  // namespace platform

namespace platform::fake::detail {

void resetCapture() {
  base::Locked hold(speechLock());
  const std::uint64_t generation = state().generation + 1;
  const int underWay = state().deliveriesUnderWay;
  state() = CaptureState{};
  state().generation = generation;
  state().deliveriesUnderWay = underWay;
}

int liveAudioEngines() {
  base::Locked hold(speechLock());
  return state().liveEngines;
}

}  // namespace platform::fake::detail

namespace platform::fake {

void failNextAudioEngineStart(std::string description) {
  base::Locked hold(speechLock());
  state().failNextStart = std::move(description);
}

void failAudioEngineStart(std::string description) {
  base::Locked hold(speechLock());
  state().failEveryStart = std::move(description);
}

AudioBufferSpec floatBuffer(std::vector<std::vector<float>> channels) {
  AudioBufferSpec shape;
  shape.channels = std::move(channels);
  return shape;
}

AudioBufferSpec bufferWithoutFloatData(std::uint32_t frameLength, std::uint32_t channelCount) {
  AudioBufferSpec shape;
  shape.frameLength = frameLength;
  shape.hasFloatData = false;
  shape.channelCountWithoutFloatData = channelCount;
  return shape;
}

void deliverAudioBufferTo(const AudioTapHandler& handler, const AudioBufferSpec& shape) {
  const std::uint32_t frames = shape.frameLength.value_or(
      shape.channels.empty() ? 0 : static_cast<std::uint32_t>(shape.channels.front().size()));
  std::vector<const float*> pointers;
  if (shape.hasFloatData) {
    for (const auto& channel : shape.channels) {
      // A test that promises more frames than it gives has a bug of its own.
      if (channel.size() < frames) {
        std::abort();
      }
      pointers.push_back(channel.data());
    }
  }
  platform::AudioPCMBuffer buffer;
  // A float buffer always has its array of channels, even with zero frames.
  static const float* const kNoChannels[1] = {nullptr};
  buffer.floatChannelData =
      shape.hasFloatData ? (pointers.empty() ? kNoChannels : pointers.data()) : nullptr;
  buffer.frameLength = frames;
  buffer.channelCount = shape.hasFloatData ? static_cast<std::uint32_t>(shape.channels.size())
                                           : shape.channelCountWithoutFloatData;
  buffer.sampleRate = shape.sampleRate;
  handler(buffer, platform::AudioTime{shape.sampleTime});
}

bool deliverAudioBuffer(const AudioBufferSpec& shape) {
  std::shared_ptr<const AudioTapHandler> handler;
  {
    base::Locked hold(speechLock());
    FakeEngine* engine = state().tapEngine;
    if (engine == nullptr || !engine->running || !engine->tap) {
      return false;
    }
    handler = engine->tap;
    ++state().deliveriesUnderWay;
  }
  deliverAudioBufferTo(*handler, shape);
  {
    base::Locked hold(speechLock());
    --state().deliveriesUnderWay;
  }
  deliveryFinished().notify_all();
  return true;
}

AudioTapHandler installedTapHandler() {
  base::Locked hold(speechLock());
  FakeEngine* engine = state().tapEngine;
  if (engine == nullptr || !engine->tap) {
    return {};
  }
  return *engine->tap;
}

bool tapInstalled() {
  base::Locked hold(speechLock());
  return state().tapEngine != nullptr;
}

bool audioEngineRunning() {
  base::Locked hold(speechLock());
  return state().runningEngines > 0;
}

}  // namespace platform::fake

namespace platform {

std::unique_ptr<AudioEngine> makeAudioEngine() {
  platform::fake::record("makeAudioEngine");
  base::Locked hold(speechLock());
  ++state().liveEngines;
  return std::make_unique<FakeEngine>(state().generation);
}

}  // namespace platform

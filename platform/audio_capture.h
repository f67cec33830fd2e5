// Audio capture from the default input device, through an engine whose input
// node carries a tap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// One captured buffer, valid only while the tap handler runs.
struct AudioPCMBuffer {
  // One array of 32-bit float samples per channel, or null when the buffer
  // holds no float samples.
  const float* const* floatChannelData = nullptr;
  // Valid frames in each channel array; 0 means none.
  std::uint32_t frameLength = 0;
  std::uint32_t channelCount = 0;
  // Frames per second.
  double sampleRate = 0.0;
  // Set on the last buffer of a capture whose audio input has gone (the
  // device or the audio server went away). That buffer holds no frames; the
  // description says why, for people.
  bool inputLost = false;
  std::string_view inputLostDescription{};
};

// When a buffer was captured, in frames since capture started.
struct AudioTime {
  std::int64_t sampleTime = 0;
};

using AudioTapHandler = std::function<void(const AudioPCMBuffer& buffer, const AudioTime& time)>;

class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // While the engine runs, `handler` is called on the capture thread with each
  // captured buffer in the node's own format. `bufferSize` (frames) is a wish:
  // the handler goes by each buffer's own frame count.
  virtual void installTapOnBus(int bus, std::uint32_t bufferSize, AudioTapHandler handler) = 0;
  // Once this returns the tap handler is not called again.
  virtual void removeTapOnBus(int bus) = 0;
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The node of the default audio input.
  virtual AudioInputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // True when capture runs; otherwise false, with a description of the
  // failure for people in `errorDescription`.
  virtual bool startAndReturnError(std::string& errorDescription) = 0;
  virtual void stop() = 0;
};

// A new engine, not running.
std::unique_ptr<AudioEngine> makeAudioEngine();

}  // namespace platform

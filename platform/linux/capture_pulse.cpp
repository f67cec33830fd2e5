// Placeholder until capture from the audio server lands: the engine never
// starts, and says so.
#include "platform/audio_capture.h"

namespace platform {

namespace {

class PlaceholderInputNode : public AudioInputNode {
 public:
  void installTapOnBus(int /*bus*/, std::uint32_t /*bufferSize*/,
                       AudioTapHandler /*handler*/) override {}
  void removeTapOnBus(int /*bus*/) override {}
};

class PlaceholderEngine : public AudioEngine {
 public:
  AudioInputNode& inputNode() override { return node_; }
  void prepare() override {}
  bool startAndReturnError(std::string& errorDescription) override {
    errorDescription = "audio capture is not available in this build";
    return false;
  }
  void stop() override {}

 private:
  PlaceholderInputNode node_;
};

}  // namespace

std::unique_ptr<AudioEngine> makeAudioEngine() {
  return std::make_unique<PlaceholderEngine>();
}

}  // namespace platform

// Placeholder until the recognizer lands: a recognizer that never hears.
#include "platform/speech_recognition.h"

namespace platform {

namespace {

class PlaceholderRequest : public SpeechAudioBufferRecognitionRequest {
 public:
  void setShouldReportPartialResults(bool /*report*/) override {}
  void setTaskHint(SpeechTaskHint /*hint*/) override {}
  void appendAudioPCMBuffer(const AudioPCMBuffer& /*buffer*/) override {}
  void endAudio() override {}
};

class PlaceholderTask : public SpeechRecognitionTask {
 public:
  void cancel() override {}
};

class PlaceholderRecognizer : public SpeechRecognizer {
 public:
  bool isAvailable() override { return true; }
  std::unique_ptr<SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<SpeechAudioBufferRecognitionRequest> /*request*/,
      SpeechResultHandler /*handler*/) override {
    return std::make_unique<PlaceholderTask>();
  }
};

}  // namespace

SpeechAuthorizationStatus speechAuthorizationStatus() {
  return SpeechAuthorizationStatus::authorized;
}

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeSpeechAudioBufferRecognitionRequest() {
  return std::make_shared<PlaceholderRequest>();
}

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& /*localeIdentifier*/) {
  return std::make_unique<PlaceholderRecognizer>();
}

}  // namespace platform

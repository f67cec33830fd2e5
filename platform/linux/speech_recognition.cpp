// The speech recognition service on Linux: the recognition driver over the
// engine that has a model for the locale. Choosing that engine happens here
// and nowhere else; a second engine adds its model lookup to the list.
#include "platform/speech_recognition.h"

#include "platform/linux/isolated_decoder.h"
#include "platform/linux/pocketsphinx_model.h"
#include "platform/linux/word_lists.h"
#include "platform/recognition/recognition_driver.h"

namespace platform {

SpeechAuthorizationStatus speechAuthorizationStatus() {
  // Linux has no speech-recognition permission to ask about.
  return SpeechAuthorizationStatus::authorized;
}

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeSpeechAudioBufferRecognitionRequest() {
  return recognition::makeRequest();
}

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier) {
  if (auto model = pocketsphinx::findModelFor(localeIdentifier)) {
    return recognition::makeRecognizer(
        std::move(model), transcripts::formatterFor(localeIdentifier, wamerican::wordLists()));
  }
  return nullptr;
}

void runRecognitionHelperIfAsked(int argc, char** argv) {
  // A model that is not Debian's decodes in a child process.
  isolation::serveDecoderIfChild(argc, argv, &pocketsphinx::loadCheckedDecoder);
}

}  // namespace platform

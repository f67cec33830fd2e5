// The speech recognition service on Linux: the recognition driver over the
// engine that has a model for the locale, and the formatter for what that
// engine writes. Choosing that engine happens here and nowhere else; another
// engine adds its model lookup to the list.
#include "platform/speech_recognition.h"

#include "platform/linux/isolation/isolated_decoder.h"
#include "platform/linux/offline/offline_model.h"
#include "platform/linux/pocketsphinx/pocketsphinx_model.h"
#include "platform/linux/services/word_lists.h"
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
  // A Moonshine or Whisper model that the user fetched hears best; PocketSphinx serves
  // where there is none.
  if (auto model = offline::findModelFor(localeIdentifier)) {
    return recognition::makeRecognizer(
        std::move(model), transcripts::writtenFormatterFor(localeIdentifier, dict::wordLists()));
  }
  if (auto model = pocketsphinx::findModelFor(localeIdentifier)) {
    return recognition::makeRecognizer(
        std::move(model), transcripts::formatterFor(localeIdentifier, dict::wordLists()));
  }
  return nullptr;
}

void runRecognitionHelperIfAsked(int argc, char** argv) {
  // Every hub model, and a PocketSphinx model that is not Debian's,
  // decodes in a child process.
  isolation::serveDecoderIfChild(argc, argv, [](std::string_view recipe) {
    if (std::optional<recognition::LoadedDecoder> loaded = offline::loadFromRecipe(recipe)) {
      return std::move(*loaded);
    }
    return recognition::LoadedDecoder{.streaming = pocketsphinx::loadCheckedDecoder(recipe),
                                      .window = nullptr};
  });
}

}  // namespace platform

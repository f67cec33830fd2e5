// Threads: see espeak_phonemes.h.
#include "platform/linux/voices/espeak_phonemes.h"

#include <espeak-ng/espeak_ng.h>

#include <algorithm>

namespace platform::voices::espeak {

std::unique_ptr<Phonemizer> Phonemizer::make() {
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) {
    return nullptr;
  }
  // Reached only once the library has started, so the destructor's espeak_ng_Terminate has a
  // session to end.
  return std::make_unique<Phonemizer>(Key{});
}

Phonemizer::~Phonemizer() {
  espeak_ng_Terminate();
}

bool Phonemizer::setVoice(const std::vector<std::string>& names) {
  // Stops at the first name espeak-ng accepts, so the order of names is the order of preference;
  // an empty list gives false.
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return espeak_ng_SetVoiceByName(name.c_str()) == ENS_OK;
  });
}

std::string Phonemizer::ipa(std::string_view words) {
  // A C string, which a U+0000 would end early.
  std::string text(words);
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::string out;
  // Each call moves this pointer past the clause it read, and to null at the text's end, so text
  // must stay unchanged while the loop runs.
  const void* next = text.c_str();
  while (next != nullptr) {
    const char* phonemes = espeak_TextToPhonemes(&next, espeakCHARS_UTF8, espeakPHONEMES_IPA);
    if (phonemes == nullptr) {
      break;
    }
    // A clause without phonemes adds no space: "a", "" and "b" join as "a b".
    if (*phonemes != '\0') {
      if (!out.empty()) {
        out.push_back(' ');
      }
      out.append(phonemes);
    }
  }
  return out;
}

}  // namespace platform::voices::espeak

// platform/linux/pocketsphinx (platform::pocketsphinx): PocketSphinx,
// Debian's, as a streaming recognition engine: its models found for a
// locale (this file) and its decoder over the engine's calls alone
// (pocketsphinx_decoder.h).
//
// A locale's PocketSphinx model: where its files live, and where it is
// loaded, here or in a child process, with pocketsphinx_decoder.h's calls.
//
// Threads: a model is found on the main queue and loaded on the driver's
// loading thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recognition/speech_decoder.h"

namespace platform::pocketsphinx {

struct ModelFiles {
  std::string acousticModel;  // a folder holding mdef and the model parameters
  std::string languageModel;
  std::string dictionary;
};

// The data folders to search, most important first: XDG_DATA_HOME (or
// ~/.local/share), then XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::string> dataDirectories();

// The model for a locale such as "en-US": the first folder named after the
// locale, as written or in lower case, under <data dir>/pocketsphinx/model/
// that holds an acoustic model folder, a language model (*.lm.bin, *.lm or
// *.lm.dmp) and a dictionary (*.dict or *.dic). Files named after the folder
// are preferred, so Debian's en-us folder yields en-us/, en-us.lm.bin and
// cmudict-en-us.dict rather than its phone model.
std::optional<ModelFiles> findModel(std::string_view locale,
                                    const std::vector<std::string>& dataDirectories);

// Whether every file of the model is the US English model as Debian's
// pocketsphinx-en-us package installs it, links followed. Only that model is
// loaded without being proven loadable first.
bool isPackagedModel(const ModelFiles& files);

// The model for a locale, or null when there is none.
std::unique_ptr<recognition::SpeechModel> findModelFor(const std::string& localeIdentifier);

// In the child process that decodes for a model other than Debian's: the
// decoder for the model a recipe names, once the model has proven it can
// produce words; null when it cannot. The engine may crash, spin or end the
// process in here.
std::unique_ptr<recognition::SpeechDecoder> loadCheckedDecoder(std::string_view recipe);

}  // namespace platform::pocketsphinx

// PocketSphinx behind the recognition driver: the engine's calls, its log
// silencing, and what its hypotheses look like.
#pragma once

#include <pocketsphinx.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/pocketsphinx_model_files.h"
#include "platform/recognition/speech_decoder.h"

namespace platform::pocketsphinx {

struct ConfigFree {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Config = std::unique_ptr<cmd_ln_t, ConfigFree>;
using Decoder = std::unique_ptr<ps_decoder_t, DecoderFree>;

// The engine writes its log to standard error unless told otherwise, and does
// so as early as reading its arguments. Safe to call any number of times.
void silenceEngineLog();

// The engine's configuration for the model's files, its log going nowhere;
// null when the engine rejects them. The model-load benchmark times the same
// calls, so it measures what hearline pays.
Config configure(const ModelFiles& files);

// The words of an engine hypothesis without sentence and silence markers
// (<s>, </s>, <sil>), fillers and noises ([NOISE], ++UM++) and alternate
// pronunciation suffixes ("read(2)" is "read"), joined by single spaces.
std::string cleanHypothesis(std::string_view hypothesis);

// In the child process that decodes for a model other than Debian's: the
// decoder for the model a recipe names, once the model has proven it can
// produce words; null when it cannot. The engine may crash, spin or end the
// process in here.
std::unique_ptr<recognition::SpeechDecoder> loadCheckedDecoder(std::string_view recipe);

// The model for a locale, or null when there is none.
std::unique_ptr<recognition::SpeechModel> findModelFor(const std::string& localeIdentifier);

}  // namespace platform::pocketsphinx

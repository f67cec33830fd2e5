// PocketSphinx's calls: its configuration, its decoder, its log silenced, and
// what its hypotheses look like. pocketsphinx_model.h finds a model and
// decides where it is loaded.
#pragma once

#include <pocketsphinx.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/pocketsphinx/pocketsphinx_model.h"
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

// A decoder on the model's files, in this process; null when the engine
// rejects them. The engine trusts its files.
std::unique_ptr<recognition::SpeechDecoder> loadDecoder(const ModelFiles& files);

// Whether the model can produce words: it loads, its dictionary spells at
// least one word of its language model, and the language model answers
// lookups all over its tables, and the decoder gets through a second of
// noise. The engine trusts its files, so a damaged one may crash, hang or
// end the process in here: call it only in a child process.
bool decodesWords(const ModelFiles& files);

}  // namespace platform::pocketsphinx

// Starting the PocketSphinx engine on a model's files, as hearline does; the
// model-load benchmark uses the same calls, so it times what hearline pays.
#pragma once

#include <pocketsphinx.h>

#include <memory>

#include "platform/linux/recognition_model.h"

namespace platform::recognition_engine {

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
// null when the engine rejects them.
Config configure(const recognition_model::ModelFiles& files);

}  // namespace platform::recognition_engine

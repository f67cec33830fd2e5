/*
 * Silences the engine's process-wide log and turns a model's paths into a configuration;
 * silenceEngineLog must run first, since parsing the arguments already logs.
 */
#include "platform/linux/recognition_engine.h"

#include <err.h>

namespace platform::recognition_engine {

namespace {

void discardLog(void* /*user*/, err_lvl_t /*level*/, const char* /*format*/, ...) {}

}  // namespace

void silenceEngineLog() {
  // The static's initializer runs once, even when threads race to it.
  static const bool silenced = [] {
    err_set_callback(&discardLog, nullptr);
    err_set_logfp(nullptr);
    return true;
  }();
  (void)silenced;
}

Config configure(const recognition_model::ModelFiles& files) {
  // TRUE makes parsing strict, so an unknown option yields null; the last nullptr ends the
  // variadic list.
  return Config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-lm",
                            files.languageModel.c_str(), "-dict", files.dictionary.c_str(),
                            "-logfn", "/dev/null", nullptr));
}

}  // namespace platform::recognition_engine

// Prints how long the engine alone takes to load the en-US model, in
// milliseconds, once, in a fresh process: what a starting hearline pays.
#include <err.h>
#include <pocketsphinx.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/linux/recognition_model.h"

namespace {

void discardLog(void* /*user*/, err_lvl_t /*level*/, const char* /*format*/, ...) {}

struct ConfigFree {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

}  // namespace

int main() {
  err_set_callback(&discardLog, nullptr);
  err_set_logfp(nullptr);
  namespace model = platform::recognition_model;
  const auto files = model::findModel("en-US", model::dataDirectories());
  if (!files) {
    std::puts("no en-US model");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<cmd_ln_t, ConfigFree> config(
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files->acousticModel.c_str(), "-lm",
                  files->languageModel.c_str(), "-dict", files->dictionary.c_str(), "-logfn",
                  "/dev/null", nullptr));
  const std::unique_ptr<ps_decoder_t, DecoderFree> decoder(ps_init(config.get()));
  const auto end = std::chrono::steady_clock::now();
  if (!decoder) {
    std::puts("the model did not load");
    return 1;
  }
  std::printf("%.1f\n", std::chrono::duration<double, std::milli>(end - start).count());
  return 0;
}

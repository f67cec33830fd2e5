// Prints how long the engine alone takes to load the en-US model, in
// milliseconds, once, in a fresh process: what a starting hearline pays.
#include <chrono>
#include <cstdio>

#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

int main() {
  namespace engine = platform::pocketsphinx;
  namespace model = platform::pocketsphinx;
  engine::silenceEngineLog();
  const auto files = model::findModel("en-US", model::dataDirectories());
  if (!files) {
    std::puts("no en-US model");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const engine::Config config = engine::configure(*files);
  const engine::Decoder decoder(config ? ps_init(config.get()) : nullptr);
  const auto end = std::chrono::steady_clock::now();
  if (!decoder) {
    std::puts("the model did not load");
    return 1;
  }
  std::printf("%.1f\n", std::chrono::duration<double, std::milli>(end - start).count());
  return 0;
}

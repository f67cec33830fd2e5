// Threads: see offline_model.h.
#include "platform/linux/offline/offline_model.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "base/language_tag.h"
#include "base/utf8.h"
#include "platform/linux/hub/hub_models.h"
#include "platform/linux/isolation/isolated_decoder.h"
#include "platform/linux/offline/sherpa_onnx_decoder.h"
#include "platform/linux/onnx/onnx_runtime.h"

namespace platform::offline {

namespace {

using namespace std::chrono_literals;

// A recipe: this tag, then the model's engine (its family), the made folder
// and the language, each ended by a zero byte, which no path holds.
constexpr std::string_view kRecipeTag = std::string_view("offline\0", 8);

// The catalogue's engine names of the families.
std::optional<ModelFamily> familyNamed(std::string_view engine) {
  if (engine == "whisper") {
    return ModelFamily::whisper;
  }
  if (engine == "moonshine") {
    return ModelFamily::moonshine;
  }
  return std::nullopt;
}

// The child's CPU time, all its threads' (isolated_decoder.h). Loading the
// largest model takes a few seconds; a decode costs well under a second of
// CPU for each second of its segment, on two threads.
constexpr isolation::IsolationLimits kLimits{20s, 10s, 4.0};

class OfflineModel final : public recognition::SpeechModel {
 public:
  OfflineModel(std::string engine, std::string folder, std::string language)
      : engine_(std::move(engine)), folder_(std::move(folder)), language_(std::move(language)) {}

  recognition::LoadedDecoder load() override {
    std::string recipe(kRecipeTag);
    for (const std::string* part : {&engine_, &folder_, &language_}) {
      recipe += *part;
      recipe += '\0';
    }
    return isolation::loadInChildProcess(recipe, kLimits);
  }

 private:
  const std::string engine_;
  const std::string folder_;
  const std::string language_;
};

// Whether the tokens file could give words: a model's has tens of
// thousands, its bytes' own among them; without them every decode would be
// silent.
bool hasWords(const std::string& tokens) {
  constexpr std::size_t kLeastTokens = 256;
  std::ifstream file(tokens);
  std::size_t lines = 0;
  for (std::string line; lines < kLeastTokens && std::getline(file, line);) {
    lines += line.empty() ? 0 : 1;
  }
  return lines >= kLeastTokens;
}

}  // namespace

std::unique_ptr<recognition::SpeechModel> findModelFor(const std::string& localeIdentifier) {
  std::optional<hub::FoundModel> found = hub::findFor(localeIdentifier);
  if (!found || !familyNamed(found->model.engine)) {
    return nullptr;
  }
  // A model of one language ("openai/whisper-base.en") is told none.
  const std::string language = found->model.languages.size() == 1
                                   ? std::string()
                                   : base::lowerAscii(base::primaryLanguage(localeIdentifier));
  return std::make_unique<OfflineModel>(found->model.engine, std::move(found->folder), language);
}

std::optional<recognition::LoadedDecoder> loadFromRecipe(std::string_view recipe) {
  if (!recipe.starts_with(kRecipeTag)) {
    return std::nullopt;
  }
  recipe.remove_prefix(kRecipeTag.size());
  std::vector<std::string> parts;
  while (!recipe.empty()) {
    const std::size_t end = recipe.find('\0');
    if (end == std::string_view::npos) {
      return recognition::LoadedDecoder{};
    }
    parts.emplace_back(recipe.substr(0, end));
    recipe.remove_prefix(end + 1);
  }
  const std::optional<ModelFamily> family =
      parts.size() == 3 ? familyNamed(parts[0]) : std::nullopt;
  if (!family) {
    return recognition::LoadedDecoder{};
  }
  const std::string& folder = parts[1];
  const ModelFiles files{*family, folder + "/encoder.onnx", folder + "/decoder.onnx",
                         folder + "/tokens.txt", parts[2]};
  if (!hasWords(files.tokens)) {
    return recognition::LoadedDecoder{};
  }
  return recognition::LoadedDecoder{.streaming = nullptr,
                                    .window = loadModel(files, onnx::threads(), onnx::provider())};
}

}  // namespace platform::offline

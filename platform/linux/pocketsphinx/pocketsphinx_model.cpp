#include "platform/linux/pocketsphinx/pocketsphinx_model.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/language_tag.h"
#include "base/utf8.h"
#include "platform/linux/isolation/isolated_decoder.h"
#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

namespace platform::pocketsphinx {

namespace fs = std::filesystem;

namespace {

// A sound model passes the check and loads in about two seconds. A damaged
// one may also make the engine spin (a truncated mdef can make a second of
// audio take minutes), so a load without an answer within this limit fails.
constexpr std::chrono::seconds kModelCheckLimit{20};
// The engine decodes several times faster than real time, even on a busy
// machine. A damaged model can make it slower than real time by a hundred
// times and more, without ever quite stopping: a decoder that has spent
// more than this, and this many times the length of the audio, is given up.
constexpr std::chrono::seconds kDecodeSlack{10};
constexpr double kDecodeSlowdown = 2.0;

std::vector<std::string> splitPaths(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view path = list.substr(0, colon);
    // Relative entries are invalid in these variables and are skipped.
    if (!path.empty() && path.front() == '/') {
      paths.emplace_back(path);
    }
    if (colon == std::string_view::npos) {
      break;
    }
    list.remove_prefix(colon + 1);
  }
  return paths;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A locale names a folder; anything that could climb out of the model
// folder is no locale.
bool isPlainName(std::string_view locale) {
  return !locale.empty() && std::all_of(locale.begin(), locale.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

// Files of `folder` (or folders, when `wantFolders`) whose names pass
// `accept`, in name order, with the one named `preferred` first.
std::optional<std::string> pick(const fs::path& folder, bool wantFolders,
                                const std::vector<std::string>& preferred,
                                bool (*accept)(const fs::path&)) {
  std::error_code error;
  for (const std::string& name : preferred) {
    const fs::path candidate = folder / name;
    if ((wantFolders ? fs::is_directory(candidate, error)
                     : fs::is_regular_file(candidate, error)) &&
        accept(candidate)) {
      return candidate.string();
    }
  }
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& candidate = it->path();
    if ((wantFolders ? it->is_directory(error) : it->is_regular_file(error)) && accept(candidate)) {
      found.push_back(candidate);
    }
  }
  if (found.empty()) {
    return std::nullopt;
  }
  return std::min_element(found.begin(), found.end())->string();
}

bool isAcousticModel(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / "mdef", error);
}

bool isLanguageModel(const fs::path& file) {
  const std::string name = file.filename().string();
  // A phone model decodes sounds, not words.
  return !endsWith(name, "-phone.lm.bin") &&
         (endsWith(name, ".lm.bin") || endsWith(name, ".lm") || endsWith(name, ".lm.dmp") ||
          endsWith(name, ".lm.DMP"));
}

bool isDictionary(const fs::path& file) {
  const std::string name = file.filename().string();
  return endsWith(name, ".dict") || endsWith(name, ".dic");
}

std::optional<ModelFiles> modelIn(const fs::path& folder) {
  const std::string name = folder.filename().string();
  auto acoustic = pick(folder, true, {name}, &isAcousticModel);
  auto language = pick(folder, false, {name + ".lm.bin", name + ".lm"}, &isLanguageModel);
  auto dictionary =
      pick(folder, false, {"cmudict-" + name + ".dict", name + ".dict"}, &isDictionary);
  if (!acoustic || !language || !dictionary) {
    return std::nullopt;
  }
  return ModelFiles{std::move(*acoustic), std::move(*language), std::move(*dictionary)};
}

// Where the pocketsphinx-en-us package puts its model; the system's package
// manager is the only writer there.
constexpr std::string_view kPackagedModel = "/usr/share/pocketsphinx/model/en-us/";
constexpr const char* kEnglishModelName = "en-us";

bool isPackagedFile(const std::string& path) {
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  return !error && real.string().starts_with(kPackagedModel);
}

// A model's files as the recipe for a child's decoder: the three paths, each ended by a
// zero byte, which no path holds.
std::string recipeOf(const ModelFiles& files) {
  std::string recipe;
  for (const std::string* path : {&files.acousticModel, &files.languageModel, &files.dictionary}) {
    recipe += *path;
    recipe += '\0';
  }
  return recipe;
}

class PocketSphinxModel final : public recognition::SpeechModel {
 public:
  explicit PocketSphinxModel(ModelFiles files) : files_(std::move(files)) {}

  recognition::LoadedDecoder load() override {
    silenceEngineLog();
    // A damaged model can crash the engine, make it spin or make it end the
    // process, at load or at any later call, and the process must outlive
    // any model it is given. Debian's own model is trusted as installed; any
    // other proves it can produce words, and then decodes, in a child.
    if (isPackagedModel(files_)) {
      return {.streaming = loadDecoder(files_), .window = nullptr};
    }
    return isolation::loadInChildProcess(recipeOf(files_),
                                         {kModelCheckLimit, kDecodeSlack, kDecodeSlowdown});
  }

 private:
  const ModelFiles files_;
};

}  // namespace

bool isPackagedModel(const ModelFiles& files) {
  return isPackagedFile(files.acousticModel) && isPackagedFile(files.languageModel) &&
         isPackagedFile(files.dictionary);
}

std::vector<std::string> dataDirectories() {
  std::vector<std::string> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    folders.emplace_back(dataHome);
  } else if (home != nullptr && home[0] == '/') {
    folders.push_back(std::string(home) + "/.local/share");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::vector<std::string> system = splitPaths(dataDirs != nullptr ? dataDirs : "");
  if (system.empty()) {
    system = {"/usr/local/share", "/usr/share"};
  }
  folders.insert(folders.end(), system.begin(), system.end());
  return folders;
}

std::optional<ModelFiles> findModel(std::string_view locale,
                                    const std::vector<std::string>& dataDirectories) {
  if (!isPlainName(locale)) {
    return std::nullopt;
  }
  std::vector<std::string> names{std::string(locale)};
  const auto addName = [&names](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  };
  addName(base::lowerAscii(locale));
  // An English locale without a model of its own ("en", "en-GB", "en-IN")
  // is served by the US English model that Debian ships.
  if (base::lowerAscii(base::primaryLanguage(locale)) == "en") {
    addName(kEnglishModelName);
  }
  std::error_code error;
  for (const std::string& dataDirectory : dataDirectories) {
    for (const std::string& name : names) {
      const fs::path folder = fs::path(dataDirectory) / "pocketsphinx" / "model" / name;
      if (!fs::is_directory(folder, error)) {
        continue;
      }
      if (auto model = modelIn(folder)) {
        return model;
      }
    }
  }
  return std::nullopt;
}

std::unique_ptr<recognition::SpeechModel> findModelFor(const std::string& localeIdentifier) {
  auto files = findModel(localeIdentifier, dataDirectories());
  if (!files) {
    return nullptr;
  }
  return std::make_unique<PocketSphinxModel>(std::move(*files));
}

std::unique_ptr<recognition::SpeechDecoder> loadCheckedDecoder(std::string_view recipe) {
  silenceEngineLog();
  std::vector<std::string> paths;
  while (!recipe.empty()) {
    const std::size_t end = recipe.find('\0');
    if (end == std::string_view::npos) {
      return nullptr;
    }
    paths.emplace_back(recipe.substr(0, end));
    recipe.remove_prefix(end + 1);
  }
  if (paths.size() != 3) {
    return nullptr;
  }
  const ModelFiles files{paths[0], paths[1], paths[2]};
  if (!decodesWords(files)) {
    return nullptr;
  }
  return loadDecoder(files);
}

}  // namespace platform::pocketsphinx

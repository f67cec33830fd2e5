// Threads: see hub_models.h.
#include "platform/linux/hub/hub_models.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/language_tag.h"
#include "base/utf8.h"
#include "platform/linux/hub/hub_catalog.h"

namespace platform::hub {

namespace {

namespace fs = std::filesystem;

// What made.json says a folder holds once it is whole; written last.
constexpr const char* kMade = "made.json";
constexpr const char* kSystemModels = "/usr/share/voicelines/models";

// An unset variable and an empty one look the same to callers: both give an empty string.
std::string environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return value == nullptr ? std::string() : std::string(value);
}

// An absolute folder from the environment, or empty.
std::string folderFrom(const char* name) {
  std::string value = environment(name);
  // A relative path would depend on the working directory, so it counts as unset and the caller
  // moves on to its next choice.
  return !value.empty() && value[0] == '/' ? value : std::string();
}

std::string cacheHome() {
  if (std::string cache = folderFrom("XDG_CACHE_HOME"); !cache.empty()) {
    return cache;
  }
  if (std::string home = folderFrom("HOME"); !home.empty()) {
    return home + "/.cache";
  }
  return {};
}

// "openai/whisper-base.en" as the hub's cache and ours name its folders:
// "openai--whisper-base.en".
std::string folderName(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  return std::string(repo.substr(0, slash)) + "--" + std::string(repo.substr(slash + 1));
}

bool isCommit(std::string_view text) {
  // Only the full lower-case form passes. A short hash, upper-case digits or a trailing carriage
  // return makes the text no commit.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool whole(const fs::path& folder) {
  std::error_code error;
  // With the error_code overload, a missing or unreadable folder gives false instead of an
  // exception.
  return fs::is_regular_file(folder / kMade, error);
}

// The commit that refs/main of a model's folder in the hub's cache names.
std::optional<std::string> mainCommit(const std::string& root, std::string_view repo) {
  std::ifstream ref(fs::path(root) / ("models--" + folderName(repo)) / "refs" / "main");
  std::string commit;
  if (!ref || !std::getline(ref, commit)) {
    return std::nullopt;
  }
  // Anything else could lead the path anywhere.
  if (!isCommit(commit)) {
    return std::nullopt;
  }
  return commit;
}

}  // namespace

// Parsed on the first call and never destroyed, so the reference stays valid as long as the
// process runs. The JSON's order is kept, and findFor relies on it for preference. A missing key
// or a wrong type throws.
const std::vector<CatalogModel>& catalog() {
  static const std::vector<CatalogModel>* const models = [] {
    auto* list = new std::vector<CatalogModel>;
    const nlohmann::json parsed = nlohmann::json::parse(kCatalogJson);
    for (const nlohmann::json& entry : parsed.at("models")) {
      list->push_back({entry.at("repo").get<std::string>(), entry.at("engine").get<std::string>(),
                       entry.at("languages").get<std::vector<std::string>>()});
    }
    return list;
  }();
  return *models;
}

// HF_HUB_CACHE names the cache folder itself, while the other variables name a parent and get a
// suffix. With HF_HOME=/data alone the result is /data/hub.
std::string cacheRoot() {
  if (std::string hub = folderFrom("HF_HUB_CACHE"); !hub.empty()) {
    return hub;
  }
  if (std::string home = folderFrom("HF_HOME"); !home.empty()) {
    return home + "/hub";
  }
  if (std::string cache = cacheHome(); !cache.empty()) {
    return cache + "/huggingface/hub";
  }
  return {};
}

namespace {

// The folder made of a repository's main commit, or the packaged one, with
// `inside` (a folder of it, or nothing) whole.
std::optional<std::string> madeFolderOf(std::string_view repo, const std::string& inside) {
  const auto within = [&inside](const fs::path& folder) {
    // Joining an empty path would add a trailing slash, so the folder is returned as it is.
    return inside.empty() ? folder : folder / inside;
  };
  const std::string root = cacheRoot();
  const std::string home = cacheHome();
  // Both are needed: the hub's cache tells which commit is current, and the other cache holds what
  // was made of it.
  if (!root.empty() && !home.empty()) {
    if (const std::optional<std::string> commit = mainCommit(root, repo)) {
      std::error_code error;
      const fs::path snapshot =
          fs::path(root) / ("models--" + folderName(repo)) / "snapshots" / *commit;
      const fs::path made =
          within(fs::path(home) / "voicelines" / "models" / folderName(repo) / *commit);
      // Only the commit that refs/main names now will do, and its snapshot must still be there.
      // When main has moved to a commit nothing was made of yet, a folder made of the previous
      // commit is not used; the search goes on to the packaged one.
      if (fs::is_directory(snapshot, error) && whole(made)) {
        return made.string();
      }
    }
  }
  // The packaged folder has no commit level: the model's folder is followed directly by the
  // voice's, if there is one.
  const fs::path packaged = within(fs::path(kSystemModels) / folderName(repo));
  if (whole(packaged)) {
    return packaged.string();
  }
  return std::nullopt;
}

// A voice's name, as a folder: anything else could lead the path anywhere.
bool isVoiceName(std::string_view name) {
  // With no slash allowed and no dot in front, the name is always a single folder below the
  // model's, never ".." or a hidden one. "en_GB-cori-high" passes, "../x" does not.
  return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::optional<std::string> madeFolder(std::string_view repo) {
  return madeFolderOf(repo, std::string());
}

std::optional<std::string> madeFolder(const CatalogVoice& voice) {
  // This also stops an empty name, which madeFolderOf would take as a request for the repository's
  // whole folder.
  if (!isVoiceName(voice.name)) {
    return std::nullopt;
  }
  return madeFolderOf(voice.repo, voice.name);
}

const std::vector<CatalogVoice>& voiceCatalog() {
  static const std::vector<CatalogVoice>* const voices = [] {
    auto* list = new std::vector<CatalogVoice>;
    const nlohmann::json parsed = nlohmann::json::parse(kCatalogJson);
    // A catalogue without "voices" gives an empty list, whereas catalog() requires "models". An
    // entry that lacks one of its four keys still throws.
    for (const nlohmann::json& entry : parsed.value("voices", nlohmann::json::array())) {
      list->push_back({entry.at("name").get<std::string>(), entry.at("repo").get<std::string>(),
                       entry.at("engine").get<std::string>(),
                       entry.at("languages").get<std::vector<std::string>>()});
    }
    return list;
  }();
  return *voices;
}

std::optional<FoundModel> findFor(std::string_view localeIdentifier) {
  // "en-GB" is looked up as "en". The comparison below is exact, so the catalogue's language tags
  // have to be in lower case.
  const std::string language = base::lowerAscii(base::primaryLanguage(localeIdentifier));
  for (const CatalogModel& model : catalog()) {
    if (std::find(model.languages.begin(), model.languages.end(), language) ==
        model.languages.end()) {
      continue;
    }
    // A model that serves the language but is not ready is passed over, so a less preferred one
    // that is ready can be chosen. The folders are checked anew on each call, so a model made
    // while the program runs is found the next time.
    if (std::optional<std::string> folder = madeFolder(model.repo)) {
      return FoundModel{model, std::move(*folder)};
    }
  }
  return std::nullopt;
}

}  // namespace platform::hub

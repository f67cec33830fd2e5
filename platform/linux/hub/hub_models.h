// platform/linux/hub (platform::hub): the Hugging Face hub's models and
// voices as the programs find them; the programs never download.
//
// Where hearline finds the models, and sayline the voices, that the Hugging
// Face hub serves, made for
// their engines by voicelines-models (models/voicelines_models): the hub's
// own cache, in its standard layout, and beside it what was made of each
// commit; or a packaged model, made already, in the system's folder. Which
// models serve which languages, most preferred first, is the catalogue the
// program is built with (models/voicelines_models/catalog.json); so is which
// voices serve which language tags.
//
// Threads: read on the main queue as a recognizer is made, and by the
// synthesizer's starter and voice child; no state but the catalogue, made
// once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hub {

struct CatalogModel {
  std::string repo;  // "openai/whisper-base.en"
  std::string engine;
  std::vector<std::string> languages;  // primary language subtags: "en", "de"
};

// The catalogue, most preferred first.
const std::vector<CatalogModel>& catalog();

// The hub's cache: HF_HUB_CACHE, else HF_HOME/hub, else
// XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub; empty when
// none can be told.
std::string cacheRoot();

// The folder made of a model for its engine, ready to load: the one made of
// the commit that the hub's cache has as the model's main branch, else the
// packaged one; nothing when neither is there.
std::optional<std::string> madeFolder(std::string_view repo);

// A voice: "en_GB-cori-high" of "rhasspy/piper-voices", for its engine
// ("piper"), and the language tags it serves, in lower case with '-'.
struct CatalogVoice {
  std::string name;
  std::string repo;
  std::string engine;
  std::vector<std::string> languages;
};

// The voices, most preferred first.
const std::vector<CatalogVoice>& voiceCatalog();

// The folder made of a voice, ready to load, found as madeFolder finds a
// model's: in the folder made of its repository's commit, a folder of its
// name.
std::optional<std::string> madeFolder(const CatalogVoice& voice);

struct FoundModel {
  CatalogModel model;
  std::string folder;
};

// The most preferred model for a locale's language ("en-GB" is English)
// that is ready to load.
std::optional<FoundModel> findFor(std::string_view localeIdentifier);

}  // namespace platform::hub

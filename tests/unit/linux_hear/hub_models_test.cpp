// Where hearline finds the hub's models: caches laid out as the hub's
// clients and voicelines-models lay them out, in a scratch folder.
#include "platform/linux/hub/hub_models.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::hub {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

class HubModels : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("hub_models_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("HF_HUB_CACHE", (folder_ / "hub").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    ::unsetenv("HF_HOME");
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A model as voicelines-models leaves it: the hub's snapshot, its main
  // branch at `commit`, and what was made of that commit.
  void fetched(const std::string& folderName, const std::string& commit = kCommit,
               bool made = true) {
    const fs::path repo = folder_ / "hub" / ("models--" + folderName);
    write(repo / "refs" / "main", commit);
    fs::create_directories(repo / "snapshots" / kCommit);
    const fs::path madeFolder = folder_ / "cache" / "voicelines" / "models" / folderName / kCommit;
    write(madeFolder / "encoder.onnx", "");
    if (made) {
      write(madeFolder / "made.json", "{}");
    }
  }
  [[nodiscard]] std::string madeOf(const std::string& folderName) const {
    return (folder_ / "cache" / "voicelines" / "models" / folderName / kCommit).string();
  }

  fs::path folder_;
};

TEST_F(HubModels, TheHubsCacheIsWhereItsClientsKeepIt) {
  EXPECT_EQ(cacheRoot(), (folder_ / "hub").string());
  ::unsetenv("HF_HUB_CACHE");
  ::setenv("HF_HOME", "/somewhere", 1);
  EXPECT_EQ(cacheRoot(), "/somewhere/hub");
  ::unsetenv("HF_HOME");
  EXPECT_EQ(cacheRoot(), (folder_ / "cache" / "huggingface" / "hub").string());
}

TEST_F(HubModels, ALanguageGetsTheMostPreferredModelThatIsReady) {
  EXPECT_EQ(findFor("en-US"), std::nullopt);
  fetched("openai--whisper-base.en");
  auto found = findFor("en-US");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model.repo, "openai/whisper-base.en");
  EXPECT_EQ(found->folder, madeOf("openai--whisper-base.en"));
  // A model preferred before it, once there, wins; in any English locale.
  fetched("openai--whisper-tiny.en");
  for (const char* locale : {"en-US", "en-GB", "en", "EN_in"}) {
    found = findFor(locale);
    ASSERT_TRUE(found) << locale;
    EXPECT_EQ(found->model.repo, "openai/whisper-tiny.en") << locale;
  }
  // Moonshine hears English best of all.
  fetched("onnx-community--moonshine-tiny-ONNX");
  found = findFor("en-GB");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model.repo, "onnx-community/moonshine-tiny-ONNX");
  EXPECT_EQ(found->model.engine, "moonshine");
  // An English model serves English alone.
  EXPECT_EQ(findFor("de-DE"), std::nullopt);
  fetched("openai--whisper-tiny");
  found = findFor("de-AT");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model.repo, "openai/whisper-tiny");
  EXPECT_EQ(findFor("xx-XX"), std::nullopt);
}

TEST_F(HubModels, AModelNotWhollyMadeOrOfAnotherCommitIsNotTaken) {
  // Not made to its end: made.json is written last.
  fetched("openai--whisper-tiny.en", kCommit, false);
  EXPECT_EQ(findFor("en"), std::nullopt);
  // Made of another commit than the one the hub's cache has now.
  fetched("openai--whisper-tiny.en", "fedcba9876543210fedcba9876543210fedcba98");
  EXPECT_EQ(findFor("en"), std::nullopt);
  fetched("openai--whisper-tiny.en");
  EXPECT_TRUE(findFor("en"));
}

TEST_F(HubModels, AReferenceThatIsNoCommitLeadsNowhere) {
  // Made beside the cache under a name that a reference could reach.
  write(folder_ / "cache" / "voicelines" / "models" / "openai--whisper-tiny.en" / ".." / ".." /
            "elsewhere" / "made.json",
        "{}");
  for (const char* reference : {"../../elsewhere", "", "0123", "/etc"}) {
    fetched("openai--whisper-tiny.en", reference);
    EXPECT_EQ(findFor("en"), std::nullopt) << reference;
  }
}

// A voice is a folder of its name in what was made of its repository's
// commit; a name that could lead elsewhere leads nowhere.
TEST_F(HubModels, AVoiceIsFoundInItsRepositorysMadeFolderByItsName) {
  ASSERT_FALSE(voiceCatalog().empty());
  const CatalogVoice& voice = voiceCatalog().front();
  EXPECT_EQ(voice.engine, "piper");
  EXPECT_EQ(madeFolder(voice), std::nullopt);
  const std::string repo = "rhasspy--piper-voices";
  fetched(repo, kCommit, false);
  EXPECT_EQ(madeFolder(voice), std::nullopt);
  write(fs::path(madeOf(repo)) / voice.name / "made.json", "{}");
  EXPECT_EQ(madeFolder(voice), (fs::path(madeOf(repo)) / voice.name).string());
  // The repository's own made.json is no voice's.
  EXPECT_EQ(madeFolder(repo), std::nullopt);
  write(fs::path(madeOf(repo)) / "made.json", "{}");
  for (const char* name : {"", "..", "../", "a/b", ".hidden"}) {
    CatalogVoice stray = voice;
    stray.name = name;
    EXPECT_EQ(madeFolder(stray), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace platform::hub

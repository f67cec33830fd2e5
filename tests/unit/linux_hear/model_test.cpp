/*
 * Checks how raw recognizer text is reduced to plain words, and how a locale is resolved to the
 * paths of an acoustic model, a language model and a dictionary. The FindModel tests build
 * throwaway folders of one-byte files, so the lookup there is judged by names and presence, not by
 * content. The FindInstalledModel tests read /usr/share instead: they need the en-us model
 * installed there and none for de-DE.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

namespace platform::pocketsphinx {

namespace {

namespace fs = std::filesystem;

TEST(CleanHypothesis, KeepsWordsOnlyWithSingleSpaces) {
  const struct {
    const char* hypothesis;
    const char* words;
  } cases[] = {
      {"", ""},
      {"hello world", "hello world"},
      {"<s> hello <sil> world </s>", "hello world"},
      {"[NOISE] ++UM++ read(2) it ++BREATH++ [SPEECH]", "read it"},
      {"  hello\tworld  ", "hello world"},
      {"<sil> [NOISE]", ""},
      // Only a numbered suffix is an alternate pronunciation.
      {"(2) f(x) a() b(12)", "(2) f(x) a() b"},
      {"<> ++ [] x", "++ x"},
  };
  // In the suffix case b(12) becomes b, but (2) stays because no word precedes it, and f(x) and
  // a() stay because they hold no number. A lone ++ is kept as a word, while <> and [] go even
  // when empty.
  for (const auto& c : cases) {
    EXPECT_EQ(cleanHypothesis(c.hypothesis), c.words) << c.hypothesis;
  }
}

class FindModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test runs that overlap from sharing a folder.
    root_ = fs::temp_directory_path() /
            ("linux_hear_model_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A model folder laid out as Debian lays out en-us.
  fs::path makeModel(const std::string& dataDir, const std::string& name) {
    const fs::path folder = root_ / dataDir / "pocketsphinx" / "model" / name;
    fs::create_directories(folder / name);
    touch(folder / name / "mdef");
    // A decoy: it also ends in .lm.bin, so matching by that ending alone could pick it.
    touch(folder / (name + "-phone.lm.bin"));
    touch(folder / (name + ".lm.bin"));
    touch(folder / ("cmudict-" + name + ".dict"));
    return folder;
  }
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // The parent folder must exist already, or no file appears and no error is raised.
  static void touch(const fs::path& file) { std::ofstream(file) << "x"; }
  std::string dir(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(FindModel, PrefersFilesNamedAfterTheFolderAndSkipsThePhoneModel) {
  const fs::path folder = makeModel("share", "fr-fr");
  const auto model = findModel("fr-FR", {dir("share")});
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->acousticModel, (folder / "fr-fr").string());
  EXPECT_EQ(model->languageModel, (folder / "fr-fr.lm.bin").string());
  EXPECT_EQ(model->dictionary, (folder / "cmudict-fr-fr.dict").string());
}

TEST_F(FindModel, SearchesDataFoldersInOrderAndSkipsIncompleteModels) {
  const fs::path incomplete = makeModel("home", "de-DE");
  fs::remove(incomplete / "cmudict-de-DE.dict");
  const fs::path complete = makeModel("system", "de-DE");
  makeModel("later", "de-DE");
  // The first folder does not exist, the second lacks its dictionary, and the last is complete but
  // comes too late.
  const auto model = findModel("de-DE", {dir("missing"), dir("home"), dir("system"), dir("later")});
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->dictionary, (complete / "cmudict-de-DE.dict").string());
}

TEST_F(FindModel, FindsOtherwiseNamedFilesAndRejectsWhatIsNoModel) {
  const fs::path folder = root_ / "share" / "pocketsphinx" / "model" / "it-IT";
  fs::create_directories(folder / "acoustic");
  touch(folder / "acoustic" / "mdef");
  touch(folder / "words.lm");
  touch(folder / "words.dic");
  const auto model = findModel("it-IT", {dir("share")});
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->acousticModel, (folder / "acoustic").string());

  fs::create_directories(root_ / "share" / "pocketsphinx" / "model" / "empty");
  // Joined to the model folder, "../model/it-IT" would reach the complete model above, so it has
  // to be refused for its form.
  for (const char* locale : {"xx-XX", "", "../model/it-IT", "it-IT/..", "empty"}) {
    EXPECT_FALSE(findModel(locale, {dir("share")}).has_value()) << locale;
  }
}

TEST(FindInstalledModel, UsEnglishIsDebiansModel) {
  const auto model = findModel("en-US", {"/usr/share"});
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->languageModel, "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin");
}

// Every English locale without a model of its own is served by the US one;
// other languages are not.
TEST(FindInstalledModel, EveryEnglishLocaleGetsTheUsModel) {
  for (const char* locale : {"en", "en-GB", "en_AU", "EN-in"}) {
    const auto model = findModel(locale, {"/usr/share"});
    ASSERT_TRUE(model.has_value()) << locale;
    EXPECT_EQ(model->languageModel, "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin") << locale;
  }
  // "enx" merely begins with en, and "xx-en" has it in the wrong place.
  for (const char* locale : {"de-DE", "enx", "xx-en"}) {
    EXPECT_FALSE(findModel(locale, {"/usr/share"}).has_value()) << locale;
  }
}

}  // namespace

}  // namespace platform::pocketsphinx

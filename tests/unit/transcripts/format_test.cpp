// Raw engine words against the text a person would write.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/services/word_lists.h"
#include "platform/transcripts/english_spelling.h"
#include "platform/transcripts/transcript_format.h"

namespace platform::transcripts {

namespace {

namespace fs = std::filesystem;

// A formatter for the locale, with Debian's own lists, as the project's
// scripts install them.
std::unique_ptr<TranscriptFormatter> formatterFor(std::string_view localeIdentifier) {
  return transcripts::formatterFor(localeIdentifier, dict::wordLists());
}

// Word lists laid out as Debian's are: "john" is also a rare lower-case word
// in the full list, and only the list of common words tells that the name is
// what people mean.
class EnglishFormat : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("english_format_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    write("words", {"Bill", "bill", "Brown", "John", "John's", "June", "London", "May", "may",
                    "Monday", "NASA", "Smith", "Will", "will", "brown", "john", "mister"});
    write("common", {"B", "John", "Mister", "bill", "may", "will", "Monday"});
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const std::string& name, const std::vector<std::string>& words) {
    std::ofstream file(folder_ / name);
    for (const std::string& word : words) {
      file << word << "\n";
    }
  }
  std::string format(const std::string& words) {
    return makeEnglishFormatter({folder_ / "words", folder_ / "common", ""})->format(words);
  }

  fs::path folder_;
};

TEST_F(EnglishFormat, WritesTranscriptsAsAPersonWould) {
  const struct {
    const char* words;
    const char* written;
  } cases[] = {
      {"", ""},
      {"hello world", "Hello world"},
      // The pronoun and its contractions.
      {"i think i'm sure i've seen what i'll say and i'd say",
       "I think I'm sure I've seen what I'll say and I'd say"},
      {"this is it", "This is it"},
      // Names: what the lists write only with a capital, and "john" through
      // the common words; words also written in lower case stay.
      {"we met john on monday in london", "We met John on Monday in London"},
      {"nasa said john's plan", "NASA said John's plan"},
      {"you may pay the bill at will", "You may pay the bill at will"},
      {"the brown dog and b", "The brown dog and b"},
      // Titles before a name, and only there.
      {"and mister john dashwood had then leisure", "And Mr. John dashwood had then leisure"},
      {"ask missus smith or doctor smith", "Ask Mrs. Smith or Dr. Smith"},
      {"the doctor said mister", "The doctor said mister"},
      {"ask the doctor i think", "Ask the doctor I think"},
      {"see the doctor monday or mister june", "See the doctor Monday or Mr. June"},
      // Cardinals of ten or more as digits; one to nine stay words.
      {"i think it's twenty five past three", "I think it's twenty five past three"},
      {"ten", "10"},
      {"one of the three apples", "One of the three apples"},
      {"one hundred and three", "103"},
      {"nineteen hundred", "1900"},
      {"two thousand and twenty six", "2026"},
      {"one million two hundred thousand and five", "1,200,005"},
      {"one hundred two thousand", "102,000"},
      {"between one hundred and two hundred", "Between 100 and 200"},
      {"twenty and thirty", "20 and 30"},
      // The tens after "hundred and" belong to the thousands that follow.
      {"we counted three hundred and fifty thousand people", "We counted 350,000 people"},
      {"one hundred and twenty five thousand", "125,000"},
      {"one thousand and two thousand", "1000 and 2000"},
      // Numbers side by side never run into one another.
      {"one thousand two thousand three thousand", "1000 2000 3000"},
      {"one million two million", "1,000,000 2,000,000"},
      {"bids of five thousand six thousand and seven thousand", "Bids of 5000 6000 and 7000"},
      {"in two thousand two thousand", "In 2000 2000"},
      {"one hundred two hundred thousand", "100 200,000"},
      {"five hundred thousand six hundred", "500,600"},
      {"between three hundred and fifty thousand and four hundred thousand",
       "Between 350,000 and 400,000"},
      // Digits in groups of three from five digits on; four stay together.
      {"twenty five thousand", "25,000"},
      {"one million two hundred and fifty thousand", "1,250,000"},
      {"ten thousand", "10,000"},
      {"nine thousand nine hundred and ninety nine", "9999"},
      {"two billion", "2,000,000,000"},
      // Years said as two pairs, where something before them sets a time.
      {"in nineteen eighty four", "In 1984"},
      {"born in nineteen eighty four", "Born in 1984"},
      {"since twenty twenty six", "Since 2026"},
      {"in june seventeen seventy six", "In June 1776"},
      {"from nineteen eighty to nineteen ninety", "From 1980 to 1990"},
      {"nineteen oh five", "1905"},
      {"twenty twenty six", "Twenty twenty six"},
      {"nineteen eighty four", "Nineteen eighty four"},
      {"aged sixteen seventeen", "Aged sixteen seventeen"},
      {"fifteen twenty people", "Fifteen twenty people"},
      {"in fifteen twenty minutes", "In fifteen twenty minutes"},
      {"in the nineteen eighties", "In the nineteen eighties"},
      {"the eighteen hundreds", "The eighteen hundreds"},
      // Ordinals of tenth or more.
      {"the tenth time", "The 10th time"},
      {"the twenty first and twenty second and twenty third", "The 21st and 22nd and 23rd"},
      {"one hundred and third", "103rd"},
      {"the eleventh and the twelfth and the thirteenth", "The 11th and the 12th and the 13th"},
      {"the second one", "The second one"},
      {"the twenty five thousandth", "The 25,000th"},
      // "Second" may be the unit of time; a date or a list makes it sure.
      {"a thirty second delay", "A thirty second delay"},
      {"a one hundred second wait", "A one hundred second wait"},
      {"thirty seconds", "30 seconds"},
      {"on the twenty second", "On the 22nd"},
      {"the twenty second of june", "The 22nd of June"},
      {"june twenty second", "June 22nd"},
      {"the one hundred and second", "The 102nd"},
      // Percentages.
      {"twenty five percent", "25%"},
      {"five percent more", "5% more"},
      {"twelve thousand five hundred percent", "12,500%"},
      // Readings that are not sure keep their words.
      {"at eleven thirty", "At eleven thirty"},
      {"twelve fifteen", "Twelve fifteen"},
      {"one twenty", "One twenty"},
      {"twenty point five", "Twenty point five"},
      {"point five percent", "Point five percent"},
      {"point twenty five", "Point twenty five"},
      {"a twenty point lead", "A 20 point lead"},
      {"a hundred and thousands", "A hundred and thousands"},
      {"a hundred and fifty thousand", "A hundred and fifty thousand"},
      {"between one hundred and two thousand", "Between one hundred and two thousand"},
      {"wait twenty seconds", "Wait 20 seconds"},
      // Clock times.
      {"ten to eleven", "Ten to eleven"},
      {"ten past ten", "Ten past ten"},
      {"half past six", "Half past six"},
      {"a quarter past eleven", "A quarter past eleven"},
      {"quarter to two", "Quarter to two"},
      {"twenty five to midnight", "Twenty five to midnight"},
      {"at ten o'clock", "At ten o'clock"},
      {"from fifteen to twenty", "From 15 to 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.words), c.written) << c.words;
  }
}

TEST_F(EnglishFormat, WithoutTheWordListsOnlyMisterAndMissusTellAName) {
  // Missing, or not a file at all.
  for (const std::string& list : {std::string("/nonexistent/words"), folder_.string()}) {
    const auto formatter = makeEnglishFormatter({list, list, list});
    EXPECT_EQ(formatter->format("and mister john said doctor smith has twenty five"),
              "And Mr. John said doctor smith has 25");
  }
}

// A recognizer's loading thread may hold its formatter as the process ends,
// unused, as the recognizer's tests do. Under ThreadSanitizer the process
// then fails at its exit if the formatter's reader ended and was never
// joined.
TEST_F(EnglishFormat, AFormatterUnusedAndAliveAtTheEndLeavesNoThreadToJoin) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (folder_ / "common").c_str(), IN_CLOSE_NOWRITE), 0);
  static const TranscriptFormatter* const kept =
      makeEnglishFormatter({folder_ / "words", folder_ / "common", ""}).release();
  ASSERT_NE(kept, nullptr);
  // The common words are read last: once they are closed, the reader is
  // done.
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_GT(::read(watch, event, sizeof event), 0);
  ::close(watch);
}

TEST(TranscriptFormat, EnglishForEveryEnglishLocaleAndACapitalForOthers) {
  EXPECT_EQ(formatterFor("en-GB")->format("i have twenty five"), "I have 25");
  EXPECT_EQ(formatterFor("EN_us")->format("i have twenty five"), "I have 25");
  EXPECT_EQ(formatterFor("de-DE")->format("über twenty i"), "Über twenty i");
  EXPECT_EQ(formatterFor("ru")->format("это я"), "Это я");
  // Letters of three and four bytes, and one whose capital is longer.
  EXPECT_EQ(formatterFor("xx")->format("\u24D0 b"), "\u24B6 b");
  EXPECT_EQ(formatterFor("xx")->format("\U00010428 b"), "\U00010400 b");
  EXPECT_EQ(formatterFor("xx")->format("\u0250 b"), "\u2C6F b");
  EXPECT_EQ(formatterFor("fr")->format("123 soleil"), "123 soleil");
  EXPECT_EQ(formatterFor("fr")->format(""), "");
}

// Debian's own lists, as the project's scripts install them.
TEST(TranscriptFormat, DebiansWordListsKnowTheNamesOfTheRecordings) {
  ASSERT_TRUE(fs::exists(dict::wordLists().words));
  ASSERT_TRUE(fs::exists(dict::wordLists().commonWords));
  EXPECT_EQ(formatterFor("en-US")->format("and mister john dashwood went to london on monday"),
            "And Mr. John dashwood went to London on Monday");
  EXPECT_EQ(formatterFor("en-US")->format("you may pay the bill at will"),
            "You may pay the bill at will");
}

// An engine's words as a person in the country of the locale spells them,
// whatever the engine's spelling: the English rules' lower-case words and
// the cased words of an engine that writes its own.
TEST(TranscriptFormat, EachCountrySpellsItsOwnWayWithDebiansWordLists) {
  const WordLists lists = dict::wordLists();
  ASSERT_TRUE(fs::exists(lists.words));
  ASSERT_TRUE(fs::exists(lists.britishWords));
  const struct {
    const char* locale;
    bool written;
    const char* words;
    const char* spelled;
  } cases[] = {
      {"en-US", true, "Our neighbours planted tomatoes in the garden.",
       "Our neighbors planted tomatoes in the garden."},
      {"en_US", true, "The Colour of the centre, well-organised.",
       "The Color of the center, well-organized."},
      {"en-US", true, "\"NEIGHBOURS\" travelled; defence!", "\"NEIGHBORS\" travelled; defense!"},
      // Words both countries write stay.
      {"en-US", true, "Four hours of our time, in metres.", "Four hours of our time, in meters."},
      {"en-GB", true, "The color of the center, well-organized.",
       "The colour of the centre, well-organised."},
      {"en-GB", false, "he traveled to the theater with my neighbor's gray cat",
       "He travelled to the theatre with my neighbour's grey cat"},
      {"en-US", false, "mister john analysed the colours in london",
       "Mr. John analyzed the colors in London"},
      // Other countries, and other languages, keep the engine's spelling.
      {"en-AU", true, "The colour of the center.", "The colour of the center."},
      {"en", true, "The colour of the center.", "The colour of the center."},
      {"de-DE", true, "Colour und color.", "Colour und color."},
  };
  for (const auto& c : cases) {
    const auto formatter = c.written ? writtenFormatterFor(c.locale, lists)
                                     : transcripts::formatterFor(c.locale, lists);
    EXPECT_EQ(formatter->format(c.words), c.spelled) << c.locale << ": " << c.words;
  }
}

TEST(TranscriptFormat, WithoutBothListsWordsKeepTheEnginesSpelling) {
  WordLists lists = dict::wordLists();
  lists.britishWords = "/nonexistent/british-english";
  EXPECT_EQ(writtenFormatterFor("en-US", lists)->format("Our neighbours."), "Our neighbours.");
  EXPECT_EQ(writtenFormatterFor("en-GB", lists)->format("Our neighbors."), "Our neighbors.");
}

// A word is respelled only to one word that the country's list alone holds,
// and only when one change alone makes it.
TEST(TranscriptFormat, AWordIsRespelledOnlyToTheOneWordThatOnlyTheCountrysListHolds) {
  const fs::path folder =
      fs::temp_directory_path() / ("country_spelling_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto write = [&](const char* name, const std::vector<std::string>& words) {
    std::ofstream file(folder / name);
    for (const std::string& word : words) {
      file << word << "\n";
    }
  };
  // "colour" has one change to a word of US English alone. "metre" becomes
  // "meter", which British English writes too, but "Metres", a name, does
  // not.
  // "oeuvre" would be "euvre" or "oeuvr", neither a word; "allall" has two
  // changes to words of US English alone.
  write("us", {"color", "meter", "Meters", "alall", "allal", "the", "Americanized"});
  write("british", {"colour", "meter", "metre", "Metres", "Meters", "oeuvre", "allall", "the",
                    "Americanised"});
  const english::Spellings spellings = english::readSpellings(
      english::Country::unitedStates, (folder / "us").string(), (folder / "british").string());
  EXPECT_EQ(english::respelled("colour metre Metres oeuvre allall the americanised Colour-wise",
                               spellings),
            "color meter Metres oeuvre allall the Americanized Color-wise");
  fs::remove_all(folder);
}

struct Case {
  const char* words;
  const char* written;
};

void expectWritten(const std::vector<Case>& cases) {
  ASSERT_TRUE(fs::exists(dict::wordLists().words));
  ASSERT_TRUE(fs::exists(dict::wordLists().commonWords));
  const auto formatter = formatterFor("en-US");
  for (const Case& c : cases) {
    EXPECT_EQ(formatter->format(c.words), c.written) << c.words;
  }
}

// Surnames that are common words too ("smith", "king"), with Debian's lists.
TEST(TranscriptFormat, TitlesBeforeANameWithDebiansWordLists) {
  expectWritten({
      {"mister brown", "Mr. Brown"},
      {"missus smith", "Mrs. Smith"},
      {"missus mary brown", "Mrs. Mary Brown"},
      {"mister john smith said hello", "Mr. John Smith said hello"},
      {"mister mcdonald", "Mr. McDonald"},
      {"call doctor jones tomorrow", "Call Dr. Jones tomorrow"},
      {"ask doctor zhivago", "Ask Dr. Zhivago"},
      {"doctor smith's office", "Dr. Smith's office"},
      // A common word after the name is no part of it.
      {"mister brown long ago", "Mr. Brown long ago"},
      {"mister john left", "Mr. John left"},
      // Where "doctor" is a job, not a title.
      {"the doctor left early", "The doctor left early"},
      {"a doctor smith called", "A doctor smith called"},
      {"doctor will see you now", "Doctor will see you now"},
      {"doctor in the house", "Doctor in the house"},
      {"doctor who", "Doctor who"},
      {"doctor twenty", "Doctor 20"},
      {"is that you mister i think so", "Is that you mister I think so"},
      {"doctor", "Doctor"},
      // The engine's dictionary holds the short forms as words of their own.
      {"and mr john dashwood had then leisure", "And Mr. John dashwood had then leisure"},
      {"dr smith called mrs brown", "Dr. Smith called Mrs. Brown"},
      {"the dr left early", "The dr left early"},
  });
}

// Every example that README.md and hearline(1) give of how transcripts are
// written, so that what they promise is what hosts get.
TEST(TranscriptFormat, EveryExampleOfTheDocumentation) {
  expectWritten({
      {"and mister john dashwood had then leisure to consider",
       "And Mr. John dashwood had then leisure to consider"},
      {"i think it's twenty five past three", "I think it's twenty five past three"},
      {"hello world", "Hello world"},
      {"i think i'm sure i've seen what i'll say and i'd say",
       "I think I'm sure I've seen what I'll say and I'd say"},
      {"in london on monday", "In London on Monday"},
      {"john", "John"},
      {"you may pay the bill at will", "You may pay the bill at will"},
      {"doctor smith called mister brown", "Dr. Smith called Mr. Brown"},
      {"doctor martin luther king", "Dr. Martin Luther King"},
      {"see the doctor monday", "See the doctor Monday"},
      {"the doctor said", "The doctor said"},
      {"twenty five", "25"},
      {"one hundred and three", "103"},
      {"twenty first", "21st"},
      {"twenty five percent", "25%"},
      {"twenty five thousand", "25,000"},
      {"three hundred and fifty thousand", "350,000"},
      {"one million two hundred and fifty thousand", "1,250,000"},
      {"two thousand and twenty six", "2026"},
      {"nine thousand nine hundred and ninety nine", "9999"},
      {"one", "One"},
      {"nine", "Nine"},
      {"nineteen eighty four", "Nineteen eighty four"},
      {"in nineteen eighty four", "In 1984"},
      {"since twenty twenty six", "Since 2026"},
      {"until nineteen eighty four", "Until 1984"},
      {"by nineteen eighty four", "By 1984"},
      {"from nineteen eighty four", "From 1984"},
      {"of nineteen eighty four", "Of 1984"},
      {"year nineteen eighty four", "Year 1984"},
      {"during nineteen eighty four", "During 1984"},
      {"before nineteen eighty four", "Before 1984"},
      {"after nineteen eighty four", "After 1984"},
      {"around nineteen eighty four", "Around 1984"},
      {"between nineteen eighty four", "Between 1984"},
      {"june nineteen eighty four", "June 1984"},
      {"in nineteen eighty and nineteen ninety", "In 1980 and 1990"},
      {"in nineteen eighty or nineteen ninety", "In 1980 or 1990"},
      {"from nineteen eighty to nineteen ninety", "From 1980 to 1990"},
      {"in nineteen eighty through nineteen ninety", "In 1980 through 1990"},
      {"nineteen oh five", "1905"},
      {"eleven thirty", "Eleven thirty"},
      {"aged sixteen seventeen", "Aged sixteen seventeen"},
      {"fifteen twenty people", "Fifteen twenty people"},
      {"one thousand two thousand", "1000 2000"},
      {"ten to eleven", "Ten to eleven"},
      {"twenty five past three", "Twenty five past three"},
      {"half past six", "Half past six"},
      {"ten o'clock", "Ten o'clock"},
      {"twenty point five", "Twenty point five"},
      {"point five percent", "Point five percent"},
      {"thirty second", "Thirty second"},
      {"the twenty second of june", "The 22nd of June"},
      {"between one hundred and two thousand", "Between one hundred and two thousand"},
      {"a hundred and fifty", "A hundred and fifty"},
      {"the nineteen eighties", "The nineteen eighties"},
  });
}

}  // namespace

}  // namespace platform::transcripts

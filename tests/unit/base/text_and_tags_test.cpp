/*
 * Checks the language tag and ASCII lower-casing helpers against fixed inputs and their expected
 * results.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/language_tag.h"
#include "base/utf8.h"

namespace base {

namespace {

TEST(LanguageTag, EverySpellingOfATagComparesTheSame) {
  struct Case {
    const char* tag;
    const char* normal;
    const char* language;
  };
  // Lower-casing touches only the normal form: "EN-us" becomes "en-us", while its primary language
  // keeps the case it came in, "EN". A tag that begins with its separator has an empty primary
  // language.
  const Case cases[] = {
      {"en_US", "en-us", "en"},
      {"EN-us", "en-us", "EN"},
      {"zh-Hant-TW", "zh-hant-tw", "zh"},
      {"de", "de", "de"},
      {"", "", ""},
      {"-US", "-us", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(base::normalLanguageTag(c.tag), c.normal);
    EXPECT_EQ(base::primaryLanguage(c.tag), c.language);
  }
}

// Only A to Z change: bytes of other letters, whatever the locale, do not.
TEST(LowerAscii, ChangesOnlyAsciiCapitals) {
  EXPECT_EQ(base::lowerAscii("Hello WORLD 123 _-"), "hello world 123 _-");
  EXPECT_EQ(base::lowerAscii("\xC3\x89T\xC3\x89 \xC4\xB0"), "\xC3\x89t\xC3\x89 \xC4\xB0");
}

}  // namespace

}  // namespace base

/*
 * Checks how the list of languages is derived from four environment variables. Each row sets or
 * clears all four, then compares the whole list, order included. The rows fix that LC_ALL wins
 * over LC_MESSAGES and that over LANG, that entries of LANGUAGE come ahead of that locale, and
 * that encodings and modifiers are cut off.
 */
#include "platform/preferred_languages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

struct Case {
  const char* language;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  // In order of preference and without repeats: "en_US:" beside LANG=en_US.UTF-8 gives a single
  // en-US.
  std::vector<std::string> expected;
};

// Null removes the variable, while an empty string leaves it set but empty; the table has rows for
// both.
void setOrClear(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(PreferredLanguages, FromTheEnvironment) {
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
      {nullptr, nullptr, nullptr, "C", {}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {}},
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, "de_DE@euro", {"de-DE"}},
      {nullptr, nullptr, "fr_FR.UTF-8", "en_US.UTF-8", {"fr-FR"}},
      {nullptr, "pt_BR.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", {"pt-BR"}},
      {"sv_SE:de:en_GB", nullptr, nullptr, "en_US.UTF-8", {"sv-SE", "de", "en-GB", "en-US"}},
      {"en_US:", nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
      {"", nullptr, nullptr, "es_ES.UTF-8", {"es-ES"}},
      {"::", "", "", "", {}},
      // The C library reads LANGUAGE only beside a locale other than C.
      {"de_DE", nullptr, nullptr, nullptr, {}},
      {"de_DE", nullptr, nullptr, "C", {}},
      {"de_DE", nullptr, nullptr, "POSIX", {}},
      {"de_DE", "C", nullptr, "en_US.UTF-8", {}},
      {"de_DE", nullptr, nullptr, "C.UTF-8", {"de-DE"}},
  };
  // The environment outlives a round, so all four are written each time; a leftover LC_ALL would
  // override the next row's LANG.
  for (const auto& c : cases) {
    setOrClear("LANGUAGE", c.language);
    setOrClear("LC_ALL", c.lcAll);
    setOrClear("LC_MESSAGES", c.lcMessages);
    setOrClear("LANG", c.lang);
    EXPECT_EQ(platform::preferredLanguages(), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

}  // namespace

}  // namespace platform

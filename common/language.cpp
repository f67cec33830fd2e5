/*
 * Asks the platform for the preference list on each call and keeps nothing between calls.
 */
#include "common/language.h"

#include <vector>

#include "platform/preferred_languages.h"

namespace common {

namespace {

constexpr const char* kFallbackLanguage = "en-US";

}  // namespace

std::string firstPreferredLanguage() {
  const std::vector<std::string> languages = platform::preferredLanguages();
  return languages.empty() ? kFallbackLanguage : languages.front();
}

}  // namespace common

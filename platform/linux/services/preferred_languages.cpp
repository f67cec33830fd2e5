#include "platform/preferred_languages.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

// "en_US.UTF-8@euro" -> "en-US"; "C" and "POSIX" name no language.
std::string languageTag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    return {};
  }
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return value == nullptr ? std::string_view() : std::string_view(value);
}

void addUnique(std::vector<std::string>& tags, std::string tag) {
  if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
    tags.push_back(std::move(tag));
  }
}

}  // namespace

// As the C library's message catalogues read them: the LANGUAGE list first,
// then the first locale set among LC_ALL, LC_MESSAGES and LANG. The library
// ignores LANGUAGE when that locale is "C" or "POSIX", or none is set.
std::vector<std::string> preferredLanguages() {
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = environment(name);
    if (!locale.empty()) {
      break;
    }
  }
  std::vector<std::string> tags;
  std::string_view list =
      locale.empty() || locale == "C" || locale == "POSIX" ? "" : environment("LANGUAGE");
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    addUnique(tags, languageTag(list.substr(0, colon)));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  addUnique(tags, languageTag(locale));
  return tags;
}

}  // namespace platform

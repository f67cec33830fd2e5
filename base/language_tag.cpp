/*
 * Rewrites or cuts language tags as plain text, without checking that they name a real language.
 */
#include "base/language_tag.h"

#include "base/utf8.h"

namespace base {

std::string normalLanguageTag(std::string_view tag) {
  std::string normal = lowerAscii(tag);
  for (char& c : normal) {
    if (c == '_') {
      c = '-';
    }
  }
  return normal;
}

std::string_view primaryLanguage(std::string_view tag) {
  // With no separator, find_first_of gives npos and substr returns the whole tag: "en" stays "en".
  return tag.substr(0, tag.find_first_of("-_"));
}

}  // namespace base

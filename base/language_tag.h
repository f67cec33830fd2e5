// Language tags as the user's settings and the engines write them: "en_US",
// "en-US" and "en-us" name the same language and region.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The tag in one spelling for comparing: ASCII lower case, with '-' between
// its parts. "en_US" and "EN-us" both give "en-us".
std::string normalLanguageTag(std::string_view tag);

// The language alone, as written: what comes before the first '-' or '_'.
// "en_US" gives "en", "zh-Hant-TW" "zh".
std::string_view primaryLanguage(std::string_view tag);

}  // namespace base

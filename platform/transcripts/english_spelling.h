// English spelled as the user's country spells it: a word that an engine
// writes as the other country does ("neighbours" for a user in the United
// States, "color" for one in Britain) is written as the user's does. Part of
// the English formatters.
//
// Which words: those that one of Debian's lists of US and British English
// holds and the other lacks, and that one of the changes between the two
// spellings (colour and color, realise and realize, centre and center,
// travelled and traveled, defence and defense, ...) makes into the one word
// that only the other list holds; or, for a word that is no name and where
// there is none, into the one word that the other list holds, which both
// lists may hold ("traveled" to "travelled", which the US list holds too).
//
// Threads: no state; readSpellings reads the lists anew on each call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/transcripts/english_names.h"

namespace platform::transcripts::english {

enum class Country { unitedStates, britain };

// The country whose spelling a locale such as "en-GB" writes with, if it is
// one of the two.
std::optional<Country> spellingCountry(std::string_view localeIdentifier);

// The other country's spellings, in lower case, and how the country's own
// list writes each of those words.
using Spellings = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

Spellings readSpellings(Country country, const std::string& usList, const std::string& britishList);

// `text`, words separated by single spaces, with each word that `spellings`
// holds written the country's way: its case and the punctuation around it
// kept, and each part of a hyphenated word on its own.
std::string respelled(std::string_view text, const Spellings& spellings);

}  // namespace platform::transcripts::english

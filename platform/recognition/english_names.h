// Names in English transcripts: the words that the word lists write with a
// capital, the pronoun "I", and the titles written short before a name. Part
// of the English formatter.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::recognition::english {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Lower-case words and how the word lists write the names among them.
using Names = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// A word is a name when the word list holds it only with a capital initial
// ("London", "Monday"). Some names are also rare lower-case words that the
// list holds too ("john"); those count when the list of common words holds
// them only with a capital, as it does "John" but neither "Bill" nor "May".
// There, only words written like a name are taken, not letters or
// abbreviations.
Names readNames(const std::string& wordList, const std::string& commonWordList);

// "I", "I'm", ... for the pronoun written in lower case, or nothing.
std::optional<std::string_view> pronoun(std::string_view word);
// "Mr.", "Mrs." or "Dr." for the title's word, or nothing.
std::optional<std::string_view> title(std::string_view word);
// Days and months are written with a capital as names are, but "see the
// doctor Monday" is about a doctor, not a Dr. Monday.
bool namesAPerson(std::string_view written);

}  // namespace platform::recognition::english

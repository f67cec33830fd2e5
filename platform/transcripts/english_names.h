// Names in English transcripts: the words that the word lists write with a
// capital, the pronoun "I", and titles written as a person writes them
// before a name. Part of the English formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::transcripts::english {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Lower-case words and how the word lists write the names among them.
using Names = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// What the word lists tell about the words of a transcript.
struct NameLists {
  // A word is a name when the word list holds it only with a capital initial
  // ("London", "Monday"). Some names are also rare lower-case words that the
  // list holds too ("john"); those count when the list of common words holds
  // them only with a capital, as it does "John" but neither "Bill" nor "May".
  // There, only words written like a name are taken, not letters or
  // abbreviations.
  Names names;
  // Words that the word list holds both as a common word and written like a
  // name ("smith" and "Smith", "king" and "King"): names only where a title
  // says a name comes.
  Names alsoNames;
  // Every word of the word list in lower case, as a sorted list of hashes:
  // far less memory than the words themselves, and a word the list lacks is
  // taken for one it holds only about once in 10^14 look-ups.
  std::vector<std::uint64_t> known;

  // Whether the word list holds the lower-case word in any form. Without a
  // word list, no word is known not to be in it.
  [[nodiscard]] bool lacks(std::string_view word) const;
};

NameLists readNameLists(const std::string& wordList, const std::string& commonWordList);

// "I", "I'm", ... for the pronoun written in lower case, or nothing.
std::optional<std::string_view> pronoun(std::string_view word);
// "Mr.", "Mrs." or "Dr." for the title's word, or nothing.
std::optional<std::string_view> title(std::string_view word);

// One word of a transcript on its way to the host: how it is written so far,
// and the word said, unless it is part of a number.
struct WrittenWord {
  std::string text;
  std::optional<std::string_view> said;
};

// Titles before a name as a person writes them, and the name after them with
// its capitals: "Mr. Brown", "Dr. Martin Luther King". The word after
// "mister" or "missus" is always a name. The word after "doctor" is one when
// the lists write it as a name or do not hold it at all, but not a day or a
// month ("see the doctor Monday"), and never when "doctor" follows "the", "a"
// or the like ("the doctor left"): there it names no one.
void writeTitles(std::vector<WrittenWord>& words, const NameLists& lists);

}  // namespace platform::transcripts::english

// How a transcript is written: engines give raw dictionary words in lower
// case ("i think it's twenty five past three"); hosts get what a person
// would write ("I think it's 25 past three"). Every engine's results go
// through the formatter of the recognizer's language before delivery.
//
// Threads: a formatter is made on the main queue and used on recognition
// threads; format may run on several at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::recognition {

class TranscriptFormatter {
 public:
  virtual ~TranscriptFormatter() = default;
  // The written form of words separated by single spaces. The same words
  // always give the same text; words stay separated by single spaces.
  [[nodiscard]] virtual std::string format(std::string_view words) const = 0;
  // Reads the word lists the formatter writes with, if it has any, once;
  // format does so itself when this was not called first.
  virtual void readWordLists() const {}
};

// The formatter for a locale such as "en-US": English rules for every locale
// whose language is "en", a capital first letter for any other.
std::unique_ptr<TranscriptFormatter> formatterFor(std::string_view localeIdentifier);

// Where the English formatter learns which words are names: Debian's cased
// US English word list, and its smaller list of common words. Without them,
// only the name after "mister" or "missus" gets its capital.
inline constexpr const char* kWordList = "/usr/share/dict/american-english";
inline constexpr const char* kCommonWordList = "/usr/share/dict/american-english-small";

// English: a capital first letter, the pronoun "I", names from the word lists,
// titles before names, and numbers of ten or more as digits. The word lists
// are read once, by readWordLists or on first use, never on the way to "ready".
std::unique_ptr<TranscriptFormatter> makeEnglishFormatter(std::string wordList,
                                                          std::string commonWordList);

// `text` with its first letter a capital, in any script.
std::string withCapitalFirstLetter(std::string text);

}  // namespace platform::recognition

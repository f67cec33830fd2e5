// How a transcript is written: engines give raw dictionary words in lower
// case ("i think it's twenty five past three"); hosts get what a person
// would write ("I think it's 25 past three"). Every engine's results go
// through the formatter of the recognizer's language before delivery.
//
// Threads: a formatter is made on the main queue and used on recognition
// threads; format may run on several at once. The English formatter reads
// its word lists on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::transcripts {

class TranscriptFormatter {
 public:
  virtual ~TranscriptFormatter() = default;
  // The written form of words separated by single spaces. The same words
  // always give the same text; words stay separated by single spaces.
  [[nodiscard]] virtual std::string format(std::string_view words) const = 0;
};

// Where the English formatters learn which words are names: a cased word
// list of US English, and a smaller list of common words; and, with a list
// of British English beside the first, which words each country spells its
// own way. Without them, only the name after "mister" or "missus" gets its
// capital, and words are spelled as the engine spells them.
struct WordLists {
  std::string words;
  std::string commonWords;
  std::string britishWords;
};

// The formatter for a locale such as "en-US": English rules for every locale
// whose language is "en", a capital first letter for any other. For "en-US"
// and "en-GB", words are spelled as that country spells them.
std::unique_ptr<TranscriptFormatter> formatterFor(std::string_view localeIdentifier,
                                                  const WordLists& lists);

// The formatter for an engine that writes its words as a person does, cased
// and with numbers, names and punctuation of its own, in any language: a
// capital first letter alone, since a phrase may begin where the engine's
// sentence did not, and for "en-US" and "en-GB" the country's spelling.
std::unique_ptr<TranscriptFormatter> writtenFormatterFor(std::string_view localeIdentifier,
                                                         const WordLists& lists);

// English: a capital first letter, the pronoun "I", names from the word lists,
// titles before names, and numbers of ten or more as digits. The formatter
// reads its word lists once, on a thread of its own from the moment it is
// made, so that neither "ready" nor the first transcript waits for them.
std::unique_ptr<TranscriptFormatter> makeEnglishFormatter(WordLists lists);

// `text` with its first letter a capital, in any script.
std::string withCapitalFirstLetter(std::string text);

}  // namespace platform::transcripts

// English transcripts as a person writes them: numbers in digits where a
// person would write them (english_numbers.h), names with their capitals and
// titles before them (english_names.h).
//
// Threads: format runs on recognition threads, possibly several at once. The
// name lists are read once (read_once.h).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "platform/transcripts/english_names.h"
#include "platform/transcripts/english_numbers.h"
#include "platform/transcripts/read_once.h"
#include "platform/transcripts/transcript_format.h"

namespace platform::transcripts {

namespace {

using english::NameLists;
using english::Names;
using english::Stretch;
using english::Words;

// Turns a transcript's words into written text in a fixed order: numbers first, then each
// remaining word by itself, then titles, which need to see their neighbours, and the capital at
// the start last. The formatter keeps no state between calls besides the name lists.
class EnglishFormatter final : public TranscriptFormatter {
 public:
  explicit EnglishFormatter(WordLists lists)
      : reading_(ReadOnce<NameLists>::started([lists = std::move(lists)] {
          return english::readNameLists(lists.words, lists.commonWords);
        })) {}

  [[nodiscard]] std::string format(std::string_view text) const override {
    const NameLists& lists = reading_->value();
    Words words;
    for (std::size_t at = 0; at < text.size();) {
      // When no space is left, find gives npos and the min turns it into the end of the text.
      // Spaces side by side yield no empty words.
      const std::size_t space = std::min(text.find(' ', at), text.size());
      if (space > at) {
        words.push_back(text.substr(at, space - at));
      }
      at = space + 1;
    }
    const std::vector<Stretch> stretches = english::numberStretches(words);

    std::vector<english::WrittenWord> written;
    for (const Stretch& stretch : stretches) {
      // Numbers below ten keep their words unless a percentage: "five" stays, "five percent"
      // becomes "5%". Leaving `said` empty keeps writeTitles from taking digits for a name.
      if (const std::optional<std::string> digits = english::digitsFor(stretch)) {
        written.push_back({.text = *digits, .said = std::nullopt});
        continue;
      }
      // A stretch kept in words may span several, as "twenty five" does in "twenty five past
      // three".
      for (std::size_t at = stretch.start; at < stretch.end; ++at) {
        written.push_back({.text = wordFor(words[at], lists), .said = words[at]});
      }
    }
    // Needs the whole list, since a title depends on the words around it: "mister brown" becomes
    // "Mr. Brown", replacing what wordFor wrote.
    english::writeTitles(written, lists);
    std::string joined;
    for (const english::WrittenWord& word : written) {
      base::appendWord(joined, word.text);
    }
    return withCapitalFirstLetter(std::move(joined));
  }

 private:
  static std::string wordFor(std::string_view word, const NameLists& lists) {
    if (const std::optional<std::string_view> form = english::pronoun(word)) {
      return std::string(*form);
    }
    // A title's word skips the name lookup and stays as said, because only writeTitles can tell
    // from its neighbours whether it is a title here.
    if (!english::title(word)) {
      const Names& known = lists.names;
      if (const auto found = known.find(word); found != known.end()) {
        return found->second;
      }
    }
    return std::string(word);
  }

  const std::shared_ptr<ReadOnce<NameLists>> reading_;
};

}  // namespace

std::unique_ptr<TranscriptFormatter> makeEnglishFormatter(WordLists lists) {
  return std::make_unique<EnglishFormatter>(std::move(lists));
}

}  // namespace platform::transcripts

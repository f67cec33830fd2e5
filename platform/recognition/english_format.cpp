// English transcripts as a person writes them: numbers in digits where a
// person would write them (english_numbers.h), names with their capitals and
// titles short before them (english_names.h).
//
// Threads: format runs on recognition threads, possibly several at once. The
// names are read from the word lists once, under std::call_once, and only
// read after that.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recognition/english_names.h"
#include "platform/recognition/english_numbers.h"
#include "platform/recognition/transcript_format.h"

namespace platform::recognition {

namespace {

using english::Names;
using english::Piece;
using english::Words;

class EnglishFormatter final : public TranscriptFormatter {
 public:
  EnglishFormatter(std::string wordList, std::string commonWordList)
      : wordList_(std::move(wordList)), commonWordList_(std::move(commonWordList)) {}

  void readWordLists() const override { names(); }

  [[nodiscard]] std::string format(std::string_view text) const override {
    Words words;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t space = std::min(text.find(' ', at), text.size());
      if (space > at) {
        words.push_back(text.substr(at, space - at));
      }
      at = space + 1;
    }
    const std::vector<Piece> pieces = english::numberPieces(words);

    std::vector<std::string> written;
    std::vector<bool> isTitle;
    for (const Piece& piece : pieces) {
      if (const std::optional<std::string> digits = english::digitsFor(piece)) {
        written.push_back(*digits);
        isTitle.push_back(false);
        continue;
      }
      for (std::size_t at = piece.start; at < piece.end; ++at) {
        written.push_back(wordFor(words[at]));
        isTitle.push_back(english::title(words[at]).has_value());
      }
    }
    // A title is abbreviated before a name, which the pass above has
    // already written with its capital.
    for (std::size_t i = 0; i + 1 < written.size(); ++i) {
      if (isTitle[i] && english::namesAPerson(written[i + 1])) {
        written[i] = std::string(*english::title(written[i]));
      }
    }
    std::string joined;
    for (const std::string& word : written) {
      joined += (joined.empty() ? "" : " ") + word;
    }
    return withCapitalFirstLetter(std::move(joined));
  }

 private:
  std::string wordFor(std::string_view word) const {
    if (const std::optional<std::string_view> form = english::pronoun(word)) {
      return std::string(*form);
    }
    if (!english::title(word)) {
      const Names& known = names();
      if (const auto found = known.find(word); found != known.end()) {
        return found->second;
      }
    }
    return std::string(word);
  }

  // Read on first use, so that reading them never delays "ready".
  // A list that cannot be read leaves names as they are; it never stops
  // recognition.
  const Names& names() const {
    std::call_once(namesRead_, [this] {
      try {
        names_ = english::readNames(wordList_, commonWordList_);
      } catch (...) {
        names_.clear();
      }
    });
    return names_;
  }

  const std::string wordList_;
  const std::string commonWordList_;
  mutable std::once_flag namesRead_;
  mutable Names names_;
};

}  // namespace

std::unique_ptr<TranscriptFormatter> makeEnglishFormatter(std::string wordList,
                                                          std::string commonWordList) {
  return std::make_unique<EnglishFormatter>(std::move(wordList), std::move(commonWordList));
}

}  // namespace platform::recognition

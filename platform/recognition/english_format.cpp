// English transcripts as a person writes them: numbers in digits where a
// person would write them (english_numbers.h), names with their capitals and
// titles before them (english_names.h).
//
// Threads: format runs on recognition threads, possibly several at once. The
// word lists are read once, under std::call_once, and only read after that.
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

using english::NameLists;
using english::Names;
using english::Piece;
using english::Words;

class EnglishFormatter final : public TranscriptFormatter {
 public:
  EnglishFormatter(std::string wordList, std::string commonWordList)
      : wordList_(std::move(wordList)), commonWordList_(std::move(commonWordList)) {}

  void readWordLists() const override { lists(); }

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

    std::vector<english::WrittenWord> written;
    for (const Piece& piece : pieces) {
      if (const std::optional<std::string> digits = english::digitsFor(piece)) {
        written.push_back({.text = *digits, .said = std::nullopt});
        continue;
      }
      for (std::size_t at = piece.start; at < piece.end; ++at) {
        written.push_back({.text = wordFor(words[at]), .said = words[at]});
      }
    }
    english::writeTitles(written, lists());
    std::string joined;
    for (const english::WrittenWord& word : written) {
      joined += (joined.empty() ? "" : " ") + word.text;
    }
    return withCapitalFirstLetter(std::move(joined));
  }

 private:
  std::string wordFor(std::string_view word) const {
    if (const std::optional<std::string_view> form = english::pronoun(word)) {
      return std::string(*form);
    }
    if (!english::title(word)) {
      const Names& known = lists().names;
      if (const auto found = known.find(word); found != known.end()) {
        return found->second;
      }
    }
    return std::string(word);
  }

  // Read on first use, so that reading them never delays "ready".
  // A list that cannot be read leaves names as they are; it never stops
  // recognition.
  const NameLists& lists() const {
    std::call_once(listsRead_, [this] {
      try {
        lists_ = english::readNameLists(wordList_, commonWordList_);
      } catch (...) {
        lists_ = NameLists{};
      }
    });
    return lists_;
  }

  const std::string wordList_;
  const std::string commonWordList_;
  mutable std::once_flag listsRead_;
  mutable NameLists lists_;
};

}  // namespace

std::unique_ptr<TranscriptFormatter> makeEnglishFormatter(std::string wordList,
                                                          std::string commonWordList) {
  return std::make_unique<EnglishFormatter>(std::move(wordList), std::move(commonWordList));
}

}  // namespace platform::recognition

// English transcripts as a person writes them.
//
// Threads: format runs on recognition threads, possibly several at once. The
// names are read from the word lists once, under std::call_once, and only
// read after that.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/recognition/transcript_format.h"

namespace platform::recognition {

namespace {

// --- Numbers ----------------------------------------------------------------

enum class NumberKind { unit, teen, tens, hundred, scale };

struct NumberWord {
  std::int64_t value;
  NumberKind kind;
  bool ordinal;
};

const std::unordered_map<std::string_view, NumberWord>& numberWords() {
  using K = NumberKind;
  static const auto* const words = new std::unordered_map<std::string_view, NumberWord>{
      {"one", {1, K::unit, false}},
      {"two", {2, K::unit, false}},
      {"three", {3, K::unit, false}},
      {"four", {4, K::unit, false}},
      {"five", {5, K::unit, false}},
      {"six", {6, K::unit, false}},
      {"seven", {7, K::unit, false}},
      {"eight", {8, K::unit, false}},
      {"nine", {9, K::unit, false}},
      {"ten", {10, K::teen, false}},
      {"eleven", {11, K::teen, false}},
      {"twelve", {12, K::teen, false}},
      {"thirteen", {13, K::teen, false}},
      {"fourteen", {14, K::teen, false}},
      {"fifteen", {15, K::teen, false}},
      {"sixteen", {16, K::teen, false}},
      {"seventeen", {17, K::teen, false}},
      {"eighteen", {18, K::teen, false}},
      {"nineteen", {19, K::teen, false}},
      {"twenty", {20, K::tens, false}},
      {"thirty", {30, K::tens, false}},
      {"forty", {40, K::tens, false}},
      {"fifty", {50, K::tens, false}},
      {"sixty", {60, K::tens, false}},
      {"seventy", {70, K::tens, false}},
      {"eighty", {80, K::tens, false}},
      {"ninety", {90, K::tens, false}},
      {"hundred", {100, K::hundred, false}},
      {"thousand", {1'000, K::scale, false}},
      {"million", {1'000'000, K::scale, false}},
      {"billion", {1'000'000'000, K::scale, false}},
      {"first", {1, K::unit, true}},
      {"second", {2, K::unit, true}},
      {"third", {3, K::unit, true}},
      {"fourth", {4, K::unit, true}},
      {"fifth", {5, K::unit, true}},
      {"sixth", {6, K::unit, true}},
      {"seventh", {7, K::unit, true}},
      {"eighth", {8, K::unit, true}},
      {"ninth", {9, K::unit, true}},
      {"tenth", {10, K::teen, true}},
      {"eleventh", {11, K::teen, true}},
      {"twelfth", {12, K::teen, true}},
      {"thirteenth", {13, K::teen, true}},
      {"fourteenth", {14, K::teen, true}},
      {"fifteenth", {15, K::teen, true}},
      {"sixteenth", {16, K::teen, true}},
      {"seventeenth", {17, K::teen, true}},
      {"eighteenth", {18, K::teen, true}},
      {"nineteenth", {19, K::teen, true}},
      {"twentieth", {20, K::tens, true}},
      {"thirtieth", {30, K::tens, true}},
      {"fortieth", {40, K::tens, true}},
      {"fiftieth", {50, K::tens, true}},
      {"sixtieth", {60, K::tens, true}},
      {"seventieth", {70, K::tens, true}},
      {"eightieth", {80, K::tens, true}},
      {"ninetieth", {90, K::tens, true}},
      {"hundredth", {100, K::hundred, true}},
      {"thousandth", {1'000, K::scale, true}},
      {"millionth", {1'000'000, K::scale, true}},
      {"billionth", {1'000'000'000, K::scale, true}},
  };
  return *words;
}

using Words = std::vector<std::string_view>;

// A number read from words[start, end).
struct Number {
  std::int64_t value = 0;
  std::size_t end = 0;
  bool ordinal = false;
};

const NumberWord* numberAt(const Words& words, std::size_t at) {
  if (at >= words.size()) {
    return nullptr;
  }
  const auto found = numberWords().find(words[at]);
  return found == numberWords().end() ? nullptr : &found->second;
}

bool isWord(const Words& words, std::size_t at, std::string_view word) {
  return at < words.size() && words[at] == word;
}

bool startsHundredOrScale(const Words& words, std::size_t at) {
  const NumberWord* next = numberAt(words, at);
  return next != nullptr && (next->kind == NumberKind::hundred || next->kind == NumberKind::scale);
}

// 1 to 99: "twenty five", "twenty first", "fifteen", "five".
std::optional<Number> belowHundred(const Words& words, std::size_t at) {
  const NumberWord* word = numberAt(words, at);
  if (word == nullptr) {
    return std::nullopt;
  }
  if (word->kind == NumberKind::tens) {
    const NumberWord* unit = numberAt(words, at + 1);
    if (!word->ordinal && unit != nullptr && unit->kind == NumberKind::unit) {
      return Number{word->value + unit->value, at + 2, unit->ordinal};
    }
    return Number{word->value, at + 1, word->ordinal};
  }
  if (word->kind == NumberKind::teen || word->kind == NumberKind::unit) {
    return Number{word->value, at + 1, word->ordinal};
  }
  return std::nullopt;
}

// 1 to 99 after a hundred or a scale word, with or without "and". In "one
// hundred and two hundred" the "and" joins two numbers, so a tail that a
// hundred or a scale word follows is not taken.
Number withTail(const Words& words, Number head) {
  std::size_t at = head.end;
  if (isWord(words, at, "and")) {
    ++at;
  }
  const std::optional<Number> tail = belowHundred(words, at);
  if (!tail || (!tail->ordinal && startsHundredOrScale(words, tail->end))) {
    return head;
  }
  return Number{head.value + tail->value, tail->end, tail->ordinal};
}

// 1 to 999: "nineteen hundred", "one hundred and third", "twelve".
std::optional<Number> belowThousand(const Words& words, std::size_t at) {
  const std::optional<Number> head = belowHundred(words, at);
  if (!head || head->ordinal) {
    return head;
  }
  const NumberWord* hundred = numberAt(words, head->end);
  if (hundred == nullptr || hundred->kind != NumberKind::hundred) {
    return head;
  }
  const Number hundreds{head->value * 100, head->end + 1, hundred->ordinal};
  if (hundreds.ordinal || isWord(words, hundreds.end, "and")) {
    return hundreds.ordinal ? hundreds : withTail(words, hundreds);
  }
  // Without "and" the tail may still be followed by a scale word, as in
  // "one hundred two thousand"; only another hundred ends the number here.
  const std::optional<Number> tail = belowHundred(words, hundreds.end);
  if (!tail || (!tail->ordinal && isWord(words, tail->end, "hundred"))) {
    return hundreds;
  }
  return Number{hundreds.value + tail->value, tail->end, tail->ordinal};
}

// The longest cardinal or ordinal number that starts at `at`.
std::optional<Number> numberFrom(const Words& words, std::size_t at) {
  std::int64_t total = 0;
  std::int64_t lastScale = std::numeric_limits<std::int64_t>::max();
  std::optional<Number> read;
  for (;;) {
    const std::optional<Number> group = belowThousand(words, at);
    if (!group) {
      return read;
    }
    const NumberWord* scale = numberAt(words, group->end);
    if (group->ordinal || scale == nullptr || scale->kind != NumberKind::scale ||
        scale->value >= lastScale) {
      return Number{total + group->value, group->end, group->ordinal};
    }
    total += group->value * scale->value;
    lastScale = scale->value;
    read = Number{total, group->end + 1, scale->ordinal};
    if (scale->ordinal) {
      return read;
    }
    at = read->end;
    // "two thousand and twenty six": what follows "and" ends the number.
    if (isWord(words, at, "and")) {
      return withTail(words, *read);
    }
  }
}

// Years are said as two pairs: "nineteen eighty four", "twenty twenty six",
// "nineteen oh five". Only the centuries 1300 to 2099 read this way; "twelve
// fifteen" is as likely a time of day, so it is left alone.
std::optional<Number> yearFrom(const Words& words, std::size_t at, const Number& head) {
  if (head.ordinal || head.end != at + 1 || head.value < 13 || head.value > 20) {
    return std::nullopt;
  }
  if (isWord(words, head.end, "oh")) {
    const NumberWord* unit = numberAt(words, head.end + 1);
    if (unit == nullptr || unit->kind != NumberKind::unit || unit->ordinal) {
      return std::nullopt;
    }
    return Number{(head.value * 100) + unit->value, head.end + 2, false};
  }
  const std::optional<Number> tail = belowHundred(words, head.end);
  if (!tail || tail->ordinal || tail->value < 10 || startsHundredOrScale(words, tail->end)) {
    return std::nullopt;
  }
  return Number{(head.value * 100) + tail->value, tail->end, false};
}

std::string ordinalSuffix(std::int64_t value) {
  if (value % 100 >= 11 && value % 100 <= 13) {
    return "th";
  }
  switch (value % 10) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}

// One stretch of the transcript: a number read from words[start, end), or a
// single word.
struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<Number> number;
  bool percent = false;
};

std::vector<Piece> piecesOf(const Words& words) {
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < words.size();) {
    std::optional<Number> number = numberFrom(words, at);
    if (!number) {
      pieces.push_back(Piece{at, at + 1, std::nullopt, false});
      ++at;
      continue;
    }
    if (const std::optional<Number> year = yearFrom(words, at, *number)) {
      number = year;
    }
    Piece piece{at, number->end, number, false};
    if (!number->ordinal && isWord(words, number->end, "percent")) {
      piece.percent = true;
      ++piece.end;
    }
    pieces.push_back(piece);
    at = piece.end;
  }
  return pieces;
}

// Two numbers side by side ("eleven thirty", "one twenty") or around "point"
// can be read several ways; such numbers keep their words.
void keepWordsWhereAmbiguous(const Words& words, std::vector<Piece>& pieces) {
  std::vector<bool> ambiguous(pieces.size(), false);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!pieces[i].number || pieces[i].percent) {
      continue;
    }
    std::size_t next = i + 1;
    if (!pieces[next].number && words[pieces[next].start] == "point" && next + 1 < pieces.size()) {
      ++next;
    }
    if (pieces[next].number) {
      ambiguous[i] = true;
      ambiguous[next] = true;
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (ambiguous[i]) {
      pieces[i].number.reset();
      pieces[i].percent = false;
    }
  }
}

// The digits for a number, or nothing when its words stay: one to nine, and
// "first" to "ninth", are written as words.
std::optional<std::string> digitsFor(const Piece& piece) {
  if (!piece.number) {
    return std::nullopt;
  }
  const Number& number = *piece.number;
  if (piece.percent) {
    return std::to_string(number.value) + "%";
  }
  if (number.value < 10) {
    return std::nullopt;
  }
  if (number.ordinal) {
    return std::to_string(number.value) + ordinalSuffix(number.value);
  }
  return std::to_string(number.value);
}

// --- Words ------------------------------------------------------------------

std::optional<std::string_view> pronoun(std::string_view word) {
  for (const std::string_view form : {"I", "I'm", "I've", "I'll", "I'd"}) {
    if (word.size() == form.size() && word[0] == 'i' && word.substr(1) == form.substr(1)) {
      return form;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> title(std::string_view word) {
  if (word == "mister") {
    return "Mr.";
  }
  if (word == "missus") {
    return "Mrs.";
  }
  if (word == "doctor") {
    return "Dr.";
  }
  return std::nullopt;
}

bool startsWithCapital(std::string_view text) {
  return !text.empty() && text[0] >= 'A' && text[0] <= 'Z';
}

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

constexpr std::uintmax_t kLargestWordList = std::uintmax_t{64} << 20;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Lower-case words and how the word lists write the names among them.
using Names = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The lines of a word list, without line ends.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    visit(line);
  }
}

// The words that a cased word list writes only with a capital initial, with
// the first such form it gives each. With `nameLikeOnly`, only forms written
// like a name count, not letters or abbreviations.
Names capitalizedOnly(const std::string& path, bool nameLikeOnly) {
  Names names;
  // Debian's lists are about a megabyte; anything else at the path is no list.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kLargestWordList) {
    return names;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  forEachLine(text, [&](std::string_view line) {
    const std::string_view rest = line.empty() ? line : line.substr(1);
    if (startsWithCapital(line) && (!nameLikeOnly || (!rest.empty() && lowerAscii(rest) == rest))) {
      names.try_emplace(lowerAscii(line), line);
    }
  });
  // A second pass, so that only the capitalized words (a fifth of the list)
  // are ever kept.
  forEachLine(text, [&](std::string_view line) {
    if (const auto found = names.find(line); found != names.end()) {
      names.erase(found);
    }
  });
  return names;
}

// A word is a name when the word list holds it only with a capital initial
// ("London", "Monday"). Some names are also rare lower-case words that the
// list holds too ("john"); those count when the list of common words holds
// them only with a capital, as it does "John" but neither "Bill" nor "May".
// There, only words written like a name are taken, not letters or
// abbreviations.
Names readNames(const std::string& wordList, const std::string& commonWordList) {
  Names names = capitalizedOnly(wordList, false);
  for (auto& [folded, written] : capitalizedOnly(commonWordList, true)) {
    names.try_emplace(folded, std::move(written));
  }
  return names;
}

class EnglishFormatter final : public TranscriptFormatter {
 public:
  EnglishFormatter(std::string wordList, std::string commonWordList)
      : wordList_(std::move(wordList)), commonWordList_(std::move(commonWordList)) {}

  void prepare() const override { names(); }

  [[nodiscard]] std::string format(std::string_view text) const override {
    Words words;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t space = std::min(text.find(' ', at), text.size());
      if (space > at) {
        words.push_back(text.substr(at, space - at));
      }
      at = space + 1;
    }
    std::vector<Piece> pieces = piecesOf(words);
    keepWordsWhereAmbiguous(words, pieces);

    std::vector<std::string> written;
    std::vector<bool> isTitle;
    for (const Piece& piece : pieces) {
      if (const std::optional<std::string> digits = digitsFor(piece)) {
        written.push_back(*digits);
        isTitle.push_back(false);
        continue;
      }
      for (std::size_t at = piece.start; at < piece.end; ++at) {
        written.push_back(wordFor(words[at]));
        isTitle.push_back(title(words[at]).has_value());
      }
    }
    // A title is abbreviated before a name, which the pass above has
    // already written with its capital.
    for (std::size_t i = 0; i + 1 < written.size(); ++i) {
      if (isTitle[i] && startsWithCapital(written[i + 1]) && !pronoun(lowerAscii(written[i + 1]))) {
        written[i] = std::string(*title(written[i]));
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
    if (const std::optional<std::string_view> form = pronoun(word)) {
      return std::string(*form);
    }
    if (!title(word)) {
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
        names_ = readNames(wordList_, commonWordList_);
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

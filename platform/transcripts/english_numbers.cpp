// Threads: no state but the table of number words, made once as a static
// local and only read after that.
#include "platform/transcripts/english_numbers.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_map>

namespace platform::transcripts::english {

namespace {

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

bool isKind(const NumberWord* word, NumberKind kind) {
  return word != nullptr && word->kind == kind;
}

bool startsHundredOrScale(const Words& words, std::size_t at) {
  const NumberWord* next = numberAt(words, at);
  return isKind(next, NumberKind::hundred) || isKind(next, NumberKind::scale);
}

// 1 to 99: "twenty five", "twenty first", "fifteen", "five".
std::optional<Number> belowHundred(const Words& words, std::size_t at) {
  const NumberWord* word = numberAt(words, at);
  if (word == nullptr) {
    return std::nullopt;
  }
  if (word->kind == NumberKind::tens) {
    const NumberWord* unit = numberAt(words, at + 1);
    if (!word->ordinal && isKind(unit, NumberKind::unit)) {
      return Number{word->value + unit->value, at + 2, unit->ordinal};
    }
    return Number{word->value, at + 1, word->ordinal};
  }
  if (word->kind == NumberKind::teen || word->kind == NumberKind::unit) {
    return Number{word->value, at + 1, word->ordinal};
  }
  return std::nullopt;
}

// The 1 to 99 that "and" brings after a hundred or a scale word. In "one
// hundred and two hundred" the "and" joins two numbers, so a tail that
// another hundred follows is not taken. A tail that a scale word follows
// belongs to the hundreds before it ("three hundred and fifty thousand"),
// but after a scale word it starts a second number ("one thousand and two
// thousand").
Number withTailAfterAnd(const Words& words, Number head, bool scaleMayFollow) {
  const std::optional<Number> tail = belowHundred(words, head.end + 1);
  if (!tail) {
    return head;
  }
  const NumberWord* next = numberAt(words, tail->end);
  const bool nextEndsTail =
      isKind(next, NumberKind::hundred) || (!scaleMayFollow && isKind(next, NumberKind::scale));
  if (!tail->ordinal && nextEndsTail) {
    return head;
  }
  return Number{head.value + tail->value, tail->end, tail->ordinal, true};
}

// 1 to 999: "nineteen hundred", "one hundred and third", "twelve".
std::optional<Number> belowThousand(const Words& words, std::size_t at) {
  const std::optional<Number> head = belowHundred(words, at);
  if (!head || head->ordinal) {
    return head;
  }
  const NumberWord* hundred = numberAt(words, head->end);
  if (!isKind(hundred, NumberKind::hundred)) {
    return head;
  }
  const Number hundreds{head->value * 100, head->end + 1, hundred->ordinal};
  if (hundreds.ordinal) {
    return hundreds;
  }
  if (isWord(words, hundreds.end, "and")) {
    return withTailAfterAnd(words, hundreds, true);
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
  bool joinedByAnd = false;
  std::optional<Number> read;
  for (;;) {
    const std::optional<Number> group = belowThousand(words, at);
    if (!group) {
      return read;
    }
    const NumberWord* scale = numberAt(words, group->end);
    // "one thousand two thousand": a scale no smaller than the last one
    // starts a second number, which this one must not swallow.
    if (read && isKind(scale, NumberKind::scale) && scale->value >= lastScale) {
      return read;
    }
    joinedByAnd = joinedByAnd || group->joinedByAnd;
    if (group->ordinal || !isKind(scale, NumberKind::scale)) {
      return Number{total + group->value, group->end, group->ordinal, joinedByAnd};
    }
    total += group->value * scale->value;
    lastScale = scale->value;
    read = Number{total, group->end + 1, scale->ordinal, joinedByAnd};
    if (scale->ordinal) {
      return read;
    }
    at = read->end;
    // "two thousand and twenty six": what follows "and" ends the number.
    if (isWord(words, at, "and")) {
      return withTailAfterAnd(words, *read, false);
    }
  }
}

// Counts that people give just as often as two numbers side by side:
// "fifteen twenty minutes" is a range, never a year, whatever comes before.
bool isCountedUnit(std::string_view word) {
  return isOneOf(word, {"seconds", "minutes", "hours", "days", "weeks", "months", "years", "times",
                        "people", "percent", "dollars"});
}

// Where two pairs such as "nineteen eighty four" are a year rather than two
// numbers: after a word that sets a time ("in", "since", "born in", a month),
// or after "and", "or" or "to" that follows a year ("from nineteen eighty to
// nineteen ninety"). Without one, "aged sixteen seventeen" and a bare
// "twenty twenty six" could as well be two counts.
bool yearIsLikely(const Words& words, std::size_t at, std::size_t end,
                  const std::vector<Stretch>& before) {
  if (at == 0 || (end < words.size() && isCountedUnit(words[end]))) {
    return false;
  }
  const std::string_view cue = words[at - 1];
  if (isMonth(cue) || isOneOf(cue, {"in", "since", "until", "by", "from", "of", "year", "during",
                                    "before", "after", "around", "between"})) {
    return true;
  }
  return isOneOf(cue, {"and", "or", "to", "through"}) && before.size() >= 2 &&
         before[before.size() - 2].year;
}

// Years are said as two pairs: "nineteen eighty four", "twenty twenty six",
// "nineteen oh five". Only the centuries 1300 to 2099 read this way; "twelve
// fifteen" is as likely a time of day, so it is left alone. Nothing but a
// year is said with "oh" like that, so that form needs no cue.
std::optional<Number> yearFrom(const Words& words, std::size_t at, const Number& head,
                               const std::vector<Stretch>& before) {
  if (head.ordinal || head.end != at + 1 || head.value < 13 || head.value > 20) {
    return std::nullopt;
  }
  if (isWord(words, head.end, "oh")) {
    const NumberWord* unit = numberAt(words, head.end + 1);
    if (!isKind(unit, NumberKind::unit) || unit->ordinal) {
      return std::nullopt;
    }
    return Number{(head.value * 100) + unit->value, head.end + 2, false};
  }
  const std::optional<Number> tail = belowHundred(words, head.end);
  if (!tail || tail->ordinal || tail->value < 10 || startsHundredOrScale(words, tail->end) ||
      !yearIsLikely(words, at, tail->end, before)) {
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

std::vector<Stretch> stretchesOf(const Words& words) {
  std::vector<Stretch> stretches;
  for (std::size_t at = 0; at < words.size();) {
    std::optional<Number> number = numberFrom(words, at);
    if (!number) {
      stretches.push_back(Stretch{.start = at, .end = at + 1});
      ++at;
      continue;
    }
    Stretch stretch{.start = at};
    if (const std::optional<Number> year = yearFrom(words, at, *number, stretches)) {
      number = year;
      stretch.year = true;
    }
    stretch.end = number->end;
    stretch.number = number;
    stretch.secondMayBeTime = number->ordinal && number->end >= at + 2 &&
                              words[number->end - 1] == "second" && words[number->end - 2] != "and";
    if (!number->ordinal && isWord(words, number->end, "percent")) {
      stretch.percent = true;
      ++stretch.end;
    }
    stretches.push_back(stretch);
    at = stretch.end;
  }
  return stretches;
}

// The word of a stretch that holds no number, or nothing.
std::optional<std::string_view> plainWord(const Words& words, const std::vector<Stretch>& stretches,
                                          std::size_t i) {
  if (i >= stretches.size() || stretches[i].number) {
    return std::nullopt;
  }
  return words[stretches[i].start];
}

// A number whose last word is "hundred" or a scale word cannot run on into
// the number after it, or the two would have been read as one: "one
// thousand two thousand" is only ever 1000 and 2000.
bool endsInHundredOrScale(const Words& words, const Stretch& stretch) {
  const NumberWord* last = numberAt(words, stretch.end - 1);
  return last != nullptr && !last->ordinal &&
         (last->kind == NumberKind::hundred || last->kind == NumberKind::scale);
}

// Two numbers side by side ("eleven thirty", "one twenty") can be read
// several ways, and so can those of a decimal ("twenty point five", "point
// five percent"), which a person would write with a decimal point that the
// words do not show.
void markNeighbouringNumbers(const Words& words, const std::vector<Stretch>& stretches,
                             std::vector<bool>& ambiguous) {
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    if (plainWord(words, stretches, i) != "point" || i + 1 >= stretches.size() ||
        !stretches[i + 1].number) {
      continue;
    }
    ambiguous[i + 1] = true;
    if (i >= 1 && stretches[i - 1].number && !stretches[i - 1].percent) {
      ambiguous[i - 1] = true;
    }
  }
  for (std::size_t i = 0; i + 1 < stretches.size(); ++i) {
    if (stretches[i].number && !stretches[i].percent && stretches[i + 1].number &&
        !endsInHundredOrScale(words, stretches[i])) {
      ambiguous[i] = true;
      ambiguous[i + 1] = true;
    }
  }
}

// A plain count that a clock could read: not an ordinal, a percentage or a
// year.
bool isCount(const std::vector<Stretch>& stretches, std::size_t i, std::int64_t most) {
  if (i >= stretches.size() || !stretches[i].number) {
    return false;
  }
  const Stretch& stretch = stretches[i];
  return !stretch.number->ordinal && !stretch.percent && !stretch.year &&
         stretch.number->value >= 1 && stretch.number->value <= most;
}

// Clock times are written in words, as people write them: "ten to eleven",
// "twenty five past three", "half past ten", "ten o'clock". "Ten to eleven"
// may also be a range, but then too it can be read more than one way.
void markClockTimes(const Words& words, const std::vector<Stretch>& stretches,
                    std::vector<bool>& ambiguous) {
  const auto isHour = [&](std::size_t i) {
    const std::optional<std::string_view> word = plainWord(words, stretches, i);
    return isCount(stretches, i, 12) || word == "noon" || word == "midnight";
  };
  for (std::size_t i = 0; i + 2 < stretches.size(); ++i) {
    const std::optional<std::string_view> word = plainWord(words, stretches, i);
    const std::optional<std::string_view> relation = plainWord(words, stretches, i + 1);
    const bool minutes = isCount(stretches, i, 59) || word == "half" || word == "quarter";
    if (minutes && (relation == "past" || relation == "to") && isHour(i + 2)) {
      ambiguous[i] = true;
      ambiguous[i + 2] = true;
    }
  }
  for (std::size_t i = 0; i + 1 < stretches.size(); ++i) {
    if (isCount(stretches, i, 12) && plainWord(words, stretches, i + 1) == "o'clock") {
      ambiguous[i] = true;
    }
  }
}

// "a hundred and fifty": the number began with words that stay ("a
// hundred"), so its tail keeps its words too rather than read "a hundred and
// 50".
bool continuesANumberInWords(const Words& words, const std::vector<Stretch>& stretches,
                             std::size_t i) {
  std::size_t head = i;
  if (head >= 1 && plainWord(words, stretches, head - 1) == "and") {
    --head;
  }
  if (head == 0) {
    return false;
  }
  const std::optional<std::string_view> word = plainWord(words, stretches, head - 1);
  if (!word) {
    return false;
  }
  const auto found = numberWords().find(*word);
  return found != numberWords().end() && !found->second.ordinal &&
         (found->second.kind == NumberKind::hundred || found->second.kind == NumberKind::scale);
}

// "between one hundred and two thousand" is 102,000, or 100 and 2,000: with
// no other "and" after it, the one inside may be the one "between" needs.
bool mayBeTwoNumbersAfterBetween(const Words& words, const Stretch& stretch) {
  return stretch.number->joinedByAnd && stretch.start > 0 &&
         words[stretch.start - 1] == "between" && !isWord(words, stretch.end, "and");
}

// "the nineteen eighties", "the eighteen hundreds": a decade or a century,
// which "the 19 eighties" would misstate.
bool namesADecadeOrCentury(const Words& words, const Stretch& stretch) {
  if (stretch.end >= words.size()) {
    return false;
  }
  const std::string_view next = words[stretch.end];
  if (next.ends_with("ies")) {
    const std::string singular = std::string(next.substr(0, next.size() - 3)) + "y";
    const auto found = numberWords().find(singular);
    return found != numberWords().end() && found->second.kind == NumberKind::tens;
  }
  if (next.ends_with('s')) {
    const auto found = numberWords().find(next.substr(0, next.size() - 1));
    return found != numberWords().end() && !found->second.ordinal &&
           (found->second.kind == NumberKind::hundred || found->second.kind == NumberKind::scale);
  }
  return false;
}

// "Thirty second" is the 32nd, or thirty of the unit of time ("a thirty
// second delay"). Only a date or a list of ordinals makes the ordinal sure:
// "the twenty second of june", "june twenty second", "on the twenty second",
// "the twenty first and twenty second".
bool secondIsSurelyOrdinal(const Words& words, const std::vector<Stretch>& stretches,
                           std::size_t i) {
  const Stretch& stretch = stretches[i];
  const std::string_view before = stretch.start > 0 ? words[stretch.start - 1] : "";
  const std::string_view after = stretch.end < words.size() ? words[stretch.end] : "";
  if (after == "of" || isMonth(before)) {
    return true;
  }
  if (before == "the" && (after.empty() || after == "and" || after == "or")) {
    return true;
  }
  const auto listedOrdinal = [&](std::size_t joiner, std::size_t other) {
    const std::optional<std::string_view> word = plainWord(words, stretches, joiner);
    return word && (*word == "and" || *word == "or") && other < stretches.size() &&
           stretches[other].number && stretches[other].number->ordinal &&
           !stretches[other].secondMayBeTime;
  };
  return (i >= 2 && listedOrdinal(i - 1, i - 2)) || listedOrdinal(i + 1, i + 2);
}

// Numbers that can be read several ways keep their words.
void keepWordsWhereAmbiguous(const Words& words, std::vector<Stretch>& stretches) {
  std::vector<bool> ambiguous(stretches.size(), false);
  markNeighbouringNumbers(words, stretches, ambiguous);
  markClockTimes(words, stretches, ambiguous);
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const Stretch& stretch = stretches[i];
    if (stretch.number &&
        (continuesANumberInWords(words, stretches, i) ||
         mayBeTwoNumbersAfterBetween(words, stretch) || namesADecadeOrCentury(words, stretch) ||
         (stretch.secondMayBeTime && !secondIsSurelyOrdinal(words, stretches, i)))) {
      ambiguous[i] = true;
    }
  }
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    if (ambiguous[i]) {
      stretches[i].number.reset();
      stretches[i].percent = false;
    }
  }
}

// en-US writers group the digits of 10,000 and up in threes; four digits
// stay together ("1984", "2500").
std::string digitsOf(std::int64_t value) {
  std::string digits = std::to_string(value);
  if (value < 10'000) {
    return digits;
  }
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, 1, ',');
  }
  return digits;
}

}  // namespace

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::vector<Stretch> numberStretches(const Words& words) {
  std::vector<Stretch> stretches = stretchesOf(words);
  keepWordsWhereAmbiguous(words, stretches);
  return stretches;
}

std::optional<std::string> digitsFor(const Stretch& stretch) {
  if (!stretch.number) {
    return std::nullopt;
  }
  const Number& number = *stretch.number;
  if (stretch.percent) {
    return digitsOf(number.value) + "%";
  }
  if (number.value < 10) {
    return std::nullopt;
  }
  if (number.ordinal) {
    return digitsOf(number.value) + ordinalSuffix(number.value);
  }
  return digitsOf(number.value);
}

bool isNumberWord(std::string_view word) {
  return numberWords().contains(word);
}

bool isMonth(std::string_view word) {
  return isOneOf(word, {"january", "february", "march", "april", "may", "june", "july", "august",
                        "september", "october", "november", "december"});
}

}  // namespace platform::transcripts::english

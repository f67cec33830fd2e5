// Threads: no state; readNameLists reads the word lists anew on each call.
#include "platform/transcripts/english_names.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "platform/transcripts/english_numbers.h"
#include "platform/transcripts/transcript_format.h"
#include "platform/transcripts/word_list.h"

namespace platform::transcripts::english {

namespace {

bool startsWithCapital(std::string_view text) {
  return !text.empty() && text[0] >= 'A' && text[0] <= 'Z';
}

// "Smith", but neither "NASA" nor the letter "B".
bool writtenLikeAName(std::string_view word) {
  const std::string_view rest = word.empty() ? word : word.substr(1);
  return startsWithCapital(word) && !rest.empty() && base::lowerAscii(rest) == rest;
}

// The words that a cased word list writes only with a capital initial, with
// the first such form it gives each. With `nameLikeOnly`, only forms written
// like a name count, not letters or abbreviations. Those it writes both ways,
// like a name and in lower case, go to `alsoNames` when it is given; letters,
// abbreviations and symbols of two letters ("In", "He") never do.
Names capitalizedOnly(std::string_view text, bool nameLikeOnly, Names* alsoNames) {
  Names names;
  forEachLine(text, [&](std::string_view line) {
    if (startsWithCapital(line) && (!nameLikeOnly || writtenLikeAName(line))) {
      names.try_emplace(base::lowerAscii(line), line);
    }
  });
  // A second pass, so that only the capitalized words (a fifth of the list)
  // are ever kept.
  forEachLine(text, [&](std::string_view line) {
    const auto found = names.find(line);
    if (found == names.end()) {
      return;
    }
    if (alsoNames != nullptr && found->second.size() >= 3 && writtenLikeAName(found->second)) {
      alsoNames->insert(names.extract(found));
    } else {
      names.erase(found);
    }
  });
  return names;
}

// FNV-1a: the same for a word on every run, unlike std::hash.
std::uint64_t hashOf(std::string_view word) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : word) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  return hash;
}

bool isDay(std::string_view word) {
  return isOneOf(word,
                 {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"});
}

bool isDoctor(std::string_view word) {
  return word == "doctor" || word == "dr";
}

// After "the doctor", "a doctor" or "my doctor", "doctor" is a person's job,
// not a title.
bool comesBeforeANoun(std::string_view word) {
  return isOneOf(
      word, {"the", "a",    "an",  "this", "that", "every", "each",  "any",   "no",    "another",
             "my",  "your", "his", "her",  "its",  "our",   "their", "whose", "which", "what"});
}

// Words that the list also writes as names ("Will", "Drew"), but that after a
// name mostly tell what the person did: "Mr. John left".
bool mostlyFollowsAName(std::string_view word) {
  return isOneOf(word, {"will", "left",   "drew", "sang", "sat",   "set",  "lie",  "tell",
                        "wed",  "rather", "more", "born", "begin", "dare", "hung", "ride",
                        "wash", "wake",   "lean", "bend", "best",  "ill"});
}

enum class NameKind { none, name, alsoName, unknown };

NameKind kindOf(const NameLists& lists, std::string_view word) {
  if (pronoun(word) || title(word) || isDay(word) || isMonth(word) || isNumberWord(word)) {
    return NameKind::none;
  }
  if (lists.names.contains(word)) {
    return NameKind::name;
  }
  if (lists.alsoNames.contains(word) && !mostlyFollowsAName(word)) {
    return NameKind::alsoName;
  }
  return lists.lacks(word) ? NameKind::unknown : NameKind::none;
}

std::string writtenAsAName(const NameLists& lists, std::string_view word) {
  for (const Names* names : {&lists.names, &lists.alsoNames}) {
    if (const auto found = names->find(word); found != names->end()) {
      return found->second;
    }
  }
  return withCapitalFirstLetter(std::string(word));
}

// Whether the word after a title is the name it goes with.
bool startsAName(const std::vector<WrittenWord>& words, std::size_t titleAt,
                 const NameLists& lists) {
  const std::string_view next = *words[titleAt + 1].said;
  if (!isDoctor(*words[titleAt].said)) {
    return !pronoun(next) && !title(next) && !isNumberWord(next);
  }
  const bool isAJob =
      titleAt > 0 && words[titleAt - 1].said && comesBeforeANoun(*words[titleAt - 1].said);
  return !isAJob && kindOf(lists, next) != NameKind::none;
}

}  // namespace

bool NameLists::lacks(std::string_view word) const {
  return !known.empty() && !std::binary_search(known.begin(), known.end(), hashOf(word));
}

NameLists readNameLists(const std::string& wordList, const std::string& commonWordList) {
  NameLists lists;
  {
    const std::string text = wordListText(wordList);
    lists.names = capitalizedOnly(text, false, &lists.alsoNames);
    forEachLine(text, [&](std::string_view line) {
      lists.known.push_back(hashOf(base::lowerAscii(line)));
    });
  }
  std::sort(lists.known.begin(), lists.known.end());
  lists.known.erase(std::unique(lists.known.begin(), lists.known.end()), lists.known.end());
  lists.known.shrink_to_fit();
  for (auto& [folded, written] : capitalizedOnly(wordListText(commonWordList), true, nullptr)) {
    lists.alsoNames.erase(folded);
    lists.names.try_emplace(folded, std::move(written));
  }
  return lists;
}

std::optional<std::string_view> pronoun(std::string_view word) {
  for (const std::string_view form : {"I", "I'm", "I've", "I'll", "I'd"}) {
    if (word.size() == form.size() && word[0] == 'i' && word.substr(1) == form.substr(1)) {
      return form;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> title(std::string_view word) {
  // The engine's dictionary holds the short forms too, and says "mr" as
  // often as "mister".
  if (word == "mister" || word == "mr") {
    return "Mr.";
  }
  if (word == "missus" || word == "mrs") {
    return "Mrs.";
  }
  if (isDoctor(word)) {
    return "Dr.";
  }
  return std::nullopt;
}

void writeTitles(std::vector<WrittenWord>& words, const NameLists& lists) {
  for (std::size_t at = 0; at + 1 < words.size(); ++at) {
    const std::optional<std::string_view> shortForm =
        words[at].said ? title(*words[at].said) : std::nullopt;
    if (!shortForm || !words[at + 1].said || !startsAName(words, at, lists)) {
      continue;
    }
    words[at].text = std::string(*shortForm);
    words[at + 1].text = writtenAsAName(lists, *words[at + 1].said);
    // The rest of the name: "Dr. Martin Luther King". A word that is also a
    // common word joins only after a word that is nothing but a name, so
    // that "Mr. Brown long ago" stays as it is.
    NameKind previous = kindOf(lists, *words[at + 1].said);
    std::size_t next = at + 2;
    for (; next < words.size() && words[next].said; ++next) {
      const NameKind kind = kindOf(lists, *words[next].said);
      if (kind != NameKind::name && !(kind == NameKind::alsoName && previous == NameKind::name)) {
        break;
      }
      words[next].text = writtenAsAName(lists, *words[next].said);
      previous = kind;
    }
    at = next - 1;
  }
}

}  // namespace platform::transcripts::english

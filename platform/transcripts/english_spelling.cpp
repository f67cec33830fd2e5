// Threads: no state; see english_spelling.h.
#include "platform/transcripts/english_spelling.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/language_tag.h"
#include "base/utf8.h"
#include "platform/transcripts/word_list.h"

namespace platform::transcripts::english {

namespace {

// How British English writes a part of a word, and how US English writes it.
struct Change {
  std::string_view british;
  std::string_view us;
};
constexpr Change kChanges[] = {
    {"our", "or"},       {"is", "iz"}, {"ys", "yz"},     {"tre", "ter"}, {"tred", "tered"},
    {"tring", "tering"}, {"ll", "l"},  {"ence", "ense"}, {"ogue", "og"}, {"ae", "e"},
    {"oe", "e"},         {"mme", "m"}, {"ou", "o"},      {"ph", "f"},    {"ough", "ow"},
    {"yre", "ire"},      {"ey", "ay"},
};

using Words = std::unordered_set<std::string_view>;

// The words of `word` made by one change from `from` to `to`: at each place
// it occurs, and at every place at once.
template <typename Visit>
void forEachChanged(std::string_view word, std::string_view from, std::string_view to,
                    Visit visit) {
  std::string everywhere;
  std::size_t places = 0;
  std::size_t last = 0;
  for (std::size_t at = word.find(from); at != std::string_view::npos;
       at = word.find(from, at + 1)) {
    std::string once(word);
    once.replace(at, from.size(), to);
    visit(once);
    // Where the places overlap ("ll" in "lll"), every place at once is only
    // the first of them.
    if (places == 0 || at >= last + from.size()) {
      everywhere.append(word.substr(last, at - last)).append(to);
      last = at + from.size();
      ++places;
    }
  }
  if (places > 1) {
    everywhere.append(word.substr(last));
    visit(everywhere);
  }
}

bool isLetter(char c) {
  return (static_cast<unsigned char>(c) >= 0x80) ||
         std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// The part of a word the spellings are looked up by: letters and the
// apostrophes between them ("neighbour's"), without what comes before and
// after ("\"colour,\"").
std::string respelledPart(std::string_view part, const Spellings& spellings) {
  std::size_t begin = 0;
  std::size_t end = part.size();
  while (begin < end && !isLetter(part[begin])) {
    ++begin;
  }
  while (end > begin && !isLetter(part[end - 1])) {
    --end;
  }
  const std::string_view core = part.substr(begin, end - begin);
  const auto found = spellings.find(base::lowerAscii(core));
  if (core.empty() || found == spellings.end()) {
    return std::string(part);
  }
  std::string written = found->second;
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const bool allCapitals = core.size() > 1 && std::all_of(core.begin(), core.end(), [&](char c) {
                             return upper(c) || !isLetter(c);
                           });
  if (allCapitals) {
    for (char& c : written) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else if (upper(core[0])) {
    written[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(written[0])));
  }
  return std::string(part.substr(0, begin)) + written + std::string(part.substr(end));
}

}  // namespace

std::optional<Country> spellingCountry(std::string_view localeIdentifier) {
  const std::string tag = base::normalLanguageTag(localeIdentifier);
  if (tag == "en-us" || tag.starts_with("en-us-")) {
    return Country::unitedStates;
  }
  if (tag == "en-gb" || tag.starts_with("en-gb-")) {
    return Country::britain;
  }
  return std::nullopt;
}

Spellings readSpellings(Country country, const std::string& usList,
                        const std::string& britishList) {
  const std::string usText = wordListText(usList);
  const std::string britishText = wordListText(britishList);
  const bool us = country == Country::unitedStates;
  const std::string& oursText = us ? usText : britishText;
  const std::string& theirsText = us ? britishText : usText;
  Words ours;
  Words theirs;
  forEachLine(oursText, [&](std::string_view line) { ours.insert(line); });
  forEachLine(theirsText, [&](std::string_view line) { theirs.insert(line); });
  Spellings spellings;
  if (ours.empty() || theirs.empty()) {
    return spellings;
  }
  for (const std::string_view word : theirs) {
    if (word.empty() || ours.contains(word)) {
      continue;
    }
    // The words of ours that a change makes of it: those of ours alone, and
    // those that the other country writes too ("travelled").
    std::set<std::string> alone;
    std::set<std::string> shared;
    for (const Change& change : kChanges) {
      forEachChanged(word, us ? change.british : change.us, us ? change.us : change.british,
                     [&](const std::string& changed) {
                       if (ours.contains(changed)) {
                         (theirs.contains(changed) ? shared : alone).insert(changed);
                       }
                     });
    }
    // The one word of ours alone; where there is none, and the word is no
    // name, the one word of ours.
    if (alone.size() == 1) {
      spellings.emplace(base::lowerAscii(word), *alone.begin());
    } else if (alone.empty() && shared.size() == 1 && base::lowerAscii(word) == word) {
      spellings.emplace(std::string(word), *shared.begin());
    }
  }
  return spellings;
}

std::string respelled(std::string_view text, const Spellings& spellings) {
  if (spellings.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == ' ' || text[at] == '-') {
      out += respelledPart(text.substr(from, at - from), spellings);
      if (at < text.size()) {
        out += text[at];
      }
      from = at + 1;
    }
  }
  return out;
}

}  // namespace platform::transcripts::english

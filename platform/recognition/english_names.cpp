// Threads: no state; readNames reads the word lists anew on each call.
#include "platform/recognition/english_names.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base/utf8.h"
#include "platform/recognition/english_numbers.h"

namespace platform::recognition::english {

namespace {

bool startsWithCapital(std::string_view text) {
  return !text.empty() && text[0] >= 'A' && text[0] <= 'Z';
}

constexpr std::uintmax_t kLargestWordList = std::uintmax_t{64} << 20;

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
    if (startsWithCapital(line) &&
        (!nameLikeOnly || (!rest.empty() && base::lowerAscii(rest) == rest))) {
      names.try_emplace(base::lowerAscii(line), line);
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

}  // namespace

Names readNames(const std::string& wordList, const std::string& commonWordList) {
  Names names = capitalizedOnly(wordList, false);
  for (auto& [folded, written] : capitalizedOnly(commonWordList, true)) {
    names.try_emplace(folded, std::move(written));
  }
  return names;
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

bool namesAPerson(std::string_view written) {
  if (!startsWithCapital(written)) {
    return false;
  }
  const std::string word = base::lowerAscii(written);
  return !pronoun(word) && !isDay(word) && !isMonth(word);
}

}  // namespace platform::recognition::english

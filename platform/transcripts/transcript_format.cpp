// Threads: formatters hold no state that changes after they are made, but
// what they read once (read_once.h); the C library's locale object below is
// made once and never freed.
#include "platform/transcripts/transcript_format.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>

#include "base/language_tag.h"
#include "base/utf8.h"
#include "platform/transcripts/english_spelling.h"
#include "platform/transcripts/read_once.h"

namespace platform::transcripts {

namespace {

// For languages without rules of their own: only the first letter changes.
class CapitalFirstLetter final : public TranscriptFormatter {
 public:
  [[nodiscard]] std::string format(std::string_view words) const override {
    return withCapitalFirstLetter(std::string(words));
  }
};

// The C library's full Unicode case mapping, whatever the process's locale.
locale_t unicodeCase() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

bool isEnglish(std::string_view localeIdentifier) {
  return base::lowerAscii(base::primaryLanguage(localeIdentifier)) == "en";
}

// What another formatter writes, spelled as a country spells it.
class CountrySpelling final : public TranscriptFormatter {
 public:
  CountrySpelling(std::unique_ptr<TranscriptFormatter> formatter, english::Country country,
                  const WordLists& lists)
      : formatter_(std::move(formatter)),
        reading_(ReadOnce<english::Spellings>::started(
            [country, us = lists.words, british = lists.britishWords] {
              return english::readSpellings(country, us, british);
            })) {}

  [[nodiscard]] std::string format(std::string_view words) const override {
    return english::respelled(formatter_->format(words), reading_->value());
  }

 private:
  const std::unique_ptr<TranscriptFormatter> formatter_;
  const std::shared_ptr<ReadOnce<english::Spellings>> reading_;
};

// `formatter`, spelling as the locale's country does if it is one of those
// the word lists tell apart.
std::unique_ptr<TranscriptFormatter> spelledForCountry(
    std::unique_ptr<TranscriptFormatter> formatter, std::string_view localeIdentifier,
    const WordLists& lists) {
  if (const std::optional<english::Country> country = english::spellingCountry(localeIdentifier)) {
    return std::make_unique<CountrySpelling>(std::move(formatter), *country, lists);
  }
  return formatter;
}

}  // namespace

std::string withCapitalFirstLetter(std::string text) {
  if (text.empty()) {
    return text;
  }
  if (static_cast<unsigned char>(text[0]) < 0x80) {
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }
  const locale_t locale = unicodeCase();
  if (locale == nullptr) {
    return text;
  }
  const base::Utf8Unit first = base::utf8UnitAt(text, 0);
  if (!first.codePoint) {
    return text;
  }
  const auto upper =
      static_cast<char32_t>(towupper_l(static_cast<wint_t>(*first.codePoint), locale));
  if (upper == *first.codePoint) {
    return text;
  }
  std::string capital;
  base::appendUtf8(capital, upper);
  return capital + text.substr(first.length);
}

std::unique_ptr<TranscriptFormatter> writtenFormatterFor(std::string_view localeIdentifier,
                                                         const WordLists& lists) {
  return spelledForCountry(std::make_unique<CapitalFirstLetter>(), localeIdentifier, lists);
}

std::unique_ptr<TranscriptFormatter> formatterFor(std::string_view localeIdentifier,
                                                  const WordLists& lists) {
  if (isEnglish(localeIdentifier)) {
    return spelledForCountry(makeEnglishFormatter(lists), localeIdentifier, lists);
  }
  return std::make_unique<CapitalFirstLetter>();
}

}  // namespace platform::transcripts

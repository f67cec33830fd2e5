// Threads: formatters hold no state that changes after they are made; the C
// library's locale object below is made once and never freed.
#include "platform/recognition/transcript_format.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>

namespace platform::recognition {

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

// The code point at the start of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> firstCodePoint(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 1;
  char32_t point = lead;
  if (lead >= 0xF0) {
    length = 4;
    point = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    point = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    point = lead & 0x1FU;
  }
  if (length > text.size()) {
    return {lead, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    point = (point << 6U) | (byte(i) & 0x3FU);
  }
  return {point, length};
}

std::string utf8(char32_t point) {
  std::string bytes;
  if (point < 0x80) {
    bytes += static_cast<char>(point);
  } else if (point < 0x800) {
    bytes += static_cast<char>(0xC0U | (point >> 6U));
    bytes += static_cast<char>(0x80U | (point & 0x3FU));
  } else if (point < 0x10000) {
    bytes += static_cast<char>(0xE0U | (point >> 12U));
    bytes += static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
    bytes += static_cast<char>(0x80U | (point & 0x3FU));
  } else {
    bytes += static_cast<char>(0xF0U | (point >> 18U));
    bytes += static_cast<char>(0x80U | ((point >> 12U) & 0x3FU));
    bytes += static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
    bytes += static_cast<char>(0x80U | (point & 0x3FU));
  }
  return bytes;
}

bool isEnglish(std::string_view localeIdentifier) {
  const std::string_view language =
      localeIdentifier.substr(0, localeIdentifier.find_first_of("-_"));
  return language.size() == 2 && std::tolower(static_cast<unsigned char>(language[0])) == 'e' &&
         std::tolower(static_cast<unsigned char>(language[1])) == 'n';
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
  const auto [point, length] = firstCodePoint(text);
  const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(point), locale));
  if (upper == point) {
    return text;
  }
  return utf8(upper) + text.substr(length);
}

std::unique_ptr<TranscriptFormatter> formatterFor(std::string_view localeIdentifier) {
  if (isEnglish(localeIdentifier)) {
    return makeEnglishFormatter(kWordList, kCommonWordList);
  }
  return std::make_unique<CapitalFirstLetter>();
}

}  // namespace platform::recognition

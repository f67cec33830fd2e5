/*
 * Works through UTF-8 one sequence at a time, with sequenceLength as the single judge of what is
 * well-formed. Checking, repair, reading at a position and the byte-at-a-time decoder all ask it
 * first, and decode runs only on a sequence it has accepted. For ill-formed bytes it also tells
 * how many to step over, at least one, so the repair loop moves on at each turn. The ASCII helpers
 * at the end work on plain bytes.
 */
#include "base/utf8.h"

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 when ill-formed; for an
// ill-formed one, `subpart` is the length of its maximal subpart (at least 1).
std::size_t sequenceLength(std::string_view s, std::size_t pos, std::size_t& subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  subpart = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // Four leads narrow the range of the second byte: E0 (from A0) and F0 (from 90) shut out
  // overlong forms, ED (up to 9F) the surrogates, and F4 (up to 8F) values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= s.size()) {
      return 0;
    }
    const unsigned char b = byte(pos + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      return 0;
    }
    // Counts the bytes that fit so far. E2 82 41 fails at 41 with subpart 2, so a repair writes
    // one U+FFFD and then reads 41 as a letter.
    subpart = i + 1;
  }
  return length;
}

// Decodes the code point of a well-formed sequence.
char32_t decode(std::string_view s, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (length == 1) {
    return byte(0);
  }
  // Indexed by length, to keep only the lead's payload bits. E2 82 AC gives 0x2, then 0x82, then
  // 0x20AC.
  static constexpr std::array<unsigned char, 5> kLeadMask = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return cp;
}

}  // namespace

Utf8Unit utf8UnitAt(std::string_view text, std::size_t pos) {
  std::size_t subpart = 0;
  const std::size_t length = sequenceLength(text, pos, subpart);
  if (length == 0) {
    return {std::nullopt, subpart};
  }
  return {decode(text, pos, length), length};
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t subpart = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = sequenceLength(bytes, pos, subpart);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t subpart = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = sequenceLength(bytes, pos, subpart);
    if (length == 0) {
      out += kReplacement;
      pos += subpart;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

void appendUtf8(std::string& text, char32_t point) {
  if (point < 0x80) {
    text += static_cast<char>(point);
  } else if (point < 0x800) {
    // U+00E9 becomes C3 A9: 0xC0 | 0x03, then 0x80 | 0x29.
    text += static_cast<char>(0xC0U | (point >> 6U));
    text += static_cast<char>(0x80U | (point & 0x3FU));
  } else if (point < 0x10000) {
    text += static_cast<char>(0xE0U | (point >> 12U));
    text += static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
    text += static_cast<char>(0x80U | (point & 0x3FU));
  } else {
    text += static_cast<char>(0xF0U | (point >> 18U));
    text += static_cast<char>(0x80U | ((point >> 12U) & 0x3FU));
    text += static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
    text += static_cast<char>(0x80U | (point & 0x3FU));
  }
}

Utf8Decoder::Step Utf8Decoder::push(char byte) {
  // Four bytes are enough: a fourth byte either completes the sequence or breaks it, and both set
  // size_ back to 0.
  bytes_[size_++] = byte;
  const std::string_view held(bytes_.data(), size_);
  std::size_t subpart = 0;
  const std::size_t length = sequenceLength(held, 0, subpart);
  if (length != 0) {
    codePoint_ = decode(held, 0, length);
    size_ = 0;
    return Step::codePoint;
  }
  // A length of 0 means either a sequence cut short or a wrong byte. The lead is tested too,
  // because a bad lead alone also has a subpart equal to size_.
  const auto lead = static_cast<unsigned char>(bytes_[0]);
  // A valid lead byte followed so far only by bytes that fit it.
  if (lead >= 0xC2 && lead <= 0xF4 && subpart == size_) {
    return Step::incomplete;
  }
  // The byte that broke the sequence is dropped as well: 41 pushed after E2 is not decoded as a
  // letter.
  size_ = 0;
  return Step::illFormed;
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

void appendWord(std::string& words, std::string_view word) {
  if (!words.empty()) {
    words += ' ';
  }
  words += word;
}

}  // namespace base

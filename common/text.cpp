#include "common/text.h"

#include <array>

#include "platform/standard_streams.h"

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
  static constexpr std::array<unsigned char, 5> kLeadMask = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return cp;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Utf8Decoder::Step Utf8Decoder::push(char byte) {
  bytes_[size_++] = byte;
  const std::string_view held(bytes_.data(), size_);
  std::size_t subpart = 0;
  const std::size_t length = sequenceLength(held, 0, subpart);
  if (length != 0) {
    codePoint_ = decode(held, 0, length);
    size_ = 0;
    return Step::codePoint;
  }
  const auto lead = static_cast<unsigned char>(bytes_[0]);
  // A valid lead byte followed so far only by bytes that fit it.
  if (lead >= 0xC2 && lead <= 0xF4 && subpart == size_) {
    return Step::incomplete;
  }
  size_ = 0;
  return Step::illFormed;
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

std::string trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seenContent = false;
  std::size_t subpart = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = sequenceLength(text, pos, subpart);
    const bool blank = length != 0 && isWhitespaceOrNewline(decode(text, pos, length));
    if (length == 0) {
      length = subpart;
    }
    if (!blank) {
      if (!seenContent) {
        begin = pos;
        seenContent = true;
      }
      end = pos + length;
    }
    pos += length;
  }
  return seenContent ? std::string(text.substr(begin, end - begin)) : std::string();
}

namespace {
constexpr std::size_t kChunk = std::size_t{64} * 1024;
}  // namespace

InputLineReader::InputLineReader(ByteSource source) : source_(std::move(source)) {}

std::optional<std::string> InputLineReader::readLine() {
  for (;;) {
    const std::size_t newline = pending_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::size_t end = newline;
      if (end > start_ && pending_[end - 1] == '\r') {
        --end;
      }
      std::string line = repairUtf8(std::string_view(pending_).substr(start_, end - start_));
      start_ = newline + 1;
      scanned_ = start_;
      return line;
    }
    if (ended_) {
      if (start_ == pending_.size()) {
        return std::nullopt;
      }
      std::string line = repairUtf8(std::string_view(pending_).substr(start_));
      start_ = scanned_ = pending_.size();
      return line;
    }
    // Lines already handed out are dropped only before a read, so a burst of
    // short lines costs one move per chunk rather than one per line.
    pending_.erase(0, start_);
    start_ = 0;
    scanned_ = pending_.size();
    chunk_.resize(kChunk);
    const std::size_t got = source_(chunk_.data(), chunk_.size());
    pending_.append(chunk_.data(), got);
    if (got == 0) {
      ended_ = true;
    }
  }
}

InputLineReader standardInputLineReader() {
  return InputLineReader(platform::readStandardInput);
}

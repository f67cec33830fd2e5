/*
 * Trims text by code point and cuts a byte stream into lines. The reader appends chunks to
 * pending_, where start_ marks the next line and scanned_ the part already searched for a line
 * feed. Lines are repaired only once complete, so a character split between two reads is not
 * damaged.
 */
#include "common/text.h"

#include "base/utf8.h"
#include "platform/standard_streams.h"

namespace common {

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
      // The run of typographic spaces; U+200B, zero width space, lies just outside and counts as
      // content.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seenContent = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Unit unit = base::utf8UnitAt(text, pos);
    const std::size_t length = unit.length;
    // Ill-formed bytes have no code point, so they count as content and are kept.
    const bool blank = unit.codePoint && isWhitespaceOrNewline(*unit.codePoint);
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
constexpr std::size_t kLineStart = 4096;
}  // namespace

InputLineReader::InputLineReader(ByteSource source) : source_(std::move(source)) {}

InputLineReader::InputLineReader(ByteSource source, std::size_t longestLine,
                                 MayBeWanted mayBeWanted)
    : source_(std::move(source)), longestLine_(longestLine), mayBeWanted_(std::move(mayBeWanted)) {}

// Also asked about unfinished lines, again after each read, so mayBeWanted_ must accept a
// beginning that is still too short to decide on.
bool InputLineReader::unwanted(std::string_view line) const {
  // Its first bytes tell, and looking at no more keeps a long line cheap.
  return line.size() > longestLine_ || (mayBeWanted_ && !mayBeWanted_(line.substr(0, kLineStart)));
}

std::optional<std::string> InputLineReader::readLine() {
  for (;;) {
    const std::size_t newline = pending_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::size_t end = newline;
      // An empty line has end == start_, and the byte before it belongs to the previous line or
      // lies outside the text.
      if (end > start_ && pending_[end - 1] == '\r') {
        --end;
      }
      const std::size_t begin = start_;
      const std::string_view line = std::string_view(pending_).substr(begin, end - begin);
      // skipping_ comes first: the rest of a line already given up may look short and acceptable.
      const bool skipped = skipping_ || unwanted(line);
      start_ = newline + 1;
      scanned_ = start_;
      skipping_ = false;
      if (skipped) {
        continue;
      }
      return base::repairUtf8(line);
    }
    if (!skipping_ && start_ < pending_.size() &&
        unwanted(std::string_view(pending_).substr(start_))) {
      skipping_ = true;
    }
    if (skipping_) {
      // Nothing of this line is kept, and neither is the room it took.
      pending_.erase(start_);
      if (pending_.capacity() > 2 * kChunk) {
        pending_.shrink_to_fit();
      }
      scanned_ = pending_.size();
    }
    if (ended_) {
      // A skipped last line ends here too, as its bytes were erased, so it is never returned.
      if (start_ == pending_.size()) {
        return std::nullopt;
      }
      std::string line = base::repairUtf8(std::string_view(pending_).substr(start_));
      // Marks the last line as taken, so the next call returns nothing.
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
    // One more pass follows, to hand out a last line that has no line feed.
    if (got == 0) {
      ended_ = true;
    }
  }
}

}  // namespace common

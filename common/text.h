// Text helpers shared by both processes: trimming and the framing of input
// lines (UTF-8 itself is base/utf8.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// True for the characters trimWhitespaceAndNewlines removes.
bool isWhitespaceOrNewline(char32_t c);

// Removes white space and newlines at both ends of valid UTF-8 text: the space,
// line and paragraph separators (Zs, U+2028, U+2029), tab, U+000A to U+000D
// and U+0085. Inner characters stay.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Reads lines from a byte stream. A line ends at a line feed, which is not
// part of it, nor is a carriage return right before it; a last line without a
// line feed still counts. Lines come out as valid UTF-8.
class InputLineReader {
 public:
  // Reads up to `capacity` bytes; 0 means the input has ended or failed.
  using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;
  // Whether a line that begins with these bytes (its first 4 KiB at most)
  // may still be one the reader's user wants.
  using MayBeWanted = std::function<bool(std::string_view start)>;

  // Lines of any length.
  explicit InputLineReader(ByteSource source);
  // Lines longer than `longestLine` bytes, and lines whose beginning
  // `mayBeWanted` refuses, are skipped as they stream in, never held whole:
  // memory stays bounded whatever the input.
  InputLineReader(ByteSource source, std::size_t longestLine, MayBeWanted mayBeWanted);

  // The next line, or nothing once the input has ended.
  std::optional<std::string> readLine();

 private:
  // Whether a line, whole or so far, is to be skipped.
  [[nodiscard]] bool unwanted(std::string_view line) const;

  ByteSource source_;
  std::size_t longestLine_ = static_cast<std::size_t>(-1);
  MayBeWanted mayBeWanted_;
  // One read's worth of bytes, allocated once.
  std::vector<char> chunk_;
  std::string pending_;
  // Where the next line starts in pending_.
  std::size_t start_ = 0;
  // Bytes of pending_ before this offset hold no line feed of the next line.
  std::size_t scanned_ = 0;
  // The rest of the line being read is thrown away up to its line feed.
  bool skipping_ = false;
  bool ended_ = false;
};

}  // namespace common

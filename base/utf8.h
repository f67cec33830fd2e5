// UTF-8 and ASCII text, for every layer: reading code points, repairing
// ill-formed bytes, writing code points, lower-casing ASCII, and joining
// words.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The code point that starts at a position of UTF-8 text and the bytes it
// takes; where the bytes there are ill-formed, no code point, and the length
// of their maximal subpart (at least 1).
struct Utf8Unit {
  std::optional<char32_t> codePoint;
  std::size_t length = 0;
};
// `pos` must be inside `text`.
Utf8Unit utf8UnitAt(std::string_view text, std::size_t pos);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, as the Unicode standard recommends.
std::string repairUtf8(std::string_view bytes);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF, no surrogate).
void appendUtf8(std::string& text, char32_t codePoint);

// Decodes UTF-8 a byte at a time, holding at most one sequence: each byte
// completes a code point, leaves one incomplete, or shows the bytes since the
// last code point to be ill-formed (and drops them).
class Utf8Decoder {
 public:
  enum class Step { incomplete, codePoint, illFormed };

  Step push(char byte);
  // The code point that the last push completed.
  [[nodiscard]] char32_t codePoint() const { return codePoint_; }
  // Whether bytes of an incomplete sequence are held.
  [[nodiscard]] bool midSequence() const { return size_ != 0; }
  void reset() { size_ = 0; }

 private:
  std::array<char, 4> bytes_{};
  std::size_t size_ = 0;
  char32_t codePoint_ = 0;
};

// The text with A to Z lower-cased and every other byte as it was, whatever
// the process's locale.
std::string lowerAscii(std::string_view text);

// Appends `word` to words separated by single spaces.
void appendWord(std::string& words, std::string_view word);

}  // namespace base

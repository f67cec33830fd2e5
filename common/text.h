// Text helpers shared by both processes: UTF-8 repair, trimming and the
// framing of input lines.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, as the Unicode standard recommends.
std::string repairUtf8(std::string_view bytes);

// True for the characters trimWhitespaceAndNewlines removes.
bool isWhitespaceOrNewline(char32_t c);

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

// Removes white space and newlines at both ends of valid UTF-8 text: the space,
// line and paragraph separators (Zs, U+2028, U+2029), tab, U+000A to U+000D
// and U+0085. Inner characters stay.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Reads lines from a byte stream. A line ends at a line feed, which is not
// part of it, nor is a carriage return right before it; a last line without a
// line feed still counts. Lines have no length limit and come out as valid
// UTF-8.
class InputLineReader {
 public:
  // Reads up to `capacity` bytes; 0 means the input has ended or failed.
  using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

  explicit InputLineReader(ByteSource source);

  // The next line, or nothing once the input has ended.
  std::optional<std::string> readLine();

 private:
  ByteSource source_;
  // One read's worth of bytes, allocated once.
  std::vector<char> chunk_;
  std::string pending_;
  // Where the next line starts in pending_.
  std::size_t start_ = 0;
  // Bytes of pending_ before this offset hold no line feed of the next line.
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// A reader of standard input.
InputLineReader standardInputLineReader();

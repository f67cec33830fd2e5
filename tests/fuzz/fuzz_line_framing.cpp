// Input framing with UTF-8 repair: whatever the bytes and however the reads
// split them, every line is valid UTF-8 without a line feed, and the lines do
// not depend on how the input was split.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "common/text.h"

namespace {

std::vector<std::string> readLines(const std::string& input, std::size_t readSize) {
  std::size_t offset = 0;
  common::InputLineReader reader([&](char* buffer, std::size_t capacity) -> std::size_t {
    const std::size_t n = std::min({capacity, readSize, input.size() - offset});
    input.copy(buffer, n, offset);
    offset += n;
    return n;
  });
  std::vector<std::string> lines;
  while (auto line = reader.readLine()) {
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t readSize = 1 + data[0] % 7;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = readLines(input, input.size() + 1);
  const auto pieces = readLines(input, readSize);
  if (whole != pieces) {
    std::abort();
  }
  std::size_t newlines = 0;
  for (char c : input) {
    newlines += c == '\n' ? 1 : 0;
  }
  const bool trailing = !input.empty() && input.back() != '\n';
  if (whole.size() != newlines + (trailing ? 1 : 0)) {
    std::abort();
  }
  for (const auto& line : whole) {
    if (!base::isValidUtf8(line) || line.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  // Valid input passes through untouched.
  if (base::isValidUtf8(input)) {
    std::string joined;
    for (const auto& line : whole) {
      joined += line;
    }
    std::string expected;
    for (std::size_t i = 0; i < input.size(); ++i) {
      const bool dropped =
          input[i] == '\n' || (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n');
      if (!dropped) {
        expected += input[i];
      }
    }
    if (joined != expected) {
      std::abort();
    }
  }
  return 0;
}

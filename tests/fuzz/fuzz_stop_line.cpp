// hearline's stop line: on any input line, the answer is that of the word
// "stop" in any letter case with nothing but white space around it, whether
// the line is taken whole or byte by byte as standard input delivers it, and
// white space added around a line never changes it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "common/text.h"
#include "hearline/control_loop.h"

namespace {

bool isStopWord(const std::string& word) {
  if (word.size() != 4) {
    return false;
  }
  static const char* const kLetters = "stop";
  for (std::size_t i = 0; i < 4; ++i) {
    if ((word[i] | 0x20) != kLetters[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes of one line of input, as they arrive: no line feed inside.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes = bytes.substr(0, bytes.find('\n'));
  // Whole lines reach the check already repaired to valid UTF-8.
  const std::string line = base::repairUtf8(bytes);
  const bool stops = hearline::isStopLine(line);
  if (stops != isStopWord(common::trimWhitespaceAndNewlines(line))) {
    std::abort();
  }
  hearline::StopLineDetector detector;
  for (const char byte : bytes) {
    detector.push(byte);
  }
  if (detector.push('\n') != stops) {
    std::abort();
  }
  const std::string padded = "\t\xC2\xA0 " + line + "\r\xE3\x80\x80\xE2\x80\xA8";
  if (hearline::isStopLine(padded) != stops) {
    std::abort();
  }
  return 0;
}

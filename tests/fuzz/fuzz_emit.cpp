// The event writer with arbitrary text: a text that is valid UTF-8 comes out
// as exactly one line that parses back to the same text; any other text
// writes nothing.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "common/event.h"
#include "common/text.h"

namespace {
std::string written;
std::size_t writes = 0;
}  // namespace

// Standard output, as the writer sees it, is this buffer; standard input is empty.
namespace platform {
void writeStandardOutput(std::string_view bytes) {
  written.append(bytes);
  ++writes;
}
std::size_t readStandardInput(char* /*buffer*/, std::size_t /*capacity*/) {
  return 0;
}
}  // namespace platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  written.clear();
  writes = 0;
  common::emitPartial(text);
  if (!base::isValidUtf8(text)) {
    if (writes != 0) {
      std::abort();
    }
    return 0;
  }
  if (writes != 1 || written.empty() || written.back() != '\n' ||
      written.find('\n') != written.size() - 1) {
    std::abort();
  }
  const auto json = nlohmann::json::parse(written.substr(0, written.size() - 1), nullptr, false);
  if (!json.is_object() || json.size() != 2 || json.value("type", "") != "partial" ||
      json.value("text", std::string("\x01not")) != text) {
    std::abort();
  }
  return 0;
}

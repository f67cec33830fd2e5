// sayline's command loop over arbitrary input: every line that holds one JSON
// object with a non-empty "text" string, and no "action" of exactly "stop",
// is spoken, in order, exactly as sent; nothing else is; and the end of input
// always ends the process with status 0.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "common/text.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_synthesis.h"
#include "sayline/sayline.h"

namespace {

// What a host means by its lines, worked out apart from the process's code.
std::vector<std::string> textsToSpeak(const std::string& input) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) {
      end = input.size();
    }
    std::string line = input.substr(start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    start = end + 1;
    const auto json = nlohmann::json::parse(base::repairUtf8(line), nullptr, false);
    if (!json.is_object()) {
      continue;
    }
    const auto action = json.find("action");
    if (action != json.end() && action->is_string() && *action == "stop") {
      continue;
    }
    const auto text = json.find("text");
    if (text != json.end() && text->is_string() && !text->get<std::string>().empty()) {
      texts.push_back(text->get<std::string>());
    }
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sayline::TTSSession* const session = new sayline::TTSSession;
  platform::fake::reset();
  platform::fake::resetSynthesis();
  const std::string input(reinterpret_cast<const char*>(data), size);
  platform::fake::setStandardInput({input});
  sayline::runCommandLoop(*session);
  int status = -1;
  try {
    platform::fake::runMainQueue();
  } catch (const platform::fake::ProcessExit& exit) {
    status = exit.status;
  }
  if (status != 0) {
    std::abort();
  }
  std::vector<std::string> spoken;
  for (const auto& utterance : platform::fake::spokenUtterances()) {
    spoken.push_back(utterance->text());
  }
  if (spoken != textsToSpeak(input)) {
    std::abort();
  }
  return 0;
}

// Threads: runSayline runs on the main thread and then gives it to the main
// queue, which runs every task posted here, one at a time. runCommandLoop runs
// on the one background reader; it shares nothing with the main queue (each
// speak task owns a copy of its text, and the session is touched by the
// tasks alone) and only posts tasks.
#include "common/event.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/queues.h"
#include "platform/standard_streams.h"
#include "sayline/sayline.h"

namespace sayline {

namespace {

// Far beyond any text a host would send, and bounded, so that no input can
// take the process's memory.
constexpr std::size_t kLongestCommand = std::size_t{64} * 1024 * 1024;

// A command is one JSON object: after white space, and the byte order mark
// that the JSON reader allows, it begins with '{'.
bool mayBeCommand(std::string_view start) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (kByteOrderMark.starts_with(start)) {
    return true;
  }
  if (start.starts_with(kByteOrderMark)) {
    start.remove_prefix(kByteOrderMark.size());
  }
  const std::size_t first = start.find_first_not_of(" \t\r");
  return first == std::string_view::npos || start[first] == '{';
}

}  // namespace

void runSayline() {
  // Never destroyed: stopAndExit ends the process with the synthesizer's
  // threads still running, so no destructor may run under them.
  static TTSSession* const session = new TTSSession;
  // Before the reader exists, so "ready" is always the first line.
  common::emitReady();
  platform::runInBackground([] { runCommandLoop(*session); });
  platform::dispatchMain();
}

std::optional<base::JsonObject> parseInput(std::string_view line) {
  return base::readJsonObject(line);
}

void runCommandLoop(TTSSession& session) {
  common::InputLineReader reader(platform::readStandardInput, kLongestCommand, &mayBeCommand);
  while (std::optional<std::string> line = reader.readLine()) {
    const std::optional<base::JsonObject> command = parseInput(*line);
    if (!command) {
      continue;
    }
    // Exactly "stop": a host that sends "Stop" or " stop" gets its text
    // spoken, if it sent one, rather than a guess at what it meant.
    if (command->stringMember("action") == "stop") {
      platform::postToMainQueue([&session] { session.stopSpeaking(); });
      continue;
    }
    std::optional<std::string> text = command->stringMember("text");
    if (text && !text->empty()) {
      platform::postToMainQueue([&session, text = std::move(*text)] { session.speakText(text); });
    }
  }
  platform::postToMainQueue([&session] { stopAndExit(session); });
}

void stopAndExit(TTSSession& session) {
  // No wait for the cancel report: a "done" for the cut-off text may or may
  // not get out before the process ends.
  session.stopSpeaking();
  platform::exitProcess(0);
}

}  // namespace sayline

// Process entry, the control loop and the exit task.
//
// Threads: hearlineMain runs on the main thread, which it hands to the main
// queue; the start task and stopAndExit run on the main queue; runControlLoop
// runs on one background reader, which blocks in its reads, touches no
// session field and only posts to the main queue.
#include "hearline/process.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "platform/process.h"
#include "platform/queues.h"

bool isStopLine(std::string_view line) {
  std::string word = trimWhitespaceAndNewlines(line);
  // ASCII lower-casing gives the same answer as full Unicode lower-casing for
  // this comparison: no character outside ASCII lower-cases to any of the
  // letters s, t, o, p (those that lower-case into ASCII at all, U+212A KELVIN
  // SIGN and U+0130, give "k" and "i" plus U+0307), so a line that holds one
  // can never read "stop" either way. Bytes outside ASCII stay as they are.
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return word == "stop";
}

void runControlLoop(const std::shared_ptr<STTSession>& session) {
  InputLineReader reader = standardInputLineReader();
  // The end of input, or a failure to read it, counts as the stop line.
  while (const std::optional<std::string> line = reader.readLine()) {
    if (isStopLine(*line)) {
      break;
    }
  }
  platform::postToMainQueue([session] { stopAndExit(*session); });
}

void stopAndExit(STTSession& session) {
  session.stop();
  platform::exitProcess(0);
}

void launchHearline(const std::shared_ptr<STTSession>& session) {
  platform::postToMainQueue([session] { session->start(); });
  platform::runInBackground([session] { runControlLoop(session); });
}

void hearlineMain() {
  // Created once and never destroyed: stopAndExit ends the process with the
  // timer, capture and recognition threads still running, so no destructor
  // may run under them.
  static const auto* const session =
      new std::shared_ptr<STTSession>(std::make_shared<STTSession>());
  launchHearline(*session);
  platform::dispatchMain();
}

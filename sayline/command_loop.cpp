// Threads: runSayline runs on the main thread and then gives it to the main
// queue, which runs every task posted here, one at a time. runCommandLoop runs
// on the one background reader; it shares nothing with the main queue (each
// speak task owns a copy of its text) and only posts tasks.
#include "common/event.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/queues.h"
#include "sayline/sayline.h"

void runSayline() {
  synthesizer = platform::makeSpeechSynthesizer().release();
  delegate = new TTSDelegate;
  synthesizer->setDelegate(delegate);
  // Before the reader exists, so "ready" is always the first line.
  emit({{"type", std::string("ready")}});
  platform::runInBackground(runCommandLoop);
  platform::dispatchMain();
}

std::optional<base::JsonObject> parseInput(std::string_view line) {
  return base::readJsonObject(line);
}

void runCommandLoop() {
  InputLineReader reader = standardInputLineReader();
  while (std::optional<std::string> line = reader.readLine()) {
    const std::optional<base::JsonObject> command = parseInput(*line);
    if (!command) {
      continue;
    }
    // Exactly "stop": a host that sends "Stop" or " stop" gets its text
    // spoken, if it sent one, rather than a guess at what it meant.
    if (command->stringMember("action") == "stop") {
      platform::postToMainQueue(stopSpeaking);
      continue;
    }
    std::optional<std::string> text = command->stringMember("text");
    if (text && !text->empty()) {
      platform::postToMainQueue([text = std::move(*text)] { speakText(text); });
    }
  }
  platform::postToMainQueue(stopAndExit);
}

void stopSpeaking() {
  synthesizer->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
}

void stopAndExit() {
  // No wait for the cancel report: a "done" for the cut-off text may or may
  // not get out before the process ends.
  stopSpeaking();
  platform::exitProcess(0);
}

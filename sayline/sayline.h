// The text-to-speech process: its entry, its command loop and the speaking of
// texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sequence_checker.h"
#include "platform/speech_synthesis.h"

namespace sayline {

// Turns the synthesizer's reports into "started" and "done" lines. Holds no
// state: the lines name no utterance, so the host relates them to its texts by
// order alone.
class TTSDelegate final : public platform::SpeechSynthesizerDelegate {
 public:
  void didStartSpeechUtterance(platform::SpeechSynthesizer& synthesizer,
                               const platform::SpeechUtterance& utterance) override;
  void didFinishSpeechUtterance(platform::SpeechSynthesizer& synthesizer,
                                const platform::SpeechUtterance& utterance) override;
  void didCancelSpeechUtterance(platform::SpeechSynthesizer& synthesizer,
                                const platform::SpeechUtterance& utterance) override;
};

// The process's one synthesizer and its delegate. runSayline makes the one
// session and never destroys it: the synthesizer's threads may still report
// while the process exits. Only main-queue tasks use it once it is made.
class TTSSession {
 public:
  // Makes the synthesizer and registers the delegate with it.
  TTSSession();
  TTSSession(const TTSSession&) = delete;
  TTSSession& operator=(const TTSSession&) = delete;

  // Interrupts current speech and speaks `text`.
  void speakText(const std::string& text);
  // Silences speech at once; writes no event of its own.
  void stopSpeaking();

 private:
  // Before the synthesizer, which reports to it, so it outlives it.
  TTSDelegate delegate_;
  base::SequenceChecker mainQueue_;
  std::unique_ptr<platform::SpeechSynthesizer> synthesizer_ VL_GUARDED_BY(mainQueue_);
};

// Process entry: makes the session, writes "ready", starts the command loop
// and hands the calling thread to the main queue. The process ends through
// stopAndExit only.
[[noreturn]] void runSayline();

// Reads commands until the end of input, posting one main-queue task for
// each on `session`, and posts stopAndExit at the end. Runs on the
// background reader and touches nothing of the session itself.
void runCommandLoop(TTSSession& session);

// The command object of a line, or nothing when the line is not exactly one
// JSON object.
std::optional<base::JsonObject> parseInput(std::string_view line);

// Main queue: silences speech and ends the process with status 0.
[[noreturn]] void stopAndExit(TTSSession& session);

}  // namespace sayline

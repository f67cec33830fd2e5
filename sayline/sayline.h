// The text-to-speech process: its entry, its command loop and the speaking of
// texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/speech_synthesis.h"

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

// The process's one synthesizer and its delegate, made by runSayline. They are
// never destroyed: the synthesizer's threads may still report while the
// process exits. After start only main-queue tasks touch `synthesizer`.
extern platform::SpeechSynthesizer* synthesizer;
extern TTSDelegate* delegate;

// Process entry: sets up the synthesizer, writes "ready", starts the command
// loop and hands the calling thread to the main queue. The process ends
// through stopAndExit only.
[[noreturn]] void runSayline();

// Reads commands until the end of input, posting one main-queue task for
// each, and posts stopAndExit at the end. Runs on the background reader.
void runCommandLoop();

// The command object of a line, or nothing when the line is not exactly one
// JSON object.
std::optional<base::JsonObject> parseInput(std::string_view line);

// Main-queue tasks: silence speech; silence speech and end the process.
void stopSpeaking();
[[noreturn]] void stopAndExit();

// Interrupts current speech and speaks `text`. Main queue only.
void speakText(const std::string& text);

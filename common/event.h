// The event writer: every event a process sends leaves through emit, one
// compact JSON line at a time on standard output.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace common {

// An event object: "type" plus the members fixed for that type.
using EventObject = base::JsonFlatObject;

// Writes the event as one line with one write request. Safe on any thread;
// lines never interleave. An event that cannot be encoded (a number that is
// not finite, text that is not valid UTF-8) is dropped without a word.
void emit(const EventObject& event);

// The fixed "message" texts of "error" events.
inline constexpr std::string_view kNotAuthorizedMessage =
    "Speech recognition not authorized. Grant permission in System Settings > Privacy & "
    "Security > Speech Recognition.";
inline constexpr std::string_view kRecognizerUnavailableMessage = "Speech recognizer unavailable";
inline constexpr std::string_view kAudioEngineFailedPrefix = "Audio engine failed to start: ";

// "Audio engine failed to start: " followed directly by the engine's description.
std::string audioEngineFailedMessage(std::string_view description);

// "ready", the first line of both processes.
void emitReady();

// The events of the speech-to-text process.
void emitPartial(std::string_view text);
void emitFinal(std::string_view text);
void emitLevel(double rms);
void emitError(std::string_view message);

// The events of the text-to-speech process.
void emitStarted();
void emitDone();

}  // namespace common

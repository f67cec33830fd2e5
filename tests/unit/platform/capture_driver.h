// What the capture contract needs of the input it captures from, for the fake
// capture and for PulseAudio's on a private server's null sink alike.
#pragma once

namespace platform::contract {

// From here on the default input records all the time: silence, but for
// what playTone sends it.
void startInput();
void stopInput();
// Sends a second of a loud tone into the input; false when it could not.
bool playTone();
// Until restoreInput, no capture can reach the input.
void cutOffInput();
void restoreInput();
// A new input becomes the default, as when the user picks another
// microphone, and playTone plays into it, until restoreDefaultInput; false
// when this input has no default to change.
bool switchDefaultInput();
void restoreDefaultInput();
// No audio comes from the input any more while the server still answers
// (its session manager gone, or its source gone with none in its place),
// until restoreFlow; false when this input cannot stop.
bool stopFlow();
void restoreFlow();

}  // namespace platform::contract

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

}  // namespace platform::contract

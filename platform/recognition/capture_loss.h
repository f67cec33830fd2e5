// Lets a recognition task learn that the audio it listens to is gone: the
// capture engine and the recognition request never see each other, since the
// process wires them together only through the tap handler.
//
// Threads: noteCaptureLost runs on the audio server's thread; the readers run
// on recognition threads. The count is atomic; the description sits under one
// lock.
#pragma once

#include <cstdint>
#include <string>

namespace platform::capture_link {

// Records that a running capture lost its audio input, with the audio
// system's description of why.
void noteCaptureLost(const std::string& description);

// How many captures have lost their input since the process began. A reader
// remembers the count it started with and compares.
std::uint64_t captureLossCount();

// The description of the latest loss, or empty when there was none.
std::string latestCaptureLoss();

}  // namespace platform::capture_link

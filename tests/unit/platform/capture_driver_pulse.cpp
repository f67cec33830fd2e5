// PulseAudio's capture's input: the default source of the private server the
// test runs against (scripts/with-audio-server.py), the monitor of a null
// sink, so that what pacat plays into the sink is what is captured.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "tests/unit/platform/capture_driver.h"

namespace platform::contract {

namespace {

std::string savedServer;

}  // namespace

void startInput() {}

void stopInput() {}

bool playTone() {
  constexpr int kRate = 48000;
  std::vector<float> samples(kRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(
        0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  FILE* player = ::popen(
      "pacat --playback --raw --format=float32le --rate=48000 --channels=1 2>/dev/null", "w");
  if (player == nullptr) {
    return false;
  }
  const bool written =
      std::fwrite(samples.data(), sizeof(float), samples.size(), player) == samples.size();
  return ::pclose(player) == 0 && written;
}

void cutOffInput() {
  const char* server = std::getenv("PULSE_SERVER");
  savedServer = server != nullptr ? server : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/capture-contract/native", 1);
}

void restoreInput() {
  if (savedServer.empty()) {
    ::unsetenv("PULSE_SERVER");
  } else {
    ::setenv("PULSE_SERVER", savedServer.c_str(), 1);
  }
}

}  // namespace platform::contract

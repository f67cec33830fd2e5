// The neural voice alone, in this process: how long making the engine takes
// (finding the voices and loading the one of LANG's language), then how fast
// that voice speaks the text on standard input. Prints one line:
//   load ms, first audio ms, synthesis wall ms, audio s, real-time factor
// The first audio is the time from the call to the sink's first samples; the
// real-time factor is the synthesis wall time over the audio's length.
// bench/sayline_bench.py runs it on the cores it runs on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/linux/voices/speech_engines.h"
#include "platform/preferred_languages.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main() {
  const auto loading = Clock::now();
  const std::unique_ptr<platform::synthesis::SpeechEngine> engine =
      platform::voices::piper::makeEngine();
  const auto loaded = Clock::now();
  if (!engine) {
    std::puts("no neural voice: fetch one with voicelines-models");
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  // The voice the processes give the user's language, as makeEngine loads.
  const std::vector<std::string> languages = platform::preferredLanguages();
  const std::string voice =
      languages.empty()
          ? std::string()
          : platform::synthesis::voiceIn(engine->voices(), base::lowerAscii(languages[0]))
                .value_or(std::string());
  std::uint64_t samples = 0;
  std::optional<Clock::time_point> firstAudio;
  const platform::synthesis::AudioSink sink = [&](const std::int16_t*, std::size_t count) {
    if (!firstAudio) {
      firstAudio = Clock::now();
    }
    samples += count;
    return true;
  };
  const auto speaking = Clock::now();
  const bool spoken = engine->synthesize(platform::SpeechUtterance(text), voice, sink);
  const auto ended = Clock::now();
  if (!spoken || samples == 0) {
    std::puts("the voice did not speak the text");
    return 1;
  }
  const double audioSeconds = static_cast<double>(samples) / engine->sampleRate();
  const double wallMs = msBetween(speaking, ended);
  std::printf("%.1f %.1f %.1f %.2f %.3f\n", msBetween(loading, loaded),
              msBetween(speaking, *firstAudio), wallMs, audioSeconds, wallMs / 1000 / audioSeconds);
  return 0;
}

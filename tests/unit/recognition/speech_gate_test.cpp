// Where the gate hears speech, in audio made to order: quiet, steady noise
// and tones of known levels, and a real recording.
#include "platform/recognition/speech_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace platform::recognition {
namespace {

constexpr double kRate = 16000.0;

using Samples = std::vector<std::int16_t>;

// `seconds` of a sound at `dbfs` (RMS): a tone, a syllable-like tone that
// rises and falls four times a second, or white noise.
enum class Sound { tone, syllables, noise };
Samples sound(Sound kind, double dbfs, double seconds, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double rms = 32768.0 * std::pow(10.0, dbfs / 20.0);
  Samples out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    double value = 0.0;
    switch (kind) {
      case Sound::tone:
        value = std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * 220 * t);
        break;
      case Sound::syllables:
        value = 2.0 * std::sin(2 * std::numbers::pi * 220 * t) *
                std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
        break;
      case Sound::noise:
        value = gauss(random);
        break;
    }
    out[i] = static_cast<std::int16_t>(std::clamp(value * rms, -32768.0, 32767.0));
  }
  return out;
}

// `seconds` of digital silence.
Samples quiet(double seconds) {
  return Samples(static_cast<std::size_t>(seconds * kRate), 0);
}

Samples operator+(Samples a, const Samples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two sounds played together.
Samples mixed(Samples a, const Samples& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    a[i] = static_cast<std::int16_t>(std::clamp(a[i] + b[i], -32768, 32767));
  }
  return a;
}

// Every change the gate reports, in seconds, fed 20 ms at a time; "+" for
// speech, "-" for its end.
std::vector<std::string> changes(const Samples& audio) {
  SpeechGate gate(kRate);
  std::vector<std::string> seen;
  const std::size_t part = 320;
  for (std::size_t at = 0; at < audio.size() + part; at += part) {
    const std::size_t count = at < audio.size() ? std::min(part, audio.size() - at) : 0;
    if (auto change = gate.feed(audio.data() + std::min(at, audio.size()), count)) {
      char text[32];
      std::snprintf(text, sizeof text, "%c%.2f", change->speech ? '+' : '-',
                    static_cast<double>(change->atSample) / kRate);
      seen.emplace_back(text);
    }
  }
  return seen;
}

TEST(SpeechGate, HearsNothingInQuietOrSteadySound) {
  EXPECT_EQ(changes(quiet(5)), std::vector<std::string>{});
  EXPECT_EQ(changes(sound(Sound::noise, -70, 5)), std::vector<std::string>{});
  // A fan that starts in quiet is a sound at first, then the background.
  const auto fan = changes(quiet(1) + sound(Sound::noise, -35, 6));
  ASSERT_EQ(fan.size(), 2U);
  EXPECT_EQ(fan[0], "+0.90");
  EXPECT_LT(std::stod(fan[1].substr(1)), 3.5) << fan[1];
}

TEST(SpeechGate, SpeechBeginsJustBeforeItsFirstLoudFramesAndEndsAfterAPause) {
  // A quiet room, and in it one and a half seconds of syllables from 2 s on,
  // the last of which ends at 3.375 s.
  const Samples syllables = quiet(2) + sound(Sound::syllables, -25, 1.5);
  const Samples audio = mixed(sound(Sound::noise, -65, 6), syllables);
  EXPECT_EQ(changes(audio), (std::vector<std::string>{"+1.90", "-3.58"}));
}

// A LibriVox recording between two seconds of quiet.
TEST(SpeechGate, FindsTheSpeechOfARecording) {
  std::ifstream wav(
      "/usr/share/pocketsphinx/test/data/librivox/"
      "sense_and_sensibility_01_austen_64kb-0880.wav",
      std::ios::binary);
  ASSERT_TRUE(wav);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), {});
  ASSERT_GT(bytes.size(), 44U);
  Samples speech((bytes.size() - 44) / 2);
  std::memcpy(speech.data(), bytes.data() + 44, speech.size() * 2);
  const double seconds = static_cast<double>(speech.size()) / kRate;
  const Samples quiet = sound(Sound::noise, -80, 2);
  const auto seen = changes(quiet + speech + quiet);
  // One stretch, from about the start of the recording to about its end.
  ASSERT_EQ(seen.size(), 2U) << ::testing::PrintToString(seen);
  EXPECT_NEAR(std::stod(seen[0].substr(1)), 2.0, 0.35) << seen[0];
  EXPECT_NEAR(std::stod(seen[1].substr(1)), 2.0 + seconds, 0.5) << seen[1];
}

TEST(SpeechGate, HearsSpeechTenDecibelsAboveASteadyNoise) {
  const Samples noise = sound(Sound::noise, -35, 8);
  const Samples speech = quiet(3) + sound(Sound::syllables, -25, 2);
  const auto seen = changes(mixed(noise, speech));
  ASSERT_EQ(seen.size(), 2U) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0].substr(0, 3), "+2.");
  EXPECT_EQ(seen[1].substr(0, 3), "-5.");
}

TEST(SpeechGate, SpeechThatBeginsWithTheAudioBeginsAtItsStart) {
  const auto seen = changes(sound(Sound::syllables, -25, 2) + sound(Sound::noise, -65, 2));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "+0.00");
}

}  // namespace
}  // namespace platform::recognition

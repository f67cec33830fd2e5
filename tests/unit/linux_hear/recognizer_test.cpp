// The recognizer on real recordings, fed the way the capture thread feeds it.
// Threads: the recognizer's own thread delivers into Deliveries, under its
// lock; the test thread feeds, or a capture thread of the test's does, and
// shares with it only atomics.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech_recognition.h"
#include "tests/unit/eventually.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// PocketSphinx's recognizer, whatever models the user running the tests
// fetched from the hub.
const bool kNoHubModels = [] {
  ::setenv("HF_HUB_CACHE", "/nonexistent", 1);
  ::setenv("XDG_CACHE_HOME", "/nonexistent", 1);
  return true;
}();

const std::string kRecordings = "/usr/share/pocketsphinx/test/data/librivox/";
const std::string kYoungMan = kRecordings + "sense_and_sensibility_01_austen_64kb-0880.wav";
const std::string kAmiable = kRecordings + "sense_and_sensibility_01_austen_64kb-0930.wav";

// The samples of a 16-bit mono WAV file, as floats.
std::vector<float> readWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::string(bytes.data() + at, 4) == "data") {
      std::vector<float> samples(size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + at + 8 + (2 * i), 2);
        samples[i] = static_cast<float>(sample) / 32768.0F;
      }
      return samples;
    }
    at += 8 + size;
  }
  return {};
}

// Everything a task delivered, in order.
struct Deliveries {
  struct Entry {
    std::string text;
    bool isFinal = false;
    long errorCode = 0;
    std::string errorText;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Entry> entries;

  platform::SpeechResultHandler handler() {
    return [this](const platform::SpeechRecognitionResult* result,
                  const platform::SpeechRecognitionError* error) {
      Entry entry;
      if (result != nullptr) {
        entry.text = result->bestTranscription;
        entry.isFinal = result->isFinal;
      }
      if (error != nullptr) {
        entry.errorCode = error->code;
        entry.errorText = error->localizedDescription;
      }
      std::lock_guard hold(lock);
      entries.push_back(entry);
      changed.notify_all();
    };
  }
  // Waits until `done` holds for the entries so far.
  template <typename Done>
  bool waitFor(Done done, std::chrono::seconds limit = 60s) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, limit, [&] { return done(entries); });
  }
  std::vector<Entry> snapshot() {
    std::lock_guard hold(lock);
    return entries;
  }
};

bool endedTask(const std::vector<Deliveries::Entry>& entries) {
  return !entries.empty() && (entries.back().isFinal || entries.back().errorCode != 0);
}

// Feeds mono samples as buffers of `channels` identical channels at `rate`,
// repeating each sample `rate / 16000` times, as a capture thread would.
void feed(platform::SpeechAudioBufferRecognitionRequest& request, const std::vector<float>& mono,
          std::uint32_t channels, std::uint32_t rate) {
  const std::uint32_t repeat = rate / 16000;
  constexpr std::uint32_t kFrames = 2048;
  std::vector<std::vector<float>> data(channels, std::vector<float>(kFrames));
  std::vector<const float*> pointers;
  for (const auto& channel : data) {
    pointers.push_back(channel.data());
  }
  std::size_t frame = 0;
  const std::size_t total = mono.size() * repeat;
  while (frame < total) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kFrames, total - frame));
    for (auto& channel : data) {
      for (std::uint32_t i = 0; i < count; ++i) {
        channel[i] = mono[(frame + i) / repeat];
      }
    }
    request.appendAudioPCMBuffer(AudioPCMBuffer{.floatChannelData = pointers.data(),
                                                .frameLength = count,
                                                .channelCount = channels,
                                                .sampleRate = double(rate)});
    frame += count;
  }
}

std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0F);
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class Recognizer : public ::testing::Test {
 protected:
  // Loading the model takes most of a second; the tests share one.
  static void SetUpTestSuite() { recognizer_ = platform::makeSpeechRecognizer("en-US"); }
  static void TearDownTestSuite() { recognizer_.reset(); }
  // Feeds the audio, starts the task only then, ends the audio and returns
  // every delivery once the task has ended.
  static std::vector<Deliveries::Entry> recognize(const std::vector<float>& audio,
                                                  std::uint32_t channels, std::uint32_t rate) {
    auto request = platform::makeSpeechAudioBufferRecognitionRequest();
    request->setShouldReportPartialResults(true);
    feed(*request, audio, channels, rate);
    Deliveries deliveries;
    auto task = recognizer_->recognitionTask(request, deliveries.handler());
    request->endAudio();
    EXPECT_TRUE(deliveries.waitFor(endedTask));
    return deliveries.snapshot();
  }
  static std::unique_ptr<platform::SpeechRecognizer> recognizer_;
};
std::unique_ptr<platform::SpeechRecognizer> Recognizer::recognizer_;

TEST_F(Recognizer, ExistsOnlyForLocalesWithAModel) {
  ASSERT_NE(recognizer_, nullptr);
  EXPECT_TRUE(recognizer_->isAvailable());
  EXPECT_EQ(platform::speechAuthorizationStatus(), platform::SpeechAuthorizationStatus::authorized);
  // Which English locales the US English model serves is the model
  // lookup's test: a recognizer made here would load its model in the
  // background, past the test's end.
  for (const char* locale : {"xx-XX", "de-DE", "../en-us", "en/../../x", ""}) {
    EXPECT_EQ(platform::makeSpeechRecognizer(locale), nullptr) << locale;
  }
}

// A 48 kHz stereo recording reaches the model as 16 kHz mono speech; the
// words come as partials, and ending the audio ends the task with one final
// result.
TEST_F(Recognizer, HearsARecordingAtAnyRateAndChannelCount) {
  // The audio arrives before the task exists, and is kept for it.
  const auto entries =
      recognize(concat({silence(0.5), readWav(kYoungMan), silence(1.5)}), 2, 48000);
  ASSERT_GE(entries.size(), 3U);
  EXPECT_FALSE(entries.front().isFinal);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.isFinal; }), 1);
  const std::string& finalText = entries.back().text;
  EXPECT_TRUE(entries.back().isFinal);
  // Written as a person writes it: the sentence starts with a capital.
  EXPECT_NE(finalText.find("He was not"), std::string::npos) << finalText;
  EXPECT_NE(finalText.find("young man"), std::string::npos) << finalText;
  EXPECT_EQ(finalText.find_first_of("<[(+"), std::string::npos) << finalText;
}

// Segments make one phrase until the host says it finalized one: then the
// next results hold only what was heard after it.
TEST_F(Recognizer, AccumulatesAPhraseUntilTheHostFinalizesIt) {
  auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  request->setShouldReportPartialResults(true);
  Deliveries deliveries;
  auto task = recognizer_->recognitionTask(request, deliveries.handler());
  feed(*request, concat({readWav(kYoungMan), silence(1.0), readWav(kAmiable), silence(1.0)}), 1,
       16000);
  const auto holdsBoth = [](const std::vector<Deliveries::Entry>& entries) {
    return !entries.empty() && entries.back().text.find("young man") != std::string::npos &&
           entries.back().text.find("himself") != std::string::npos;
  };
  ASSERT_TRUE(deliveries.waitFor(holdsBoth)) << "no result held both recordings";
  request->transcriptFinalized(deliveries.snapshot().back().text);
  feed(*request, concat({silence(1.0), readWav(kAmiable), silence(1.0)}), 1, 16000);
  request->endAudio();
  ASSERT_TRUE(deliveries.waitFor(endedTask));
  const std::string finalText = deliveries.snapshot().back().text;
  EXPECT_NE(finalText.find("himself"), std::string::npos) << finalText;
  EXPECT_EQ(finalText.find("young man"), std::string::npos) << finalText;
}

TEST_F(Recognizer, ReportsLostAudioOnceAndNothingAfterCancel) {
  auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  Deliveries deliveries;
  auto task = recognizer_->recognitionTask(request, deliveries.handler());
  platform::AudioPCMBuffer lost;
  lost.channelCount = 1;
  lost.sampleRate = 16000;
  lost.inputLost = true;
  lost.inputLostDescription = "Connection terminated";
  request->appendAudioPCMBuffer(lost);
  ASSERT_TRUE(deliveries.waitFor(endedTask));
  const auto entries = deliveries.snapshot();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_NE(entries[0].errorCode, 1);
  EXPECT_NE(entries[0].errorCode, 216);
  EXPECT_EQ(entries[0].errorText, "Audio input was lost: Connection terminated");

  // A loss belongs to its own request.
  auto next = platform::makeSpeechAudioBufferRecognitionRequest();
  Deliveries afterCancel;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> lateDelivery{false};
  auto handler = afterCancel.handler();
  auto speaking =
      recognizer_->recognitionTask(next, [&](const platform::SpeechRecognitionResult* result,
                                             const platform::SpeechRecognitionError* error) {
        if (cancelled) {
          lateDelivery = true;
        }
        handler(result, error);
      });
  std::atomic<bool> feeding{true};
  std::atomic<int> fedAfterCancel{0};
  std::thread capture([&] {
    const std::vector<float> speech = readWav(kYoungMan);
    while (feeding) {
      feed(*next, speech, 1, 16000);
      if (cancelled) {
        ++fedAfterCancel;
      }
      // A capture hands over its audio as real time passes: this pace is
      // what the thread stands for, not a wait.
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(afterCancel.waitFor([](const auto& e) { return !e.empty(); }));
  speaking->cancel();
  cancelled = true;
  // Audio goes on coming after the cancel, and for real time nothing may be
  // delivered: the quiet is what is tested. Three recordings fed after it
  // (two begun after it) make that time, however slow the machine.
  const bool fed = unit_test::eventually([&] { return fedAfterCancel >= 3; }, 60s);
  feeding = false;
  capture.join();
  EXPECT_TRUE(fed);
  EXPECT_FALSE(lateDelivery);
  for (const auto& entry : afterCancel.snapshot()) {
    EXPECT_EQ(entry.errorCode, 0) << entry.errorText;
  }
}

}  // namespace

}  // namespace platform

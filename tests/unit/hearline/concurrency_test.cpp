// The session's shared state under real threads: results from one thread,
// timer ticks (through the fake clock) on a second, buffers from a third, and
// stop on this one. Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <set>
#include <thread>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

constexpr int kRounds = 3000;

TEST_F(HearlineTest, ResultsTicksAndBuffersOnThreeThreads) {
  startListening();

  std::atomic<bool> go{false};
  std::set<std::string> texts;
  for (int i = 0; i < kRounds; ++i) {
    texts.insert("text " + std::to_string(i));
  }

  std::thread results([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(platform::fake::deliverRecognitionResult("  text " + std::to_string(i) + "\n",
                                                           i % 7 == 0));
      if (i % 11 == 0) {
        ASSERT_TRUE(platform::fake::deliverRecognitionError(2, "error " + std::to_string(i)));
      }
      if (i % 13 == 0) {
        ASSERT_TRUE(platform::fake::deliverRecognitionResult(" ", false));
      }
    }
  });
  std::thread ticks([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    // 10 ms steps, with the wall clock jumping a second now and then so that
    // the silence check finalizes while results keep coming.
    for (int i = 0; i < kRounds; ++i) {
      platform::fake::advanceClock(milliseconds(10));
      if (i % 50 == 0) {
        platform::fake::passTime(seconds(1));
      }
    }
  });
  std::thread buffers([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    const platform::fake::AudioBufferSpec quiet =
        platform::fake::floatBuffer({std::vector<float>(256, 0.25F)});
    const platform::fake::AudioBufferSpec loud =
        platform::fake::floatBuffer({std::vector<float>(256, 0.5F)});
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(platform::fake::deliverAudioBuffer(i % 2 == 0 ? quiet : loud));
    }
  });

  go.store(true);
  results.join();
  ticks.join();
  buffers.join();

  // Every line is whole, and carries only what was delivered.
  std::size_t finals = 0;
  std::size_t levels = 0;
  for (const json& event : writtenEvents()) {
    const std::string type = event.at("type");
    if (type == "level") {
      const double rms = event.at("rms");
      EXPECT_TRUE(rms == 0.25 || rms == 0.5 || rms == 0.0) << rms;
      ++levels;
    } else if (type == "partial" || type == "final") {
      EXPECT_TRUE(texts.contains(event.at("text").get<std::string>())) << event;
      finals += type == "final" ? 1 : 0;
    } else {
      EXPECT_EQ(type, "error");
      EXPECT_EQ(event.at("message").get<std::string>().rfind("error ", 0), 0U) << event;
    }
  }
  EXPECT_GT(levels, 0U);
  EXPECT_GT(finals, 0U);
  EXPECT_EQ(platform::fake::appendedBufferCount(), static_cast<std::size_t>(kRounds));
}

TEST_F(HearlineTest, StopWhileThreadsDeliver) {
  startListening();

  std::atomic<bool> stopped{false};
  std::atomic<int> buffersAfterStop{0};
  std::atomic<int> resultsAfterStop{0};
  std::thread results([&] {
    for (int i = 0; !stopped.load() || i < 100; ++i) {
      const bool wasStopped = stopped.load();
      const bool delivered =
          platform::fake::deliverRecognitionResult("word " + std::to_string(i), false);
      if (wasStopped && delivered) {
        ++resultsAfterStop;
      }
    }
  });
  std::thread ticks([&] {
    for (int i = 0; !stopped.load() || i < 100; ++i) {
      platform::fake::advanceClock(milliseconds(10));
    }
  });
  std::thread buffers([&] {
    for (int i = 0; !stopped.load() || i < 100; ++i) {
      const bool wasStopped = stopped.load();
      const bool delivered = platform::fake::deliverAudioBuffer(
          platform::fake::floatBuffer({std::vector<float>(64, 0.5F)}));
      if (wasStopped && delivered) {
        ++buffersAfterStop;
      }
    }
  });

  while (platform::fake::appendedBufferCount() < 50) {
    std::this_thread::yield();
  }
  session_->stop();
  stopped.store(true);
  results.join();
  ticks.join();
  buffers.join();

  // Once stop has returned no tap or result handler is called afresh.
  EXPECT_EQ(buffersAfterStop.load(), 0);
  EXPECT_EQ(resultsAfterStop.load(), 0);
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
  EXPECT_EQ(platform::fake::activeTimers(), 0U);
  for (const json& event : writtenEvents()) {
    EXPECT_NE(event.at("type"), "ready");
  }
}

}  // namespace
}  // namespace hearline

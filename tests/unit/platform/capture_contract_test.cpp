// One set of rules for every audio capture, held against the fake and against
// PulseAudio's on a private server, so that what the session tests show with
// the fake holds on a real machine.
// Threads: the capture's own thread calls the taps, which write Seen (under
// its lock, or atomics); the test thread starts and stops the engines and
// reads Seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/audio_capture.h"
#include "tests/unit/eventually.h"
#include "tests/unit/platform/capture_driver.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// What a tap saw, taken on the capture thread.
struct Seen {
  base::Mutex lock;
  std::vector<std::int64_t> sampleTimes VL_GUARDED_BY(lock);
  std::vector<std::uint32_t> frameLengths VL_GUARDED_BY(lock);
  bool shapeBroken VL_GUARDED_BY(lock) = false;
  float loudest VL_GUARDED_BY(lock) = 0.0F;
  std::atomic<int> calls{0};
  std::atomic<int> lost{0};

  void take(const AudioPCMBuffer& buffer, const AudioTime& time) {
    if (buffer.inputLost) {
      ++lost;
    }
    base::Locked hold(lock);
    if (buffer.floatChannelData == nullptr || buffer.channelCount == 0 ||
        buffer.sampleRate <= 0.0 || buffer.inputLost) {
      shapeBroken = true;
    } else {
      for (std::uint32_t channel = 0; channel < buffer.channelCount; ++channel) {
        for (std::uint32_t frame = 0; frame < buffer.frameLength; ++frame) {
          loudest = std::max(loudest, std::fabs(buffer.floatChannelData[channel][frame]));
        }
      }
    }
    sampleTimes.push_back(time.sampleTime);
    frameLengths.push_back(buffer.frameLength);
    ++calls;
  }
};

class CaptureContract : public ::testing::Test {
 protected:
  void SetUp() override { contract::startInput(); }
  void TearDown() override { contract::stopInput(); }

  void tapInto(AudioEngine& engine) {
    engine.inputNode().installTapOnBus(
        0, 2048, [seen = &seen_](const AudioPCMBuffer& buffer, const AudioTime& time) {
          seen->take(buffer, time);
        });
  }

  // An engine started and tapped, once its first buffers have come.
  std::unique_ptr<AudioEngine> startCapturing() {
    auto engine = makeAudioEngine();
    tapInto(*engine);
    std::string description;
    EXPECT_TRUE(engine->startAndReturnError(description)) << description;
    EXPECT_TRUE(unit_test::eventually([&] { return seen_.calls.load() >= 2; }, 5s));
    return engine;
  }

  Seen seen_;
};

TEST_F(CaptureContract, BuffersReachTheTapOnlyWhileTheEngineRuns) {
  auto engine = makeAudioEngine();
  tapInto(*engine);
  engine->prepare();
  // Real time passes with the input recording and no buffer comes: the
  // quiet is what is tested.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen_.calls.load(), 0);

  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description)) << description;
  ASSERT_TRUE(unit_test::eventually([&] { return seen_.calls.load() >= 5; }, 5s));

  engine->stop();
  const int atStop = seen_.calls.load();
  // As above: nothing may come while real time passes after the stop.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen_.calls.load(), atStop);
  engine->inputNode().removeTapOnBus(0);
}

TEST_F(CaptureContract, EachBufferHoldsFloatFramesThatFollowTheLastOnesInTime) {
  auto engine = makeAudioEngine();
  tapInto(*engine);
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description)) << description;
  ASSERT_TRUE(unit_test::eventually([&] { return seen_.calls.load() >= 10; }, 5s));
  engine->stop();

  base::Locked hold(seen_.lock);
  EXPECT_FALSE(seen_.shapeBroken);
  EXPECT_EQ(seen_.sampleTimes.front(), 0);
  for (std::size_t i = 1; i < seen_.sampleTimes.size(); ++i) {
    EXPECT_GT(seen_.frameLengths[i - 1], 0U);
    EXPECT_EQ(seen_.sampleTimes[i], seen_.sampleTimes[i - 1] + seen_.frameLengths[i - 1])
        << "buffer " << i;
  }
}

TEST_F(CaptureContract, WhatIsPlayedIntoTheInputIsHeard) {
  auto engine = makeAudioEngine();
  tapInto(*engine);
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description)) << description;
  ASSERT_TRUE(unit_test::eventually([&] { return seen_.calls.load() >= 1; }, 5s));
  ASSERT_TRUE(contract::playTone());
  EXPECT_TRUE(unit_test::eventually(
      [&] {
        base::Locked hold(seen_.lock);
        return seen_.loudest > 0.25F;
      },
      5s));
  engine->stop();
}

TEST_F(CaptureContract, OnceRemoveTapReturnsTheHandlerIsNotCalledAgain) {
  auto engine = makeAudioEngine();
  std::atomic<bool> removed{false};
  std::atomic<bool> calledAfter{false};
  std::atomic<int> calls{0};
  engine->inputNode().installTapOnBus(0, 2048, [&](const AudioPCMBuffer&, const AudioTime&) {
    // Slow, so that a removal likely comes while a call is under way: the
    // time spent here is the test's point, not a wait.
    std::this_thread::sleep_for(2ms);
    if (removed.load()) {
      calledAfter.store(true);
    }
    ++calls;
  });
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description)) << description;
  ASSERT_TRUE(unit_test::eventually([&] { return calls.load() >= 3; }, 5s));
  engine->inputNode().removeTapOnBus(0);
  removed.store(true);
  // Buffers go on coming for real time after the removal, and none may reach
  // the handler: the quiet is what is tested.
  std::this_thread::sleep_for(100ms);
  engine->stop();
  EXPECT_FALSE(calledAfter.load());
}

TEST_F(CaptureContract, AStartThatCannotReachTheInputSaysWhyAndStopsCleanly) {
  contract::cutOffInput();
  auto engine = makeAudioEngine();
  tapInto(*engine);
  engine->prepare();
  std::string description;
  EXPECT_FALSE(engine->startAndReturnError(description));
  EXPECT_FALSE(description.empty());
  engine->inputNode().removeTapOnBus(0);
  engine->stop();
  engine->stop();
  contract::restoreInput();
  // Real time passes with the input back and nothing may reach the failed
  // engine's tap: the quiet is what is tested.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen_.calls.load(), 0);

  // The next engine reaches the input again.
  auto next = makeAudioEngine();
  tapInto(*next);
  ASSERT_TRUE(next->startAndReturnError(description)) << description;
  EXPECT_TRUE(unit_test::eventually([&] { return seen_.calls.load() >= 1; }, 5s));
  next->stop();
}

// The user picks another microphone: capture moves to it, with no word of
// a loss, and what is played there is heard.
TEST_F(CaptureContract, AChangeOfDefaultInputIsFollowed) {
  auto engine = startCapturing();
  if (!contract::switchDefaultInput()) {
    engine->stop();
    GTEST_SKIP() << "this input has no default to change";
  }
  const auto heard = [&] {
    base::Locked hold(seen_.lock);
    return seen_.loudest > 0.1F;
  };
  // The server moves the stream a moment after the default changes.
  bool moved = false;
  for (int tries = 0; tries < 5 && !moved; ++tries) {
    ASSERT_TRUE(contract::playTone());
    moved = unit_test::eventually(heard, 1s);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(seen_.lost.load(), 0);
  engine->stop();
  contract::restoreDefaultInput();
}

// No audio comes any more while the server still answers: capture says
// once that its input is lost.
TEST_F(CaptureContract, AnInputThatStopsFlowingIsReportedLostOnce) {
  auto engine = startCapturing();
  if (!contract::stopFlow()) {
    engine->stop();
    GTEST_SKIP() << "this input cannot stop";
  }
  EXPECT_TRUE(unit_test::eventually([&] { return seen_.lost.load() >= 1; }, 3s));
  // Real time passes and no second report of the loss comes: "once" is what
  // is tested.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen_.lost.load(), 1);
  engine->stop();
  contract::restoreFlow();
}

}  // namespace

}  // namespace platform

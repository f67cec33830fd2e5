// The speech and capture fakes keep the promises of their headers, so that
// what the session tests show holds for the real services too.
#include <atomic>
#include <thread>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline_test {
namespace {

using Calls = std::vector<std::string>;

class FakeSpeechTest : public HearlineTest {};

TEST_F(FakeSpeechTest, DefaultsAreAuthorizedAvailableAndStarting) {
  EXPECT_EQ(platform::speechAuthorizationStatus(), platform::SpeechAuthorizationStatus::authorized);
  auto recognizer = platform::makeSpeechRecognizer("any");
  ASSERT_TRUE(recognizer);
  EXPECT_TRUE(recognizer->isAvailable());
  auto engine = platform::makeAudioEngine();
  std::string description = "untouched";
  EXPECT_TRUE(engine->startAndReturnError(description));
  EXPECT_EQ(description, "untouched");
}

TEST_F(FakeSpeechTest, AnyAuthorizationValuePasses) {
  fake::setSpeechAuthorizationStatus(42);
  EXPECT_EQ(static_cast<int>(platform::speechAuthorizationStatus()), 42);
}

TEST_F(FakeSpeechTest, BuffersReachOnlyATapOnARunningEngine) {
  auto engine = platform::makeAudioEngine();
  int calls = 0;
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
  engine->inputNode().installTapOnBus(
      0, 2048, [&](const platform::AudioPCMBuffer&, const platform::AudioTime&) { ++calls; });
  EXPECT_TRUE(fake::tapInstalled());
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));  // not started
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description));
  EXPECT_TRUE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
  engine->stop();
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
  EXPECT_EQ(calls, 1);
}

TEST_F(FakeSpeechTest, BufferShapesArriveAsGiven) {
  auto engine = platform::makeAudioEngine();
  std::vector<platform::AudioPCMBuffer> seen;
  std::vector<float> firstSamples;
  engine->inputNode().installTapOnBus(
      0, 2048, [&](const platform::AudioPCMBuffer& buffer, const platform::AudioTime&) {
        seen.push_back(buffer);
        if (buffer.floatChannelData != nullptr && buffer.frameLength > 0) {
          firstSamples.push_back(buffer.floatChannelData[buffer.channelCount - 1][0]);
        }
      });
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description));
  ASSERT_TRUE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F, 2.0F}, {3.0F, 4.0F}})));
  ASSERT_TRUE(fake::deliverAudioBuffer(fake::bufferWithoutFloatData(5, 3)));
  ASSERT_TRUE(fake::deliverAudioBuffer(fake::floatBuffer({{}})));
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].frameLength, 2U);
  EXPECT_EQ(seen[0].channelCount, 2U);
  EXPECT_EQ(firstSamples, std::vector<float>{3.0F});
  EXPECT_EQ(seen[1].floatChannelData, nullptr);
  EXPECT_EQ(seen[1].frameLength, 5U);
  EXPECT_EQ(seen[1].channelCount, 3U);
  EXPECT_NE(seen[2].floatChannelData, nullptr);
  EXPECT_EQ(seen[2].frameLength, 0U);
}

TEST_F(FakeSpeechTest, FailNextStartFailsOnce) {
  fake::failNextAudioEngineStart("busy");
  auto engine = platform::makeAudioEngine();
  std::string description;
  EXPECT_FALSE(engine->startAndReturnError(description));
  EXPECT_EQ(description, "busy");
  EXPECT_FALSE(fake::audioEngineRunning());
  EXPECT_TRUE(engine->startAndReturnError(description));
  EXPECT_TRUE(fake::audioEngineRunning());
}

TEST_F(FakeSpeechTest, RemoveTapWaitsForADeliveryUnderWay) {
  auto engine = platform::makeAudioEngine();
  std::atomic<bool> inHandler{false};
  std::atomic<bool> release{false};
  engine->inputNode().installTapOnBus(
      0, 2048, [&](const platform::AudioPCMBuffer&, const platform::AudioTime&) {
        inHandler.store(true);
        while (!release.load()) {
          std::this_thread::yield();
        }
      });
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description));

  std::thread capture([] { EXPECT_TRUE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}}))); });
  while (!inHandler.load()) {
    std::this_thread::yield();
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    engine->inputNode().removeTapOnBus(0);
    removed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  release.store(true);
  capture.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
}

TEST_F(FakeSpeechTest, CancelAndReleaseEndDeliveries) {
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  int calls = 0;
  auto task = recognizer->recognitionTask(
      request, [&](const platform::SpeechRecognitionResult*,
                   const platform::SpeechRecognitionError*) { ++calls; });
  EXPECT_TRUE(fake::deliverRecognitionResult("a", false));
  EXPECT_TRUE(fake::deliverRecognition({std::nullopt, std::nullopt}));
  task->cancel();
  EXPECT_FALSE(fake::deliverRecognitionResult("b", false));
  EXPECT_EQ(calls, 2);

  auto second = recognizer->recognitionTask(
      request, [&](const platform::SpeechRecognitionResult*,
                   const platform::SpeechRecognitionError*) { ++calls; });
  EXPECT_TRUE(fake::deliverRecognitionError(2, "x"));
  second.reset();
  EXPECT_FALSE(fake::deliverRecognitionError(2, "x"));
  EXPECT_EQ(calls, 3);
}

TEST_F(FakeSpeechTest, TheTaskHoldsItsRequestAndReleasesAreLogged) {
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  auto task = recognizer->recognitionTask(request, {});
  fake::clearCallLog();
  request.reset();
  EXPECT_TRUE(fake::callLog().empty());
  task.reset();
  recognizer.reset();
  EXPECT_EQ(fake::callLog(), (Calls{"~Task", "~Request", "~SpeechRecognizer"}));
  EXPECT_EQ(fake::liveSpeechObjects(), fake::LiveSpeechObjects{});
}

TEST_F(FakeSpeechTest, ARecognizerReleasedBeforeItsTaskIsLoggedAsSuch) {
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto task = recognizer->recognitionTask(platform::makeSpeechAudioBufferRecognitionRequest(), {});
  fake::clearCallLog();
  recognizer.reset();
  EXPECT_EQ(fake::callLog(), Calls{"~SpeechRecognizer (a task is still alive)"});
}

TEST_F(FakeSpeechTest, ResetForgetsObjectsStillAlive) {
  auto engine = platform::makeAudioEngine();
  engine->inputNode().installTapOnBus(0, 2048, [](const auto&, const auto&) {});
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description));
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto task = recognizer->recognitionTask(platform::makeSpeechAudioBufferRecognitionRequest(),
                                          [](const auto*, const auto*) {});
  fake::resetSpeech();
  EXPECT_FALSE(fake::tapInstalled());
  EXPECT_FALSE(fake::audioEngineRunning());
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
  EXPECT_FALSE(fake::deliverRecognitionResult("a", true));
  EXPECT_EQ(fake::liveSpeechObjects(), fake::LiveSpeechObjects{});
  task.reset();
  recognizer.reset();
  engine.reset();
  EXPECT_EQ(fake::liveSpeechObjects(), fake::LiveSpeechObjects{});
}

}  // namespace
}  // namespace hearline_test

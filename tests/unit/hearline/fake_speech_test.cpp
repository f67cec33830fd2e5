// What the speech fakes can do beyond the seams' own rules, which the capture
// contract holds them to (tests/unit/platform/capture_contract_test.cpp): odd
// buffer shapes, and the recognition fake's deliveries and releases.

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

// Drives the audio and recognition fakes directly, with no session in between. The tests make
// objects through the platform factories, push buffers or results in through platform::fake, then
// compare what the handlers saw with the fakes' own counts of live objects. Those counts are
// shared state, which the base fixture clears before and after each test. The order in which
// handles are released matters, because dropping one can end deliveries or free what it held.
class FakeSpeechTest : public HearlineTest {};

TEST_F(FakeSpeechTest, DefaultsAreAuthorizedAndAvailable) {
  EXPECT_EQ(platform::speechAuthorizationStatus(), platform::SpeechAuthorizationStatus::authorized);
  auto recognizer = platform::makeSpeechRecognizer("any");
  ASSERT_TRUE(recognizer);
  EXPECT_TRUE(recognizer->isAvailable());
}

TEST_F(FakeSpeechTest, AnyAuthorizationValuePasses) {
  // The fake takes a plain integer, so a test can set a status that has no enumerator; the cast
  // back below shows that it passes through unchanged.
  platform::fake::setSpeechAuthorizationStatus(42);
  EXPECT_EQ(static_cast<int>(platform::speechAuthorizationStatus()), 42);
}

TEST_F(FakeSpeechTest, BufferShapesArriveAsGiven) {
  auto engine = platform::makeAudioEngine();
  std::vector<platform::AudioPCMBuffer> seen;
  std::vector<float> firstSamples;
  engine->inputNode().installTapOnBus(
      0, 2048, [&](const platform::AudioPCMBuffer& buffer, const platform::AudioTime&) {
        // The copy holds only a pointer to the samples, so later checks on it just compare that
        // pointer with null; sample values are read here, during the delivery.
        seen.push_back(buffer);
        // Both guards are needed: one buffer below has no channel table, and another has a table
        // but no frame to read at index 0.
        if (buffer.floatChannelData != nullptr && buffer.frameLength > 0) {
          firstSamples.push_back(buffer.floatChannelData[buffer.channelCount - 1][0]);
        }
      });
  std::string description;
  // The engine must be running before the deliveries below, since an installed tap alone does not
  // receive them.
  ASSERT_TRUE(engine->startAndReturnError(description));
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(
      platform::fake::floatBuffer({{1.0F, 2.0F}, {3.0F, 4.0F}})));
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::bufferWithoutFloatData(5, 3)));
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{}})));
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].frameLength, 2U);
  EXPECT_EQ(seen[0].channelCount, 2U);
  // One entry from three deliveries: the first buffer's last channel starts with 3.0, and the
  // other two buffers fail the guard in the handler.
  EXPECT_EQ(firstSamples, std::vector<float>{3.0F});
  EXPECT_EQ(seen[1].floatChannelData, nullptr);
  EXPECT_EQ(seen[1].frameLength, 5U);
  EXPECT_EQ(seen[1].channelCount, 3U);
  EXPECT_NE(seen[2].floatChannelData, nullptr);
  EXPECT_EQ(seen[2].frameLength, 0U);
}

TEST_F(FakeSpeechTest, CancelAndReleaseEndDeliveries) {
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  int calls = 0;
  auto task = recognizer->recognitionTask(
      request, [&](const platform::SpeechRecognitionResult*,
                   const platform::SpeechRecognitionError*) { ++calls; });
  EXPECT_TRUE(platform::fake::deliverRecognitionResult("a", false));
  // With neither result nor error the handler is still called, which is why the count below is 2.
  EXPECT_TRUE(platform::fake::deliverRecognition({std::nullopt, std::nullopt}));
  task->cancel();
  // The handle is still held here, so it is the cancel alone that ends deliveries.
  EXPECT_FALSE(platform::fake::deliverRecognitionResult("b", false));
  EXPECT_EQ(calls, 2);

  auto second = recognizer->recognitionTask(
      request, [&](const platform::SpeechRecognitionResult*,
                   const platform::SpeechRecognitionError*) { ++calls; });
  EXPECT_TRUE(platform::fake::deliverRecognitionError(2, "x"));
  // Letting go of the handle, with no cancel first, ends deliveries as well.
  second.reset();
  EXPECT_FALSE(platform::fake::deliverRecognitionError(2, "x"));
  EXPECT_EQ(calls, 3);
}

TEST_F(FakeSpeechTest, TheTaskHoldsItsRequestAndEachGoesWhenLetGo) {
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  auto task = recognizer->recognitionTask(request, {});
  request.reset();
  // The counts are recognizers, requests, tasks and engines, in that order. The request still
  // counts as 1 after its handle was reset, because the task holds it.
  EXPECT_EQ(platform::fake::liveSpeechObjects(), (platform::fake::LiveSpeechObjects{1, 1, 1, 0}));
  task.reset();
  EXPECT_EQ(platform::fake::liveSpeechObjects(), (platform::fake::LiveSpeechObjects{1, 0, 0, 0}));
  recognizer.reset();
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
}

// A task outlives the recognizer it came from, as the system's does.
TEST_F(FakeSpeechTest, ATaskOutlivesItsRecognizer) {
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  int calls = 0;
  // The request is a temporary, so the task is its only holder once this statement ends.
  auto task =
      recognizer->recognitionTask(platform::makeSpeechAudioBufferRecognitionRequest(),
                                  [&](const platform::SpeechRecognitionResult*,
                                      const platform::SpeechRecognitionError*) { ++calls; });
  recognizer.reset();
  EXPECT_EQ(platform::fake::liveSpeechObjects(), (platform::fake::LiveSpeechObjects{0, 1, 1, 0}));
  EXPECT_TRUE(platform::fake::deliverRecognitionResult("a", false));
  EXPECT_EQ(calls, 1);
}

TEST_F(FakeSpeechTest, ResetForgetsObjectsStillAlive) {
  auto engine = platform::makeAudioEngine();
  engine->inputNode().installTapOnBus(0, 2048, [](const auto&, const auto&) {});
  std::string description;
  ASSERT_TRUE(engine->startAndReturnError(description));
  auto recognizer = platform::makeSpeechRecognizer("en-US");
  auto task = recognizer->recognitionTask(platform::makeSpeechAudioBufferRecognitionRequest(),
                                          [](const auto*, const auto*) {});
  // The engine, recognizer and task are still held by locals here, yet the fakes must act as if
  // none existed.
  platform::fake::resetSpeech();
  EXPECT_FALSE(platform::fake::tapInstalled());
  EXPECT_FALSE(platform::fake::audioEngineRunning());
  EXPECT_FALSE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{1.0F}})));
  EXPECT_FALSE(platform::fake::deliverRecognitionResult("a", true));
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
  // Releasing objects the reset has already forgotten must not be counted again; the totals stay
  // at zero.
  task.reset();
  recognizer.reset();
  engine.reset();
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
}

}  // namespace
}  // namespace hearline

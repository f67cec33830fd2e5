// What the hearline tests share: a fixture that resets every fake, the
// session under test, and readers of the events written to the fake standard
// output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hearline/control_loop.h"
#include "hearline/stt_session.h"
#include "platform/clock.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_speech.h"

namespace hearline {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline const std::string kNotAuthorized =
    "Speech recognition not authorized. Grant permission in System Settings > Privacy & "
    "Security > Speech Recognition.";
inline const std::string kUnavailable = "Speech recognizer unavailable";

inline json eventOf(const std::string& type) {
  return json{{"type", type}};
}
inline json eventOf(const std::string& type, const std::string& key, const json& value) {
  return json{{"type", type}, {key, value}};
}
inline json errorEvent(const std::string& message) {
  return eventOf("error", "message", message);
}
inline json partialEvent(const std::string& text) {
  return eventOf("partial", "text", text);
}
inline json finalEvent(const std::string& text) {
  return eventOf("final", "text", text);
}

// Every write to standard output as a parsed event. Each write must be one
// whole line: compact JSON followed by its only line feed.
inline std::vector<json> writtenEvents() {
  std::vector<json> events;
  for (const std::string& write : platform::fake::standardOutputWrites()) {
    EXPECT_FALSE(write.empty());
    EXPECT_EQ(write.find('\n'), write.size() - 1) << write;
    events.push_back(json::parse(write));
  }
  return events;
}

// The events other than "level", in order.
inline std::vector<json> eventsBesidesLevel() {
  std::vector<json> events;
  for (json& event : writtenEvents()) {
    if (event.at("type") != "level") {
      events.push_back(std::move(event));
    }
  }
  return events;
}

// The "rms" of each "level" event, in order.
inline std::vector<double> writtenLevels() {
  std::vector<double> levels;
  for (const json& event : writtenEvents()) {
    if (event.at("type") == "level") {
      EXPECT_EQ(event.size(), 2U);
      levels.push_back(event.at("rms").get<double>());
    }
  }
  return levels;
}

// The calls `start` makes on its way to "ready", for this locale.
inline std::vector<std::string> startOrder(const std::string& locale) {
  return {
      "speechAuthorizationStatus",
      "preferredLanguages",
      "makeSpeechRecognizer(" + locale + ")",
      "SpeechRecognizer.isAvailable",
      "makeSpeechAudioBufferRecognitionRequest",
      "makeAudioEngine",
      "AudioEngine.inputNode",
      "InputNode.installTapOnBus(0, 2048)",
      "AudioEngine.prepare",
      "AudioEngine.startAndReturnError",
      "SpeechRecognizer.recognitionTask",
      "TimerSource(stt.timers)",
      "TimerSource.schedule(stt.timers, first=+0ms, interval=200ms, leeway=0ms)",
      "TimerSource.setHandler(stt.timers)",
      "TimerSource.resume(stt.timers)",
      "TimerSource(stt.timers)",
      "TimerSource.schedule(stt.timers, first=+0ms, interval=50ms, leeway=0ms)",
      "TimerSource.setHandler(stt.timers)",
      "TimerSource.resume(stt.timers)",
  };
}

// The calls `stop` makes on a listening session.
inline std::vector<std::string> stopOrderListening() {
  return {
      "TimerSource.cancel(stt.timers)",
      "TimerSource.cancel(stt.timers)",
      "Request.endAudio",
      "Task.cancel",
      "~Task",
      "AudioEngine.inputNode",
      "InputNode.removeTapOnBus(0)",
      // The tap owned the request: it goes when the tap is removed.
      "~Request",
      "AudioEngine.stop",
      "~AudioEngine",
      "~SpeechRecognizer",
  };
}

// Every fake reset before and after each test; the session lives in session_.
class HearlineTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::resetSpeech();
  }

  void TearDown() override {
    session_.reset();
    platform::fake::resetSpeech();
    platform::fake::reset();
  }

  // A fresh session, with the call log cleared after its construction.
  STTSession& newSession() {
    session_ = std::make_shared<STTSession>();
    platform::fake::clearCallLog();
    return *session_;
  }

  // A session that reached "ready", its first (immediate) ticks run, and the
  // output and call log cleared.
  void startListening() {
    newSession().start();
    ASSERT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
    platform::fake::advanceClock(milliseconds(0));
    platform::fake::clearStandardOutput();
    platform::fake::clearCallLog();
  }

  // Runs stopAndExit as the main queue would, and gives the exit status.
  int stopAndExitStatus() {
    try {
      stopAndExit(*session_);
    } catch (const platform::fake::ProcessExit& exit) {
      return exit.status;
    }
    ADD_FAILURE() << "stopAndExit returned";
    return -1;
  }

  std::shared_ptr<STTSession> session_;
};

}  // namespace hearline

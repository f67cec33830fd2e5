// What the hearline tests share: a fixture that resets every fake, the
// session under test, and readers of the events written to the fake standard
// output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

// The steps of `start` whose order is fixed, as the fakes log them, for this
// locale: the authorization status, the locale, the recognizer and whether
// it is available, the request, the engine, the tap, prepare and start, the
// task, then each timer made, scheduled, given its handler and resumed, the
// silence timer (200 ms) before the level timer (50 ms).
inline std::vector<std::string> startOrder(const std::string& locale) {
  return {
      "speechAuthorizationStatus",
      "preferredLanguages",
      "makeSpeechRecognizer(" + locale + ")",
      "SpeechRecognizer.isAvailable",
      "makeSpeechAudioBufferRecognitionRequest",
      "makeAudioEngine",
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

// The steps of `stop` on a listening session whose order is fixed: both
// timers cancelled, the end of the audio, the task cancelled and released,
// the tap removed, the engine stopped and released, then the recognizer,
// which outlives its task.
inline std::vector<std::string> stopOrderListening() {
  return {
      "TimerSource.cancel(stt.timers)",
      "TimerSource.cancel(stt.timers)",
      "Request.endAudio",
      "Task.cancel",
      "~Task",
      "InputNode.removeTapOnBus(0)",
      "AudioEngine.stop",
      "~AudioEngine",
      "~SpeechRecognizer",
  };
}

// Whether `steps` appear in `log` in this order, whatever else the log holds
// between them (how often the engine's input node is looked up, say).
inline testing::AssertionResult inOrder(const std::vector<std::string>& log,
                                        const std::vector<std::string>& steps) {
  auto at = log.begin();
  for (const std::string& step : steps) {
    at = std::find(at, log.end(), step);
    if (at == log.end()) {
      testing::AssertionResult missing = testing::AssertionFailure();
      missing << "\"" << step << "\" does not follow the steps before it in the log:";
      for (const std::string& call : log) {
        missing << "\n  " << call;
      }
      return missing;
    }
    ++at;
  }
  return testing::AssertionSuccess();
}

// Runs `work`, which ends the process as the fake does, by throwing, and
// gives the exit status it ended with.
template <typename Work>
int exitStatusOf(const Work& work) {
  try {
    work();
  } catch (const platform::fake::ProcessExit& exit) {
    return exit.status;
  }
  ADD_FAILURE() << "the process did not exit";
  return -1;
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
    return exitStatusOf([this] { stopAndExit(*session_); });
  }

  std::shared_ptr<STTSession> session_;
};

}  // namespace hearline

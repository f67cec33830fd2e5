// STTSession start and stop: the orders of calls, the failure
// states and what each builds, and stop from every state.
#include <functional>
#include <ostream>

#include <thread>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline_test {
namespace {

using Calls = std::vector<std::string>;

Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Start ---------------------------------------------------------------------

TEST_F(HearlineTest, ConstructorBuildsOnlyTheTimerQueue) {
  session_ = std::make_shared<STTSession>();
  EXPECT_EQ(fake::callLog(), Calls{"SerialQueue(stt.timers)"});
  EXPECT_EQ(fake::liveSpeechObjects(), fake::LiveSpeechObjects{});
  EXPECT_TRUE(fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, StartFollowsTheStartOrderAndWritesReady) {
  fake::setPreferredLanguages({"fr-FR", "en-US"});
  newSession().start();

  // The log holds the calls; "ready" is the one line written, after them all
  // (nothing written can precede it: the timers' first ticks have not run).
  EXPECT_EQ(fake::callLog(), startOrder("fr-FR"));
  EXPECT_EQ(fake::standardOutputWrites(), std::vector<std::string>{"{\"type\":\"ready\"}\n"});

  EXPECT_EQ(fake::liveSpeechObjects(), (fake::LiveSpeechObjects{1, 1, 1, 1}));
  EXPECT_TRUE(fake::tapInstalled());
  EXPECT_TRUE(fake::audioEngineRunning());
  EXPECT_EQ(fake::activeTimers(), 2U);
  EXPECT_EQ(fake::recognitionTasksCreated(), 1U);
  // The request asks for partial results, for dictation.
  const fake::RequestSettings settings = fake::latestRequestSettings();
  EXPECT_EQ(settings.reportsPartialResults, true);
  EXPECT_EQ(settings.taskHint, platform::SpeechTaskHint::dictation);
}

// A task that reports a failure the moment it is made: the host still reads
// "ready" first, since an error before it would read as a failed start.
TEST_F(HearlineTest, NothingTheTaskSaysComesBeforeReady) {
  fake::deliverOnTaskStart({std::nullopt, platform::SpeechRecognitionError{2, "No model"}});
  newSession().start();
  for (int i = 0; i < 200 && writtenEvents().size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(writtenEvents(), (std::vector<json>{eventOf("ready"), errorEvent("No model")}));
}

TEST_F(HearlineTest, TimersTickAtOnceThenEvery50And200Milliseconds) {
  startListening();
  // Level ticks at +50, +100, ... : 20 in one second.
  fake::advanceClock(seconds(1));
  EXPECT_EQ(writtenLevels().size(), 20U);

  // The silence timer runs every 200 ms: a transcript heard now is finalized
  // at the first tick at least 1.5 s later, at +1.6 s.
  ASSERT_TRUE(fake::deliverRecognitionResult("hello", false));
  fake::advanceClock(milliseconds(1599));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{partialEvent("hello")});
  fake::advanceClock(milliseconds(1));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent("hello"), finalEvent("hello")}));
}

TEST_F(HearlineTest, FirstTicksAreDueAtOnceAfterReady) {
  newSession().start();
  fake::advanceClock(milliseconds(0));
  EXPECT_EQ(writtenEvents(), (std::vector<json>{eventOf("ready"), eventOf("level", "rms", 0.0)}));
}

// One failure state of start: how to reach it, what it calls, what it writes
// and what stays built.
struct StartFailure {
  std::string name;
  std::function<void()> arrange;
  Calls calls;
  std::string message;
  fake::LiveSpeechObjects live;
  bool tapInstalled;
  Calls stopCalls;
};

// A failing row is printed by its name.
void PrintTo(const StartFailure& row, std::ostream* out) {
  *out << row.name;
}

class StartFailureTest : public HearlineTest, public testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, WritesItsOneErrorBuildsOnlyWhatIsStatedAndWaitsForStop) {
  const StartFailure& failure = GetParam();
  failure.arrange();
  newSession().start();

  EXPECT_EQ(fake::callLog(), failure.calls);
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent(failure.message)});
  EXPECT_EQ(fake::liveSpeechObjects(), failure.live);
  EXPECT_EQ(fake::tapInstalled(), failure.tapInstalled);
  EXPECT_FALSE(fake::audioEngineRunning());
  EXPECT_EQ(fake::activeTimers(), 0U);
  EXPECT_EQ(fake::recognitionTasksCreated(), 0U);

  // Nothing retries, nothing more is written, nothing ends the process
  // (fake::ProcessExit would escape here).
  fake::clearCallLog();
  fake::advanceClock(seconds(10));
  fake::runPending();
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
  EXPECT_FALSE(fake::deliverRecognitionResult("hello", true));
  EXPECT_EQ(writtenEvents().size(), 1U);
  EXPECT_TRUE(fake::callLog().empty());

  // Until stop, which tears down what there is and writes nothing.
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(fake::callLog(), concat(failure.stopCalls, {"exitProcess(0)"}));
  EXPECT_EQ(writtenEvents().size(), 1U);
  EXPECT_EQ(fake::liveSpeechObjects(), fake::LiveSpeechObjects{});
  EXPECT_FALSE(fake::tapInstalled());
}

const Calls kToRecognizer{"speechAuthorizationStatus", "preferredLanguages",
                          "makeSpeechRecognizer(xx-XX)"};

INSTANTIATE_TEST_SUITE_P(
    States, StartFailureTest,
    testing::Values(
        StartFailure{"Denied",
                     [] { fake::setSpeechAuthorizationStatus(1); },
                     Calls{"speechAuthorizationStatus"},
                     kNotAuthorized,
                     {},
                     false,
                     {}},
        StartFailure{"Restricted",
                     [] { fake::setSpeechAuthorizationStatus(2); },
                     Calls{"speechAuthorizationStatus"},
                     kNotAuthorized,
                     {},
                     false,
                     {}},
        StartFailure{"NoRecognizer",
                     [] {
                       fake::setPreferredLanguages({"xx-XX"});
                       fake::setRecognizerAbsent("xx-XX");
                     },
                     kToRecognizer,
                     kUnavailable,
                     {},
                     false,
                     {}},
        StartFailure{"UnavailableRecognizer",
                     [] {
                       fake::setPreferredLanguages({"xx-XX"});
                       fake::setRecognizerUnavailable("xx-XX");
                     },
                     concat(kToRecognizer, {"SpeechRecognizer.isAvailable"}), kUnavailable,
                     fake::LiveSpeechObjects{1, 0, 0, 0}, false, Calls{"~SpeechRecognizer"}},
        StartFailure{
            "EngineStart",
            [] {
              fake::setPreferredLanguages({"xx-XX"});
              fake::failAudioEngineStart("Connection refused");
            },
            concat(kToRecognizer, {"SpeechRecognizer.isAvailable",
                                   "makeSpeechAudioBufferRecognitionRequest", "makeAudioEngine",
                                   "AudioEngine.inputNode", "InputNode.installTapOnBus(0, 2048)",
                                   "AudioEngine.prepare", "AudioEngine.startAndReturnError"}),
            "Audio engine failed to start: Connection refused", fake::LiveSpeechObjects{1, 1, 0, 1},
            true, stopOrderEngineFailed()}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST_F(HearlineTest, EngineFailureMessageKeepsTheDescriptionAsItIs) {
  fake::failAudioEngineStart("");
  newSession().start();
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent("Audio engine failed to start: ")});

  fake::reset();
  fake::resetSpeech();
  fake::failAudioEngineStart("Périphérique \"occupé\"\n\tà 100 %");
  newSession().start();
  EXPECT_EQ(writtenEvents(),
            std::vector<json>{
                errorEvent("Audio engine failed to start: Périphérique \"occupé\"\n\tà 100 %")});
}

// Only 1 and 2 stop start-up; 0 (not determined), 3 and any other value go on.
class AuthorizationStatusTest : public HearlineTest, public testing::WithParamInterface<int> {};

TEST_P(AuthorizationStatusTest, GoesOnAsAuthorized) {
  fake::setSpeechAuthorizationStatus(GetParam());
  newSession().start();
  EXPECT_EQ(fake::callLog(), startOrder("en-US"));
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
}

INSTANTIATE_TEST_SUITE_P(Statuses, AuthorizationStatusTest, testing::Values(0, 3, 4, -1, 1000));

TEST_F(HearlineTest, EmptyLanguageListGivesEnUs) {
  fake::setPreferredLanguages({});
  newSession().start();
  EXPECT_EQ(fake::callLog(), startOrder("en-US"));
}

TEST_F(HearlineTest, FirstLanguageIsPassedUnchanged) {
  fake::setPreferredLanguages({"zh-Hant-TW", "en-US"});
  newSession().start();
  EXPECT_EQ(fake::callLog(), startOrder("zh-Hant-TW"));
}

TEST_F(HearlineTest, FirstLanguageWithoutRecognizerIsNotReplaced) {
  fake::setPreferredLanguages({"xx-XX", "en-US", "fr-FR"});
  fake::setRecognizerAbsent("xx-XX");
  newSession().start();
  EXPECT_EQ(fake::callLog(), kToRecognizer);
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent(kUnavailable)});
}

TEST_F(HearlineTest, FirstLanguageWithUnavailableRecognizerIsNotReplaced) {
  fake::setPreferredLanguages({"xx-XX", "en-US"});
  fake::setRecognizerUnavailable("xx-XX");
  newSession().start();
  EXPECT_EQ(fake::callLog(), concat(kToRecognizer, {"SpeechRecognizer.isAvailable"}));
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent(kUnavailable)});
}

// --- Stop ----------------------------------------------------------------------

TEST_F(HearlineTest, StopFromListeningFollowsTheStopOrder) {
  startListening();
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(fake::callLog(), concat(stopOrderListening(), {"exitProcess(0)"}));
  EXPECT_TRUE(fake::standardOutputWrites().empty());
  EXPECT_EQ(fake::liveSpeechObjects(), fake::LiveSpeechObjects{});
  EXPECT_EQ(fake::activeTimers(), 0U);
  EXPECT_FALSE(fake::tapInstalled());
  EXPECT_FALSE(fake::audioEngineRunning());

  // Nothing runs afterwards: no tick, no buffer, no result.
  fake::advanceClock(seconds(5));
  EXPECT_FALSE(fake::deliverAudioBuffer(fake::floatBuffer({{1.0F}})));
  EXPECT_FALSE(fake::deliverRecognitionResult("hello", true));
  EXPECT_TRUE(fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, StopWhenNothingWasEverStartedCallsNothing) {
  newSession();
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(fake::callLog(), Calls{"exitProcess(0)"});
  EXPECT_TRUE(fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, StopDoesNotFinalizeAPendingTranscript) {
  startListening();
  ASSERT_TRUE(fake::deliverRecognitionResult("hello", false));
  fake::advanceClock(milliseconds(1400));
  fake::clearCallLog();
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(fake::callLog(), concat(stopOrderListening(), {"exitProcess(0)"}));
  fake::advanceClock(seconds(5));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{partialEvent("hello")});
}

TEST_F(HearlineTest, StopDoesNotRepeatAFinalResultEither) {
  startListening();
  ASSERT_TRUE(fake::deliverRecognitionResult("hello", true));
  session_->stop();
  fake::advanceClock(seconds(5));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{finalEvent("hello")});
}

TEST_F(HearlineTest, StopWritesNothingEvenWithBuffersAndResultsBehind) {
  startListening();
  ASSERT_TRUE(fake::deliverAudioBuffer(fake::floatBuffer({{0.5F, -0.5F}})));
  ASSERT_TRUE(fake::deliverRecognitionError(2, "broken"));
  fake::clearStandardOutput();
  session_->stop();
  EXPECT_TRUE(fake::standardOutputWrites().empty());
}

}  // namespace
}  // namespace hearline_test

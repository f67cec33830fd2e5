// STTSession start and stop: the orders of calls where the order is the
// contract, the failure states and what each builds, the language chosen, and
// stop from every state.
// Threads: the test thread drives the session through the fakes; a fake
// recognition task may deliver from a thread of its own, through the fakes'
// locks.
#include <functional>
#include <ostream>

#include "tests/unit/eventually.h"
#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

using Calls = std::vector<std::string>;
using platform::fake::LiveSpeechObjects;

// --- Start ---------------------------------------------------------------------

TEST_F(HearlineTest, ConstructorBuildsNoSpeechOrAudioObject) {
  session_ = std::make_shared<STTSession>();
  EXPECT_EQ(platform::fake::liveSpeechObjects(), LiveSpeechObjects{});
  EXPECT_EQ(platform::fake::activeTimers(), 0U);
  EXPECT_TRUE(platform::fake::recognizerLocales().empty());
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, StartFollowsTheStartOrderAndWritesReady) {
  platform::fake::setPreferredLanguages({"fr-FR", "en-US"});
  newSession().start();

  // The steps of start in their fixed order; "ready" is the one line
  // written, after them all (nothing written can precede it: the timers'
  // first ticks have not run).
  EXPECT_TRUE(inOrder(platform::fake::callLog(), startOrder("fr-FR")));
  EXPECT_EQ(platform::fake::standardOutputWrites(),
            std::vector<std::string>{"{\"type\":\"ready\"}\n"});

  EXPECT_EQ(platform::fake::liveSpeechObjects(), (LiveSpeechObjects{1, 1, 1, 1}));
  EXPECT_TRUE(platform::fake::tapInstalled());
  EXPECT_TRUE(platform::fake::audioEngineRunning());
  EXPECT_EQ(platform::fake::activeTimers(), 2U);
  EXPECT_EQ(platform::fake::recognitionTasksCreated(), 1U);
  // The request asks for partial results, for dictation.
  const platform::fake::RequestSettings settings = platform::fake::latestRequestSettings();
  EXPECT_EQ(settings.reportsPartialResults, true);
  EXPECT_EQ(settings.taskHint, platform::SpeechTaskHint::dictation);
}

// A task that reports a failure the moment it is made: the host still reads
// "ready" first, since an error before it would read as a failed start.
TEST_F(HearlineTest, NothingTheTaskSaysComesBeforeReady) {
  platform::fake::deliverOnTaskStart(
      {std::nullopt, platform::SpeechRecognitionError{2, "No model"}});
  newSession().start();
  // The failure comes from a thread of the fake's own.
  EXPECT_TRUE(
      unit_test::eventually([] { return platform::fake::standardOutputWrites().size() >= 2; }));
  EXPECT_EQ(writtenEvents(), (std::vector<json>{eventOf("ready"), errorEvent("No model")}));
}

TEST_F(HearlineTest, TimersTickAtOnceThenEvery50And200Milliseconds) {
  startListening();
  // Level ticks at +50, +100, ... : 20 in one second.
  platform::fake::advanceClock(seconds(1));
  // 1000 / 50 = 20. The tick at 0 ms was already run and cleared by startListening.
  EXPECT_EQ(writtenLevels().size(), 20U);

  // The silence timer runs every 200 ms: a transcript heard now is finalized
  // at the first tick at least 1.5 s later, at +1.6 s.
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", false));
  // The result arrives at 1.0 s, right on a silence tick, so later ones come 200 ms apart from
  // there. The tick 1.4 s after it is too early and the next is at 1.6 s, so 1599 ms stops just
  // short of it.
  platform::fake::advanceClock(milliseconds(1599));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{partialEvent("hello")});
  platform::fake::advanceClock(milliseconds(1));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent("hello"), finalEvent("hello")}));
}

TEST_F(HearlineTest, FirstTicksAreDueAtOnceAfterReady) {
  newSession().start();
  // Advancing by zero runs the timers that are already due. The silence timer ticks too but has no
  // transcript to finalize, so only a level is added.
  platform::fake::advanceClock(milliseconds(0));
  EXPECT_EQ(writtenEvents(), (std::vector<json>{eventOf("ready"), eventOf("level", "rms", 0.0)}));
}

// One failure state of start: how to reach it, what it writes and what stays
// built.
struct StartFailure {
  std::string name;
  std::function<void()> arrange;
  std::string message;
  LiveSpeechObjects live;
  bool tapInstalled;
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

  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent(failure.message)});
  EXPECT_EQ(platform::fake::liveSpeechObjects(), failure.live);
  EXPECT_EQ(platform::fake::tapInstalled(), failure.tapInstalled);
  EXPECT_FALSE(platform::fake::audioEngineRunning());
  EXPECT_EQ(platform::fake::activeTimers(), 0U);
  EXPECT_EQ(platform::fake::recognitionTasksCreated(), 0U);

  // Nothing retries, nothing more is built or written, nothing ends the
  // process (platform::fake::ProcessExit would escape here).
  const std::size_t asked = platform::fake::recognizerLocales().size();
  platform::fake::advanceClock(seconds(10));
  platform::fake::runPending();
  EXPECT_FALSE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{1.0F}})));
  EXPECT_FALSE(platform::fake::deliverRecognitionResult("hello", true));
  EXPECT_EQ(writtenEvents().size(), 1U);
  EXPECT_EQ(platform::fake::recognizerLocales().size(), asked);
  EXPECT_EQ(platform::fake::liveSpeechObjects(), failure.live);
  EXPECT_EQ(platform::fake::recognitionTasksCreated(), 0U);

  // Until stop, which tears down what there is and writes nothing.
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(writtenEvents().size(), 1U);
  EXPECT_EQ(platform::fake::liveSpeechObjects(), LiveSpeechObjects{});
  EXPECT_FALSE(platform::fake::tapInstalled());
}

INSTANTIATE_TEST_SUITE_P(
    States, StartFailureTest,
    testing::Values(StartFailure{"Denied",
                                 [] { platform::fake::setSpeechAuthorizationStatus(1); },
                                 kNotAuthorized,
                                 {},
                                 false},
                    StartFailure{"Restricted",
                                 [] { platform::fake::setSpeechAuthorizationStatus(2); },
                                 kNotAuthorized,
                                 {},
                                 false},
                    StartFailure{"NoRecognizer",
                                 [] {
                                   platform::fake::setPreferredLanguages({"xx-XX"});
                                   platform::fake::setRecognizerAbsent("xx-XX");
                                 },
                                 kUnavailable,
                                 {},
                                 false},
                    StartFailure{"UnavailableRecognizer",
                                 [] {
                                   platform::fake::setPreferredLanguages({"xx-XX"});
                                   platform::fake::setRecognizerUnavailable("xx-XX");
                                 },
                                 kUnavailable, LiveSpeechObjects{1, 0, 0, 0}, false},
                    StartFailure{"EngineStart",
                                 [] {
                                   platform::fake::setPreferredLanguages({"xx-XX"});
                                   platform::fake::failAudioEngineStart("Connection refused");
                                 },
                                 "Audio engine failed to start: Connection refused",
                                 LiveSpeechObjects{1, 1, 0, 1}, true}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST_F(HearlineTest, EngineFailureMessageKeepsTheDescriptionAsItIs) {
  platform::fake::failAudioEngineStart("");
  newSession().start();
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent("Audio engine failed to start: ")});

  // The first session is still alive during these resets and is replaced by the next newSession.
  // Without them its error would remain in the output and the last comparison would see two
  // events.
  platform::fake::reset();
  platform::fake::resetSpeech();
  // Quotes, a line feed, a tab and accented letters must survive the trip through JSON. The line
  // feed has to be escaped, because writtenEvents accepts only one raw line feed per write, at its
  // end.
  platform::fake::failAudioEngineStart("Périphérique \"occupé\"\n\tà 100 %");
  newSession().start();
  EXPECT_EQ(writtenEvents(),
            std::vector<json>{
                errorEvent("Audio engine failed to start: Périphérique \"occupé\"\n\tà 100 %")});
}

// Only 1 and 2 stop start-up; 0 (not determined), 3 and any other value go on
// to "ready", with everything built.
TEST_F(HearlineTest, EveryStatusButDeniedAndRestrictedGoesOnAsAuthorized) {
  for (const int status : {0, 3, 4, -1, 1000}) {
    SCOPED_TRACE(status);
    platform::fake::resetSpeech();
    platform::fake::clearStandardOutput();
    platform::fake::setSpeechAuthorizationStatus(status);
    newSession().start();
    EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
    EXPECT_EQ(platform::fake::liveSpeechObjects(), (LiveSpeechObjects{1, 1, 1, 1}));
    EXPECT_EQ(platform::fake::recognizerLocales(), Calls{"en-US"});
    session_->stop();
  }
}

// The recognizer is asked for the first preferred language as it is, or for
// en-US when there is none; one without a usable recognizer is not replaced
// by the next.
TEST_F(HearlineTest, TheRecognizerIsForTheFirstLanguageAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    std::function<void()> arrange;
    std::string asked;
    json written;
  };
  const Case cases[] = {
      {"no language", {}, [] {}, "en-US", eventOf("ready")},
      {"as it is", {"zh-Hant-TW", "en-US"}, [] {}, "zh-Hant-TW", eventOf("ready")},
      {"none for it",
       {"xx-XX", "en-US", "fr-FR"},
       [] { platform::fake::setRecognizerAbsent("xx-XX"); },
       "xx-XX",
       errorEvent(kUnavailable)},
      {"unavailable",
       {"xx-XX", "en-US"},
       [] { platform::fake::setRecognizerUnavailable("xx-XX"); },
       "xx-XX",
       errorEvent(kUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::resetSpeech();
    platform::fake::clearStandardOutput();
    platform::fake::setPreferredLanguages(c.languages);
    c.arrange();
    newSession().start();
    EXPECT_EQ(platform::fake::recognizerLocales(), Calls{c.asked});
    EXPECT_EQ(writtenEvents(), std::vector<json>{c.written});
    session_->stop();
  }
}

// --- Stop ----------------------------------------------------------------------

// The steps of stop in their fixed order, the recognizer last, then the
// exit.
TEST_F(HearlineTest, StopFromListeningFollowsTheStopOrder) {
  startListening();
  EXPECT_EQ(stopAndExitStatus(), 0);
  Calls stopThenExit = stopOrderListening();
  stopThenExit.emplace_back("exitProcess(0)");
  const Calls log = platform::fake::callLog();
  EXPECT_TRUE(inOrder(log, stopThenExit));
  // The tap owned the request: it goes no sooner than the tap.
  EXPECT_TRUE(inOrder(log, {"InputNode.removeTapOnBus(0)", "~Request"}));
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
  EXPECT_EQ(platform::fake::activeTimers(), 0U);
  EXPECT_FALSE(platform::fake::tapInstalled());
  EXPECT_FALSE(platform::fake::audioEngineRunning());

  // Nothing runs afterwards: no tick, no buffer, no result.
  platform::fake::advanceClock(seconds(5));
  EXPECT_FALSE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{1.0F}})));
  EXPECT_FALSE(platform::fake::deliverRecognitionResult("hello", true));
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, StopWhenNothingWasEverStartedExitsZeroAndWritesNothing) {
  newSession();
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
  EXPECT_EQ(platform::fake::liveSpeechObjects(), LiveSpeechObjects{});
}

TEST_F(HearlineTest, StopDoesNotFinalizeAPendingTranscript) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", false));
  platform::fake::advanceClock(milliseconds(1400));
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(platform::fake::liveSpeechObjects(), LiveSpeechObjects{});
  platform::fake::advanceClock(seconds(5));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{partialEvent("hello")});
}

TEST_F(HearlineTest, StopDoesNotRepeatAFinalResultEither) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", true));
  // Stops the session without ending the process, since only the events matter here.
  session_->stop();
  platform::fake::advanceClock(seconds(5));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{finalEvent("hello")});
}

TEST_F(HearlineTest, StopWritesNothingEvenWithBuffersAndResultsBehind) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{0.5F, -0.5F}})));
  ASSERT_TRUE(platform::fake::deliverRecognitionError(2, "broken"));
  // Removes what the error has written, so anything found afterwards comes from stop. The level
  // set by the buffer is still waiting for a tick, and stop must not write it out.
  platform::fake::clearStandardOutput();
  session_->stop();
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

}  // namespace
}  // namespace hearline

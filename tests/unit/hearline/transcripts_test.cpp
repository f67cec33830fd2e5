// Transcript results and silence finalization, with the fake clock.
//
// Time in these tests: startListening leaves the clocks where the session
// started (t0), with the first silence tick run; the silence check then runs
// at t0 + 200 ms, + 400 ms, ... A transcript heard at t is finalized at the
// first tick at or after t + 1.5 s.
#include <functional>
#include <optional>
#include <ostream>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

using platform::SpeechRecognitionError;
using platform::SpeechRecognitionResult;
using platform::fake::RecognitionDelivery;

// These four helpers fill the two optionals of a delivery, the result first and the error second,
// so that the table can reach every combination: either one alone, both at once, or nothing at
// all.
RecognitionDelivery result(const std::string& text, bool isFinal) {
  return {SpeechRecognitionResult{text, isFinal}, std::nullopt};
}
RecognitionDelivery error(long code, const std::string& description) {
  return {std::nullopt, SpeechRecognitionError{code, description}};
}
// The result is marked final here on purpose of the rows using it: when such a row sends no
// transcript, even a final result has given way to the error beside it.
RecognitionDelivery both(long code, const std::string& description, const std::string& text) {
  return {SpeechRecognitionResult{text, true}, SpeechRecognitionError{code, description}};
}
RecognitionDelivery neither() {
  return {std::nullopt, std::nullopt};
}

// One row of the transition table: from Idle or from Pending("old", heard at
// t0), one delivery at t0 + 1 s, what it sends at once, and what is pending
// afterwards (text, and whether its time is the delivery's or still t0).
struct Transition {
  std::string name;
  bool fromPending;
  RecognitionDelivery delivery;
  // Compared whole and in order, so an extra event fails the row as surely as a missing one.
  std::vector<json> sent;
  // No value means that nothing is pending, and the test then expects silence instead of a final.
  std::optional<std::string> pendingAfter;
  // Read only when pendingAfter holds a text; in the other rows its false says nothing.
  bool heardAtDelivery;
};

// A failing row is printed by its name.
void PrintTo(const Transition& row, std::ostream* out) {
  *out << row.name;
}

// The parameter is added in a class of its own, so the plain TEST_F cases below can go on using
// HearlineTest without one.
class TransitionTest : public HearlineTest, public testing::WithParamInterface<Transition> {};

TEST_P(TransitionTest, SendsAndLeavesPending) {
  const Transition& row = GetParam();
  startListening();
  if (row.fromPending) {
    // Heard at t0, so at the delivery "old" is 1 s old: still pending, as it is not due before the
    // tick at t0 + 1.6 s.
    ASSERT_TRUE(platform::fake::deliverRecognitionResult("old", false));
  }
  platform::fake::advanceClock(seconds(1));
  // Drops the partial event that "old" caused, so that row.sent lists only what the delivery
  // itself sends.
  platform::fake::clearStandardOutput();

  ASSERT_TRUE(platform::fake::deliverRecognition(row.delivery));
  EXPECT_EQ(eventsBesidesLevel(), row.sent);
  // From here on, whatever is read was sent by the silence check and not by the delivery.
  platform::fake::clearStandardOutput();

  if (!row.pendingAfter) {
    // Far longer than the 1.5 s of silence, so a transcript wrongly left pending would show up as
    // a final.
    platform::fake::advanceClock(seconds(5));
    EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{});
    return;
  }
  // Heard at t0 + 1 s: finalized at the tick at t0 + 2.6 s; heard at t0: at
  // the tick at t0 + 1.6 s. Nothing before.
  const milliseconds quietUntilFinal = row.heardAtDelivery ? milliseconds(1500) : milliseconds(500);
  // Both waits end between two ticks. Heard at the delivery: the clock is at t0 + 2.5 s, and the
  // last tick, at t0 + 2.4 s, saw an age of 1.4 s. Heard at t0: the clock is at t0 + 1.5 s, and
  // the last tick was at t0 + 1.4 s. The next 100 ms reach the tick that finalizes.
  platform::fake::advanceClock(quietUntilFinal);
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{});
  platform::fake::advanceClock(milliseconds(100));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{finalEvent(*row.pendingAfter)});
  // Idle again: later ticks send nothing.
  platform::fake::advanceClock(seconds(5));
  // The output was not cleared after the final, so the same single event is expected; a repeated
  // final would make the list longer.
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{finalEvent(*row.pendingAfter)});
}

// Mixes ASCII blanks with Unicode ones, so trimming that knows only ASCII would leave some text
// and fail the rows that expect this to count as empty.
const std::string kBlank = " \t\r\n\u00A0\u2028\u3000\u0085";

// The rules the rows pin down: text is trimmed at its ends but not inside, and blank text counts
// as no result. Errors 1 and 216 send nothing, while other codes, 0 and -216 among them, send
// their description, even an empty one. An error hides a result delivered with it. A final result
// stays pending just as a partial does. Only a result with text replaces what is pending and
// restarts its time, even when the text is the same; errors and blanks leave "old" due as before.
INSTANTIATE_TEST_SUITE_P(
    Table, TransitionTest,
    testing::Values(
        // From Idle.
        Transition{
            "IdlePartial", false, result("hello", false), {partialEvent("hello")}, "hello", true},
        Transition{"IdleFinal", false, result("hello", true), {finalEvent("hello")}, "hello", true},
        Transition{"IdleTrimmed",
                   false,
                   result("  hello world \n", false),
                   {partialEvent("hello world")},
                   "hello world",
                   true},
        Transition{"IdleTrimmedUnicode",
                   false,
                   result("\u00A0\u2003h\u00E9llo  w\u00F6rld\u2029\t", true),
                   {finalEvent("h\u00E9llo  w\u00F6rld")},
                   "h\u00E9llo  w\u00F6rld",
                   true},
        Transition{"IdleEmpty", false, result("", false), {}, std::nullopt, false},
        Transition{"IdleEmptyFinal", false, result("", true), {}, std::nullopt, false},
        Transition{"IdleBlank", false, result(kBlank, true), {}, std::nullopt, false},
        Transition{"IdleNeither", false, neither(), {}, std::nullopt, false},
        Transition{"IdleError1", false, error(1, "one"), {}, std::nullopt, false},
        Transition{"IdleError216", false, error(216, "cancelled"), {}, std::nullopt, false},
        Transition{
            "IdleError216WithResult", false, both(216, "x", "hello"), {}, std::nullopt, false},
        Transition{"IdleError1WithResult", false, both(1, "x", "hello"), {}, std::nullopt, false},
        Transition{"IdleError2",
                   false,
                   error(2, "Recognition failed"),
                   {errorEvent("Recognition failed")},
                   std::nullopt,
                   false},
        Transition{"IdleError2WithResult",
                   false,
                   both(2, "Recognition failed", "hello"),
                   {errorEvent("Recognition failed")},
                   std::nullopt,
                   false},
        Transition{
            "IdleErrorZero", false, error(0, "zero"), {errorEvent("zero")}, std::nullopt, false},
        Transition{"IdleErrorNegative",
                   false,
                   error(-216, "minus"),
                   {errorEvent("minus")},
                   std::nullopt,
                   false},
        Transition{"IdleErrorEmptyDescription",
                   false,
                   error(203, ""),
                   {errorEvent("")},
                   std::nullopt,
                   false},
        // From Pending("old", t0).
        Transition{
            "PendingPartial", true, result("new", false), {partialEvent("new")}, "new", true},
        Transition{"PendingFinal", true, result("new", true), {finalEvent("new")}, "new", true},
        Transition{
            "PendingSameText", true, result(" old ", false), {partialEvent("old")}, "old", true},
        Transition{"PendingEmpty", true, result("", false), {}, "old", false},
        Transition{"PendingBlankFinal", true, result(kBlank, true), {}, "old", false},
        Transition{"PendingNeither", true, neither(), {}, "old", false},
        Transition{"PendingError1", true, error(1, "one"), {}, "old", false},
        Transition{"PendingError216WithResult", true, both(216, "x", "new"), {}, "old", false},
        Transition{"PendingError2", true, error(2, "Boom"), {errorEvent("Boom")}, "old", false},
        Transition{"PendingError2WithResult",
                   true,
                   both(2, "Boom", "new"),
                   {errorEvent("Boom")},
                   "old",
                   false}),
    [](const testing::TestParamInfo<Transition>& info) { return info.param.name; });

// A transcript is final at the first tick whose wall clock reads 1.5 s or
// more after it was heard; a tick short of that, by any amount, leaves it.
TEST_F(HearlineTest, FinalizesAtOnePointFiveSecondsAndNotBefore) {
  struct Case {
    const char* name;
    // How far past the moment of hearing the wall clock reads when the tick runs; in nanoseconds,
    // to allow the case that misses by just one.
    std::chrono::nanoseconds atTick;
    bool final;
  };
  const Case cases[] = {
      {"exactly 1.5 s", milliseconds(1500), true},
      {"1.49 s", milliseconds(1490), false},
      {"a nanosecond short", std::chrono::nanoseconds(1'499'999'999), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest sets the fixture up once per test, so each case renews it by hand to start with a
    // new session and empty output. The last SetUp is paired with GoogleTest's own TearDown.
    TearDown();
    SetUp();
    startListening();
    const platform::WallTime heard = platform::wallClockNow();
    ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", false));
    // The next silence tick is 200 ms away.
    platform::fake::setWallClock(heard + c.atTick - milliseconds(200));
    // For "1.49 s" the wall clock was put at heard + 1.29 s, and these 200 ms bring it to heard +
    // 1.49 s just as the tick runs. Setting the wall clock moves no tick, so the two can be chosen
    // apart.
    platform::fake::advanceClock(milliseconds(200));
    ASSERT_EQ(platform::wallClockNow(), heard + c.atTick);
    const std::vector<json> both{partialEvent("hello"), finalEvent("hello")};
    const std::vector<json> partialOnly{partialEvent("hello")};
    EXPECT_EQ(eventsBesidesLevel(), c.final ? both : partialOnly);
    // In the "1.49 s" case the following tick reads heard + 1.69 s, which is enough.
    if (!c.final) {
      // The tick after it, 200 ms on, does.
      platform::fake::advanceClock(milliseconds(200));
      EXPECT_EQ(eventsBesidesLevel(), both);
    }
  }
}

TEST_F(HearlineTest, PartialThenSilenceGivesExactlyOneFinal) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", false));
  // Covers 50 ticks: the eighth, at t0 + 1.6 s, writes the final, and the 42 after it must add
  // nothing.
  platform::fake::advanceClock(seconds(10));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent("hello"), finalEvent("hello")}));
}

// A final result is written on arrival and also kept pending, so the silence check writes the same
// text a second time, and then no more.
TEST_F(HearlineTest, FinalResultIsSentAtOnceAndAgainBySilence) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", true));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{finalEvent("hello")});
  // One millisecond before the tick at t0 + 1.6 s; the last one run, at t0 + 1.4 s, was too early.
  platform::fake::advanceClock(milliseconds(1599));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{finalEvent("hello")});
  platform::fake::advanceClock(milliseconds(1));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{finalEvent("hello"), finalEvent("hello")}));
  platform::fake::advanceClock(seconds(10));
  EXPECT_EQ(eventsBesidesLevel().size(), 2U);
}

// The newer text takes the place of "hello" at t0 + 1 s, before the tick at t0 + 1.6 s that would
// have repeated it. The only final from silence is therefore the newer one, at t0 + 2.6 s.
TEST_F(HearlineTest, NewerResultPreventsTheSecondFinal) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", true));
  platform::fake::advanceClock(seconds(1));
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello there", false));
  platform::fake::advanceClock(seconds(5));
  EXPECT_EQ(eventsBesidesLevel(),
            (std::vector<json>{finalEvent("hello"), partialEvent("hello there"),
                               finalEvent("hello there")}));
}

TEST_F(HearlineTest, PartialsEverySecondForTenSecondsFinalizeOnlyAfterTheLast) {
  startListening();
  std::vector<json> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string text = "words " + std::to_string(i);
    ASSERT_TRUE(platform::fake::deliverRecognitionResult(text, false));
    expected.push_back(partialEvent(text));
    // No advance after the last partial, so the clock stands at t0 + 9 s, the moment "words 9" was
    // heard.
    if (i < 9) {
      platform::fake::advanceClock(seconds(1));
    }
  }
  EXPECT_EQ(eventsBesidesLevel(), expected);
  // Up to t0 + 10.599 s: the tick at t0 + 10.4 s finds the text 1.4 s old, and the one at t0 +
  // 10.6 s finalizes it.
  platform::fake::advanceClock(milliseconds(1599));
  EXPECT_EQ(eventsBesidesLevel(), expected);
  platform::fake::advanceClock(milliseconds(1));
  expected.push_back(finalEvent("words 9"));
  EXPECT_EQ(eventsBesidesLevel(), expected);
}

TEST_F(HearlineTest, ClockSetBackDelaysFinalization) {
  startListening();
  const platform::WallTime heard = platform::wallClockNow();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", false));
  platform::fake::setWallClock(heard - seconds(10));
  // The wall clock reads heard + 1.4 s at t0 + 11.4 s and heard + 1.6 s at t0 + 11.6 s.
  platform::fake::advanceClock(milliseconds(11400));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{partialEvent("hello")});
  platform::fake::advanceClock(milliseconds(200));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent("hello"), finalEvent("hello")}));
}

TEST_F(HearlineTest, ClockSetForwardFinalizesAtTheNextTick) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("hello", false));
  platform::fake::setWallClock(platform::wallClockNow() + seconds(60));
  // The jump alone writes nothing; it takes a tick to notice that the text is now 60.2 s old.
  platform::fake::advanceClock(milliseconds(200));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent("hello"), finalEvent("hello")}));
}

TEST_F(HearlineTest, AfterFinalizationTicksSendNothingUntilTheNextResult) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("one", false));
  // Long enough for the final of "one" at t0 + 1.6 s, which the clearing then removes along with
  // its partial.
  platform::fake::advanceClock(seconds(2));
  platform::fake::clearStandardOutput();
  platform::fake::advanceClock(seconds(10));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{});
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("two", false));
  platform::fake::advanceClock(seconds(2));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent("two"), finalEvent("two")}));
}

// The recognizer learns each final the silence check writes, once, so that
// its next results hold only the words after it.
TEST_F(HearlineTest, TheRequestHearsOfEachFinalTheSilenceCheckWrites) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("one", false));
  platform::fake::advanceClock(seconds(1));
  // A partial alone tells the recognizer nothing; "one" is not final yet at t0 + 1 s.
  EXPECT_EQ(platform::fake::finalizedTranscripts(), std::vector<std::string>{});
  platform::fake::advanceClock(seconds(5));
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("  two  ", false));
  platform::fake::advanceClock(seconds(5));
  // "two" arrives trimmed, in the form the final event carries, and the many ticks after each
  // final add no second entry.
  EXPECT_EQ(platform::fake::finalizedTranscripts(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(HearlineTest, ErrorsDoNotStopTheSession) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverRecognitionError(2, "first"));
  ASSERT_TRUE(platform::fake::deliverRecognitionError(2, "second"));
  ASSERT_TRUE(platform::fake::deliverRecognitionResult("still here", false));
  platform::fake::advanceClock(seconds(2));
  EXPECT_EQ(eventsBesidesLevel(),
            (std::vector<json>{errorEvent("first"), errorEvent("second"),
                               partialEvent("still here"), finalEvent("still here")}));
  // Levels still being written, the engine running and a single recognition task together show
  // that the errors neither ended the session nor made it start recognition again.
  EXPECT_GT(writtenLevels().size(), 0U);
  EXPECT_TRUE(platform::fake::audioEngineRunning());
  EXPECT_EQ(platform::fake::recognitionTasksCreated(), 1U);
}

TEST_F(HearlineTest, TextsWithJsonSpecialCharactersComeBackExactly) {
  startListening();
  // Holds characters JSON must escape, and UTF-8 sequences of two, three and four bytes; the last
  // lies beyond U+FFFF and would need a surrogate pair if escaped. There is no blank at either
  // end, so trimming leaves the text whole.
  const std::string text = "say \"hi\" \\ to\tall\nof \u00E9t\u00E9 \u65E5\u672C \U0001F600 /";
  ASSERT_TRUE(platform::fake::deliverRecognitionResult(text, false));
  // Code 7 is not one of the silent ones, so the same text also passes through an error's
  // description.
  ASSERT_TRUE(platform::fake::deliverRecognitionError(7, text));
  EXPECT_EQ(eventsBesidesLevel(), (std::vector<json>{partialEvent(text), errorEvent(text)}));
}

TEST_F(HearlineTest, ResultsAfterTheSessionIsGoneSendNothing) {
  startListening();
  // A copy of the handler outlives the session, like a callback that comes late, so it must not
  // reach into the destroyed object.
  const platform::SpeechResultHandler handler = platform::fake::installedResultHandler();
  ASSERT_TRUE(handler);
  session_.reset();
  const SpeechRecognitionResult hello{"hello", true};
  const SpeechRecognitionError failure{2, "gone"};
  handler(&hello, nullptr);
  handler(nullptr, &failure);
  handler(&hello, &failure);
  // Gives a silence tick that had outlived the session time to show itself. The check then looks
  // at raw writes, so a stray level would fail it too.
  platform::fake::advanceClock(seconds(5));
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, NoResultAfterCancelReachesTheSession) {
  startListening();
  session_->stop();
  // Here the session object still exists but is stopped, and the delivery itself reports that
  // nobody took it.
  EXPECT_FALSE(platform::fake::deliverRecognitionResult("late", true));
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

}  // namespace
}  // namespace hearline

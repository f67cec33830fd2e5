// Process entry and the control loop: which lines stop, which are
// ignored, that nothing is read after the stop line, and that start always
// runs before stopAndExit.
// Threads: the test thread runs the fake main queue; in the test of
// hearlineMain a second thread runs the background reader. They share only
// the fakes, behind their locks.
#include <algorithm>
#include <ostream>
#include <thread>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

using Calls = std::vector<std::string>;

// What main does, driven by hand: launch, then let the reader run to its end
// before the main queue runs a single task, then run the main queue until the
// process exits. Gives the exit status.
int runReaderFirst(const std::shared_ptr<STTSession>& session) {
  launchHearline(session);
  EXPECT_EQ(platform::fake::runBackgroundTasks(), 1U);
  return exitStatusOf([] { platform::fake::runMainQueue(); });
}

// A run that reached "ready" and was then stopped: it wrote "ready" alone,
// and nothing it built is left.
void expectStartedThenStopped() {
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
  EXPECT_EQ(platform::fake::recognitionTasksCreated(), 1U);
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
  EXPECT_EQ(platform::fake::activeTimers(), 0U);
  EXPECT_FALSE(platform::fake::tapInstalled());
}

struct InputCase {
  std::string name;
  std::vector<std::string> chunks;
  // Reads of standard input the reader makes before it posts stopAndExit.
  std::size_t reads;
};

// A failing row is printed by its name.
void PrintTo(const InputCase& row, std::ostream* out) {
  *out << row.name;
}

// An ignored line, then a stop line: two reads show the first did not stop.
InputCase ignored(std::string name, std::string line) {
  return InputCase{std::move(name), {std::move(line), "stop\n", "after\n"}, 2};
}

class InputLineTest : public HearlineTest, public testing::WithParamInterface<InputCase> {};

TEST_P(InputLineTest, StopsWithStatusZeroOnlyAtTheStopLineAndReadsNothingMore) {
  platform::fake::setStandardInput(GetParam().chunks);
  session_ = std::make_shared<STTSession>();

  EXPECT_EQ(runReaderFirst(session_), 0);
  EXPECT_EQ(platform::fake::standardInputReads(), GetParam().reads);
  expectStartedThenStopped();
}

// One line per chunk, so that the count of reads shows where reading stopped;
// the chunk "after\n" behind a stop line must never be read.
INSTANTIATE_TEST_SUITE_P(
    StopLines, InputLineTest,
    testing::Values(
        InputCase{"Plain", {"stop\n", "after\n"}, 1}, InputCase{"Upper", {"STOP\n", "after\n"}, 1},
        InputCase{"Mixed", {"sToP\n", "after\n"}, 1},
        InputCase{"Capitalised", {"Stop\n", "after\n"}, 1},
        InputCase{"Spaces", {"   stop  \n", "after\n"}, 1},
        InputCase{"Tabs", {"\tstop\t\n", "after\n"}, 1},
        InputCase{"TabThenCrLf", {"\tSTOP\r\n", "after\n"}, 1},
        InputCase{"NoBreakSpaces", {"\u00A0stop\u00A0\n", "after\n"}, 1},
        InputCase{"OtherSeparators", {"\u2003\u3000Stop\u2028\u2029\u0085\n", "after\n"}, 1},
        InputCase{"VerticalTabAndFormFeed", {"\v\fstop\v\f\n", "after\n"}, 1},
        InputCase{"CrLf", {"stop\r\n", "after\n"}, 1},
        InputCase{"SpacesAndCrLf", {"  StOp \r\n", "after\n"}, 1},
        InputCase{"LastLineWithoutLineFeed", {"stop"}, 2},
        InputCase{"LastLineWithoutLineFeedMixed", {" \tSTOP "}, 2},
        InputCase{"AfterIgnoredLines", {"hello\n", "\n", "stop now\n", "stop\n", "after\n"}, 4},
        InputCase{"EndOfInput", {"hello\n"}, 2}, InputCase{"EndOfInputAtOnce", {}, 1},
        InputCase{"EndOfInputAfterPartialLine", {"sto"}, 2},
        // A line and a character may be cut anywhere between reads.
        InputCase{
            "SplitAcrossReads", {" \xE2\x80", "\xA8St", "op\xC2", "\xA0\r", "\n", "after\n"}, 5}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    IgnoredLines, InputLineTest,
    testing::Values(ignored("FurtherWord", "stop now\n"), ignored("PartOfTheWord", "sto\n"),
                    ignored("SplitWord", "s top\n"), ignored("Empty", "\n"),
                    ignored("EmptyCrLf", "\r\n"), ignored("Blank", " \t \n"),
                    ignored("Doubled", "stopstop\n"), ignored("Punctuated", "stop.\n"),
                    ignored("Quoted", "\"stop\"\n"), ignored("Json", "{\"action\":\"stop\"}\n"),
                    // U+200B is not white space (category Cf), so it stays.
                    ignored("ZeroWidthSpace", "\u200Bstop\n"),
                    // Long s lower-cases to itself; only case folding makes it "s".
                    ignored("LongS", "\u017Ftop\n"),
                    ignored("FullWidth", "\uFF33\uFF34\uFF2F\uFF30\n"),
                    // Invalid UTF-8 reads as U+FFFD, which is not white space.
                    ignored("InvalidUtf8", "stop\xFF\n"),
                    ignored("SequenceCutByTheLineEnd", "stop\xC2\n"),
                    ignored("SurrogateEncoded", "stop\xED\xA0\x80\n"),
                    ignored("LoneCarriageReturnInside", "st\rop\n"),
                    ignored("NulAfter", std::string("stop\0\n", 6))),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

TEST(IsStopLine, TrimsAndLowerCases) {
  EXPECT_TRUE(isStopLine("stop"));
  EXPECT_TRUE(isStopLine("STOP"));
  EXPECT_TRUE(isStopLine(" \t\u00A0sTop\u2029 "));
  EXPECT_FALSE(isStopLine(""));
  EXPECT_FALSE(isStopLine("stop now"));
  EXPECT_FALSE(isStopLine("s top"));
  EXPECT_FALSE(isStopLine("\u212Atop"));  // KELVIN SIGN lower-cases to "k", never to "s"
  EXPECT_FALSE(isStopLine("St\u00D6p"));  // O with diaeresis stays outside ASCII
}

TEST_F(HearlineTest, ImmediateEndOfInputStillRunsStartFirst) {
  platform::fake::setStandardInput({});
  session_ = std::make_shared<STTSession>();

  // The reader has posted stopAndExit before the main queue ran anything:
  // the start task and stopAndExit wait, in that order.
  launchHearline(session_);
  platform::fake::runBackgroundTasks();
  EXPECT_EQ(platform::fake::pendingMainQueueTasks(), 2U);
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());

  EXPECT_EQ(exitStatusOf([] { platform::fake::runMainQueue(); }), 0);
  expectStartedThenStopped();
}

TEST_F(HearlineTest, ImmediateEndOfInputAfterAFailedStartStillExitsZero) {
  platform::fake::setSpeechAuthorizationStatus(1);
  platform::fake::setStandardInput({});
  session_ = std::make_shared<STTSession>();
  EXPECT_EQ(runReaderFirst(session_), 0);
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent(kNotAuthorized)});
  EXPECT_TRUE(platform::fake::recognizerLocales().empty());
}

TEST_F(HearlineTest, StartRunsBeforeTheReaderWhenTheMainQueueRunsFirst) {
  platform::fake::setStandardInput({"stop\n"});
  session_ = std::make_shared<STTSession>();
  launchHearline(session_);
  EXPECT_EQ(platform::fake::runMainQueue(), 1U);
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
  // The reader has not read yet; the host may keep its input open for long.
  EXPECT_EQ(platform::fake::standardInputReads(), 0U);

  EXPECT_EQ(platform::fake::runBackgroundTasks(), 1U);
  EXPECT_EQ(exitStatusOf([] { platform::fake::runMainQueue(); }), 0);
  expectStartedThenStopped();
}

TEST_F(HearlineTest, StopAndExitStopsThenExitsZero) {
  startListening();
  EXPECT_EQ(stopAndExitStatus(), 0);
  EXPECT_EQ(platform::fake::liveSpeechObjects(), platform::fake::LiveSpeechObjects{});
}

// hearlineMain itself, with the fake dispatchMain running the main queue on
// this thread and a second thread standing in for the background reader. It
// can run once per test binary: its session is made once and never destroyed.
TEST_F(HearlineTest, HearlineMainRunsStartThenTheReaderThenExitsZero) {
  platform::fake::setStandardInput({"hello\n", "stop\n", "after\n"});
  std::thread background([] {
    while (platform::fake::runBackgroundTasks() == 0) {
      std::this_thread::yield();
    }
  });
  const int status = exitStatusOf([] { hearlineMain(); });
  background.join();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform::fake::standardInputReads(), 2U);
  expectStartedThenStopped();
  // The main thread was handed to the main queue for good.
  const Calls log = platform::fake::callLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "dispatchMain"), 1);
}

}  // namespace
}  // namespace hearline

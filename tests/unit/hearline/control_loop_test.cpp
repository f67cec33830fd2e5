// Process entry and the control loop: which lines stop, which are
// ignored, that nothing is read after the stop line, and that start always
// runs before stopAndExit.
#include <algorithm>
#include <ostream>
#include <thread>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

using Calls = std::vector<std::string>;

Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What main does, driven by hand: launch, then let the reader run to its end
// before the main queue runs a single task, then run the main queue until the
// process exits. Gives the exit status.
int runReaderFirst(const std::shared_ptr<STTSession>& session) {
  launchHearline(session);
  EXPECT_EQ(platform::fake::runBackgroundTasks(), 1U);
  try {
    platform::fake::runMainQueue();
  } catch (const platform::fake::ProcessExit& exit) {
    return exit.status;
  }
  ADD_FAILURE() << "the process did not exit";
  return -1;
}

// The whole log of a run whose session reaches "ready" and is then stopped.
Calls fullRunLog() {
  return concat(
      concat(Calls{"postToMainQueue", "runInBackground", "postToMainQueue"}, startOrder("en-US")),
      concat(stopOrderListening(), {"exitProcess(0)"}));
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

class StopLineTest : public HearlineTest, public testing::WithParamInterface<InputCase> {};

TEST_P(StopLineTest, StopsWithStatusZeroAndReadsNothingMore) {
  platform::fake::setStandardInput(GetParam().chunks);
  session_ = std::make_shared<STTSession>();
  platform::fake::clearCallLog();

  EXPECT_EQ(runReaderFirst(session_), 0);
  EXPECT_EQ(platform::fake::standardInputReads(), GetParam().reads);
  EXPECT_EQ(platform::fake::callLog(), fullRunLog());
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
}

// One line per chunk, so that the count of reads shows where reading stopped;
// the chunk "after\n" behind a stop line must never be read.
INSTANTIATE_TEST_SUITE_P(
    Lines, StopLineTest,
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

class IgnoredLineTest : public HearlineTest, public testing::WithParamInterface<InputCase> {};

TEST_P(IgnoredLineTest, IsDroppedAndReadingGoesOn) {
  // The ignored line, then a stop line: two reads show the first did not stop.
  std::vector<std::string> chunks = GetParam().chunks;
  chunks.push_back("stop\n");
  chunks.push_back("after\n");
  platform::fake::setStandardInput(chunks);
  session_ = std::make_shared<STTSession>();
  platform::fake::clearCallLog();

  EXPECT_EQ(runReaderFirst(session_), 0);
  EXPECT_EQ(platform::fake::standardInputReads(), GetParam().reads);
  EXPECT_EQ(platform::fake::callLog(), fullRunLog());
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IgnoredLineTest,
    testing::Values(InputCase{"FurtherWord", {"stop now\n"}, 2},
                    InputCase{"PartOfTheWord", {"sto\n"}, 2},
                    InputCase{"SplitWord", {"s top\n"}, 2}, InputCase{"Empty", {"\n"}, 2},
                    InputCase{"EmptyCrLf", {"\r\n"}, 2}, InputCase{"Blank", {" \t \n"}, 2},
                    InputCase{"Doubled", {"stopstop\n"}, 2},
                    InputCase{"Punctuated", {"stop.\n"}, 2}, InputCase{"Quoted", {"\"stop\"\n"}, 2},
                    InputCase{"Json", {"{\"action\":\"stop\"}\n"}, 2},
                    // U+200B is not white space (category Cf), so it stays.
                    InputCase{"ZeroWidthSpace", {"\u200Bstop\n"}, 2},
                    // Long s lower-cases to itself; only case folding makes it "s".
                    InputCase{"LongS", {"\u017Ftop\n"}, 2},
                    InputCase{"FullWidth", {"\uFF33\uFF34\uFF2F\uFF30\n"}, 2},
                    // Invalid UTF-8 reads as U+FFFD, which is not white space.
                    InputCase{"InvalidUtf8", {"stop\xFF\n"}, 2},
                    InputCase{"SequenceCutByTheLineEnd", {"stop\xC2\n"}, 2},
                    InputCase{"SurrogateEncoded", {"stop\xED\xA0\x80\n"}, 2},
                    InputCase{"LoneCarriageReturnInside", {"st\rop\n"}, 2},
                    InputCase{"NulAfter", {std::string("stop\0\n", 6)}, 2}),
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
  platform::fake::clearCallLog();

  // The reader has posted stopAndExit before the main queue ran anything.
  launchHearline(session_);
  platform::fake::runBackgroundTasks();
  EXPECT_EQ(platform::fake::callLog(),
            (Calls{"postToMainQueue", "runInBackground", "postToMainQueue"}));

  int status = -1;
  try {
    platform::fake::runMainQueue();
  } catch (const platform::fake::ProcessExit& exit) {
    status = exit.status;
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform::fake::callLog(), fullRunLog());
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
}

TEST_F(HearlineTest, ImmediateEndOfInputAfterAFailedStartStillExitsZero) {
  platform::fake::setSpeechAuthorizationStatus(1);
  platform::fake::setStandardInput({});
  session_ = std::make_shared<STTSession>();
  platform::fake::clearCallLog();
  EXPECT_EQ(runReaderFirst(session_), 0);
  EXPECT_EQ(platform::fake::callLog(),
            (Calls{"postToMainQueue", "runInBackground", "postToMainQueue",
                   "speechAuthorizationStatus", "exitProcess(0)"}));
  EXPECT_EQ(writtenEvents(), std::vector<json>{errorEvent(kNotAuthorized)});
}

TEST_F(HearlineTest, StartRunsBeforeTheReaderWhenTheMainQueueRunsFirst) {
  platform::fake::setStandardInput({"stop\n"});
  session_ = std::make_shared<STTSession>();
  platform::fake::clearCallLog();
  launchHearline(session_);
  EXPECT_EQ(platform::fake::runMainQueue(), 1U);
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
  // The reader has not read yet; the host may keep its input open for long.
  EXPECT_EQ(platform::fake::standardInputReads(), 0U);

  EXPECT_EQ(platform::fake::runBackgroundTasks(), 1U);
  int status = -1;
  try {
    platform::fake::runMainQueue();
  } catch (const platform::fake::ProcessExit& exit) {
    status = exit.status;
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform::fake::callLog(),
            concat(concat(Calls{"postToMainQueue", "runInBackground"}, startOrder("en-US")),
                   concat({"postToMainQueue"}, concat(stopOrderListening(), {"exitProcess(0)"}))));
}

TEST_F(HearlineTest, StopAndExitStopsThenExitsZero) {
  startListening();
  EXPECT_EQ(stopAndExitStatus(), 0);
  const Calls log = platform::fake::callLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "exitProcess(0)");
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
  int status = -1;
  try {
    hearlineMain();
  } catch (const platform::fake::ProcessExit& exit) {
    status = exit.status;
  }
  background.join();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform::fake::standardInputReads(), 2U);
  EXPECT_EQ(writtenEvents(), std::vector<json>{eventOf("ready")});
  // The reader's post may land anywhere after runInBackground; take it out
  // and the rest is in order.
  Calls log = platform::fake::callLog();
  const auto firstCalls = Calls{"SerialQueue(stt.timers)", "postToMainQueue", "runInBackground"};
  ASSERT_GE(log.size(), firstCalls.size());
  EXPECT_EQ(Calls(log.begin(), log.begin() + 3), firstCalls);
  log.erase(log.begin(), log.begin() + 3);
  const auto readerPost = std::find(log.begin(), log.end(), "postToMainQueue");
  ASSERT_NE(readerPost, log.end());
  log.erase(readerPost);
  EXPECT_EQ(log, concat(concat(Calls{"dispatchMain"}, startOrder("en-US")),
                        concat(stopOrderListening(), {"exitProcess(0)"})));
}

}  // namespace
}  // namespace hearline

// The microphone tap and level metering.
#include <cmath>
#include <limits>
#include <ostream>

#include "tests/unit/hearline/hearline_fixture.h"

namespace hearline {
namespace {

// Feeds buffers through the fake tap of a listening session, moves the fake clock and reads back
// the "rms" values written. A buffer only changes the stored level; the timer tick writes it, so a
// delivery shows up in the output only once the clock has advanced. This constant equals the level
// timer's period, so one advance by it gives one tick. startListening runs the immediate tick and
// clears the output first, which keeps that tick's zero out of the expected lists. The tables
// cover exact values, samples that are not finite and buffers that are not measured, and the last
// tests call handlers after the session has stopped or gone.
constexpr milliseconds kLevelTick(50);

// A constant channel has an RMS equal to the value's magnitude, whatever its length: seven frames
// of -3 give sqrt(63 / 7) = 3.
std::vector<float> repeated(std::size_t frames, float value) {
  return std::vector<float>(frames, value);
}

// Needs at least one frame, since back() on an empty vector is undefined. With all the energy in
// the last frame, a loop that stopped one frame early would measure 0 instead of last /
// sqrt(frames).
std::vector<float> onlyLastNonZero(std::size_t frames, float last) {
  std::vector<float> samples(frames, 0.0F);
  samples.back() = last;
  return samples;
}

// One buffer, and the exact "rms" the next level event must carry.
struct RmsCase {
  // Used as the test's name suffix too, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  // The outer index is the channel and the inner one the frame.
  std::vector<std::vector<float>> channels;
  double expected;
};

// A failing row is printed by its name.
void PrintTo(const RmsCase& row, std::ostream* out) {
  *out << row.name;
}

// WithParamInterface rather than TestWithParam, because HearlineTest already derives from
// testing::Test.
class RmsTest : public HearlineTest, public testing::WithParamInterface<RmsCase> {};

TEST_P(RmsTest, NextLevelCarriesTheRmsOfChannelZero) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer(GetParam().channels)));
  platform::fake::advanceClock(kLevelTick);
  const std::vector<double> levels = writtenLevels();
  // Asserted, not expected, because the next lines index the first element.
  ASSERT_EQ(levels.size(), 1U);
  EXPECT_EQ(levels[0], GetParam().expected);  // exactly
  EXPECT_GE(levels[0], 0.0);
}

// The expected values can be compared exactly because the arithmetic is done in 64 bits. For
// "Alternating", four squares of 0.25 sum to 1.0, the mean is 0.25 and its root 0.5. The rows with
// several channels give the others different loudness, so mixing them in would change the result.
INSTANTIATE_TEST_SUITE_P(
    Buffers, RmsTest,
    testing::Values(
        RmsCase{"Alternating", {{0.5F, -0.5F, 0.5F, -0.5F}}, 0.5},
        RmsCase{"Zeros", {repeated(2048, 0.0F)}, 0.0},
        RmsCase{"NegativeZeros", {repeated(4, -0.0F)}, 0.0},
        RmsCase{"ConstantTwoIsNotClamped", {repeated(2048, 2.0F)}, 2.0},
        RmsCase{"ConstantMinusThree", {repeated(7, -3.0F)}, 3.0},
        RmsCase{"SilentChannelZeroLoudChannelOne", {repeated(16, 0.0F), repeated(16, 1.0F)}, 0.0},
        RmsCase{"OnlyChannelZeroCounts",
                {{0.5F, -0.5F, 0.5F, -0.5F}, {9.0F, 9.0F, 9.0F, 9.0F}, {1.0F, 1.0F, 1.0F, 1.0F}},
                0.5},
        RmsCase{"OneFrame", {{0.25F}}, 0.25},
        RmsCase{"FiveFramesOnlyLastNonZero", {onlyLastNonZero(5, 1.0F)}, std::sqrt(1.0 / 5.0)},
        RmsCase{"FiveFramesConstant", {repeated(5, 0.5F)}, 0.5},
        RmsCase{"FrameCount2047OnlyLastNonZero",
                {onlyLastNonZero(2047, 1.0F)},
                std::sqrt(1.0 / 2047.0)},
        RmsCase{"FrameCount2047Constant", {repeated(2047, 0.5F)}, 0.5},
        // The sample is widened before it is squared: the square of 0.1f in
        // 64 bits, rooted, is 0.1f exactly.
        RmsCase{"WidenedBeforeSquaring", {{0.1F}}, static_cast<double>(0.1F)},
        // Squaring in 32 bits would overflow to infinity; in 64 bits it does not.
        RmsCase{"LargeSamplesDoNotOverflow", {repeated(4, 1e30F)}, static_cast<double>(1e30F)},
        RmsCase{"TinySamplesDoNotUnderflow", {repeated(2, 1e-30F)}, static_cast<double>(1e-30F)}),
    [](const testing::TestParamInfo<RmsCase>& info) { return info.param.name; });

// A buffer with a sample that is not finite has no level a line can carry:
// no "level" is written while it is the latest, and the next finite buffer
// is measured normally.
struct NonFiniteCase {
  std::string name;
  std::vector<float> samples;
};

void PrintTo(const NonFiniteCase& row, std::ostream* out) {
  *out << row.name;
}

class NonFiniteBufferTest : public HearlineTest,
                            public testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteBufferTest, WritesNoLevelUntilAFiniteBuffer) {
  startListening();
  // A known level comes first, so that a stale 0.5 repeated during the gap would show up in the
  // output.
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({repeated(4, 0.5F)})));
  platform::fake::advanceClock(kLevelTick);
  ASSERT_TRUE(
      platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({GetParam().samples})));
  // Three ticks pass with the non-finite buffer as the latest. Had they written anything, the list
  // below would hold five values instead of two.
  platform::fake::advanceClock(kLevelTick * 3);
  ASSERT_TRUE(
      platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({repeated(4, 0.25F)})));
  platform::fake::advanceClock(kLevelTick);
  EXPECT_EQ(writtenLevels(), (std::vector<double>{0.5, 0.25}));
}

// A single NaN makes the whole sum NaN. Infinities of opposite sign do not cancel, since both
// squares are positive infinity, so the root is infinite.
INSTANTIATE_TEST_SUITE_P(
    Buffers, NonFiniteBufferTest,
    testing::Values(NonFiniteCase{"NotANumberAmongSound",
                                  {std::numeric_limits<float>::quiet_NaN(), 0.5F, -0.5F, 0.5F}},
                    NonFiniteCase{"Infinities",
                                  {std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity()}}),
    [](const testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

TEST_F(HearlineTest, EveryTickWritesALevelZeroBeforeTheFirstBuffer) {
  // Started by hand because startListening would clear the "ready" line and the first level, which
  // are both checked here.
  newSession().start();
  platform::fake::advanceClock(milliseconds(0));
  platform::fake::advanceClock(milliseconds(200));
  // Five ticks: the immediate one, then those at 50, 100, 150 and 200 ms.
  EXPECT_EQ(writtenLevels(), std::vector<double>(5, 0.0));
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{eventOf("ready")});
}

TEST_F(HearlineTest, TheLastValueRepeatsAtEveryTick) {
  startListening();
  ASSERT_TRUE(
      platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({repeated(4, 0.25F)})));
  platform::fake::advanceClock(milliseconds(500));
  // 500 ms at one tick per 50 ms gives ten lines, all from a single buffer: writing a level does
  // not use it up.
  EXPECT_EQ(writtenLevels(), std::vector<double>(10, 0.25));
}

TEST_F(HearlineTest, TwoBuffersBetweenTicksReportTheSecond) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({repeated(4, 0.5F)})));
  ASSERT_TRUE(
      platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({repeated(4, 0.25F)})));
  platform::fake::advanceClock(kLevelTick);
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({repeated(4, 1.0F)})));
  platform::fake::advanceClock(kLevelTick);
  // The later buffer replaces the earlier one. Combining the two would have given sqrt((0.25 +
  // 0.0625) / 2), about 0.395, in place of 0.25.
  EXPECT_EQ(writtenLevels(), (std::vector<double>{0.25, 1.0}));
}

// A buffer that is not measured: still appended, and the level stays.
struct UnmeasuredCase {
  std::string name;
  platform::fake::AudioBufferSpec buffer;
  // This and the next two fields are the shape the request must record, stated separately from the
  // buffer so that the two can be compared.
  std::uint32_t frames;
  std::uint32_t channels;
  bool hasFloat;
};

// A failing row is printed by its name.
void PrintTo(const UnmeasuredCase& row, std::ostream* out) {
  *out << row.name;
}

class UnmeasuredBufferTest : public HearlineTest,
                             public testing::WithParamInterface<UnmeasuredCase> {};

TEST_P(UnmeasuredBufferTest, IsAppendedAndLeavesTheLevel) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(
      platform::fake::floatBuffer({{0.5F, -0.5F, 0.5F, -0.5F}})));
  platform::fake::advanceClock(kLevelTick);
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(GetParam().buffer));
  platform::fake::advanceClock(kLevelTick);
  // The second tick repeats 0.5; a level reset by the unmeasured buffer would read 0 there.
  EXPECT_EQ(writtenLevels(), (std::vector<double>{0.5, 0.5}));

  const std::vector<platform::fake::AppendedBuffer> appended = platform::fake::appendedBuffers();
  // Index 0 is the measured buffer and index 1 the one under test.
  ASSERT_EQ(appended.size(), 2U);
  EXPECT_EQ(appended[1].frameLength, GetParam().frames);
  EXPECT_EQ(appended[1].channelCount, GetParam().channels);
  EXPECT_EQ(appended[1].hasFloatData, GetParam().hasFloat);
  // Holds for the row with samples behind a zero frame length too: the length decides what is
  // recorded, not the storage.
  EXPECT_TRUE(appended[1].channel0.empty());
  EXPECT_EQ(eventsBesidesLevel(), std::vector<json>{});
}

// Three real samples sit behind a length of zero. Code that went by the storage would measure 1.0,
// and code that divided by the frame count without checking it would get NaN.
platform::fake::AudioBufferSpec zeroFramesOverData() {
  platform::fake::AudioBufferSpec shape = platform::fake::floatBuffer({{1.0F, 1.0F, 1.0F}});
  shape.frameLength = 0;
  return shape;
}

// An inner {} is a channel with no frames, so {{}} is one empty channel and {{}, {}} is two; both
// still have a channel table, unlike the rows without float data.
INSTANTIATE_TEST_SUITE_P(
    Buffers, UnmeasuredBufferTest,
    testing::Values(UnmeasuredCase{"NoFloatData", platform::fake::bufferWithoutFloatData(2048, 1),
                                   2048, 1, false},
                    UnmeasuredCase{"NoFloatDataTwoChannels",
                                   platform::fake::bufferWithoutFloatData(512, 2), 512, 2, false},
                    UnmeasuredCase{"NoFloatDataNoFrames",
                                   platform::fake::bufferWithoutFloatData(0, 1), 0, 1, false},
                    UnmeasuredCase{"ZeroFrames", platform::fake::floatBuffer({{}}), 0, 1, true},
                    UnmeasuredCase{"ZeroFramesTwoChannels", platform::fake::floatBuffer({{}, {}}),
                                   0, 2, true},
                    UnmeasuredCase{"ZeroFramesOverSamples", zeroFramesOverData(), 0, 1, true}),
    [](const testing::TestParamInfo<UnmeasuredCase>& info) { return info.param.name; });

TEST_F(HearlineTest, UnmeasuredBufferBeforeAnyOtherLeavesZero) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::bufferWithoutFloatData(2048, 1)));
  platform::fake::advanceClock(kLevelTick);
  // A level line is still written at the tick, carrying the initial zero.
  EXPECT_EQ(writtenLevels(), std::vector<double>{0.0});
  EXPECT_EQ(platform::fake::appendedBufferCount(), 1U);
}

TEST_F(HearlineTest, EveryBufferIsAppendedWithItsSamplesInOrder) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(
      platform::fake::floatBuffer({{0.1F, 0.2F}, {0.3F, 0.4F}})));
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::bufferWithoutFloatData(7, 1)));
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(
      platform::fake::floatBuffer({onlyLastNonZero(2047, 0.5F)})));

  const std::vector<platform::fake::AppendedBuffer> appended = platform::fake::appendedBuffers();
  ASSERT_EQ(appended.size(), 3U);
  EXPECT_EQ(appended[0].frameLength, 2U);
  EXPECT_EQ(appended[0].channelCount, 2U);
  // Channel 0 alone is compared; channel 1 of this buffer held 0.3 and 0.4.
  EXPECT_EQ(appended[0].channel0, (std::vector<float>{0.1F, 0.2F}));
  EXPECT_EQ(appended[1].frameLength, 7U);
  EXPECT_EQ(appended[1].channelCount, 1U);
  EXPECT_FALSE(appended[1].hasFloatData);
  EXPECT_EQ(appended[2].frameLength, 2047U);
  EXPECT_EQ(appended[2].channelCount, 1U);
  EXPECT_EQ(appended[2].channel0, onlyLastNonZero(2047, 0.5F));
  for (const platform::fake::AppendedBuffer& buffer : appended) {
    EXPECT_EQ(buffer.request, 0U);  // the request made by startEngine
  }
}

TEST_F(HearlineTest, TheTapFeedsItsOwnRequestAfterTheSessionLetsGoOfIt) {
  startListening();
  // Taken before stop, which removes the tap; afterwards the handler could only be reached through
  // this variable.
  const platform::AudioTapHandler tap = platform::fake::installedTapHandler();
  ASSERT_TRUE(tap);
  session_->stop();
  // The request left the session, but the tap handler held on to it.
  platform::fake::deliverAudioBufferTo(tap, platform::fake::floatBuffer({{0.5F}}));
  // Nothing was delivered before stop, so the one buffer counted is the late one.
  EXPECT_EQ(platform::fake::appendedBufferCount(), 1U);
}

TEST_F(HearlineTest, OnceTheSessionIsGoneBuffersAreAppendedAndNoLevelIsSent) {
  startListening();
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{0.5F, -0.5F}})));
  // A delivery already under way when the session goes.
  const platform::AudioTapHandler tap = platform::fake::installedTapHandler();
  ASSERT_TRUE(tap);
  session_.reset();
  // Clears whatever was written so far, so the final check sees only output produced without a
  // session.
  platform::fake::clearStandardOutput();

  platform::fake::deliverAudioBufferTo(tap, platform::fake::floatBuffer({repeated(4, 1.0F)}));
  platform::fake::deliverAudioBufferTo(tap, platform::fake::bufferWithoutFloatData(16, 1));
  // One buffer from before the session went and two after it; the one without float data counts as
  // well.
  EXPECT_EQ(platform::fake::appendedBufferCount(), 3U);
  // Long enough for twenty level ticks, had the timer outlived the session.
  platform::fake::advanceClock(seconds(1));
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, HandlersWithoutASessionStillAppendAndSendNothing) {
  const auto request = platform::makeSpeechAudioBufferRecognitionRequest();
  // An empty weak_ptr locks to null just as an expired one does, so no session has to be built and
  // destroyed.
  const std::weak_ptr<STTSession> gone;
  const std::vector<float> samples{1.0F, 1.0F};
  // The buffer keeps only pointers, so this table and the samples must stay alive until the
  // handler returns.
  const float* const channels[1] = {samples.data()};
  platform::AudioPCMBuffer buffer;
  buffer.floatChannelData = channels;
  buffer.frameLength = 2;
  buffer.channelCount = 1;
  // Both handlers are static and take the weak pointer as an argument, so they can be called here
  // with no engine, tap or timer.
  STTSession::onAudioBuffer(gone, *request, buffer, platform::AudioTime{});
  STTSession::onLevelTick(gone);
  EXPECT_EQ(platform::fake::appendedBufferCount(), 1U);
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

TEST_F(HearlineTest, AfterStopNoLevelIsSent) {
  startListening();
  // No tick runs between this delivery and stop, so its level of 0.5 is still unwritten when the
  // timers are cancelled, and it must stay so.
  ASSERT_TRUE(platform::fake::deliverAudioBuffer(platform::fake::floatBuffer({{0.5F}})));
  session_->stop();
  platform::fake::advanceClock(seconds(1));
  EXPECT_TRUE(platform::fake::standardOutputWrites().empty());
}

}  // namespace
}  // namespace hearline

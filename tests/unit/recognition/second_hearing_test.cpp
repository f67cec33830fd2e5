// The first segment with words heard a second time, over a decoder that
// counts what it hears: from where, how much, and when the second hearing
// is cut off.
#include "platform/recognition/second_hearing.h"
#include "platform/recognition/word_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::recognition {
namespace {

// 100 samples a second: the second hearing starts 50 samples before the
// speech. A sample of 2 is a word; 1 is a noise, speech without words.
constexpr double kRate = 100.0;
constexpr std::size_t kPiece = 10;

class CountingDecoder final : public SpeechDecoder {
 public:
  [[nodiscard]] double sampleRate() const override { return kRate; }
  bool startSegment() override {
    open = true;
    fed = 0;
    words = 0;
    ++segments;
    return true;
  }
  void feed(const std::int16_t* samples, std::size_t count) override {
    fed += count;
    for (std::size_t i = 0; i < count; ++i) {
      words += samples[i] == 2 ? 1 : 0;
    }
    speech_ = count > 0 && samples[count - 1] != 0;
  }
  bool inSpeech() override { return speech_; }
  // "N words in M samples" for a segment with words, else nothing.
  std::string hypothesis() override {
    return words == 0 ? "" : std::to_string(words) + " words in " + std::to_string(fed);
  }
  void endSegment() override { open = false; }

  bool open = false;
  int segments = 0;
  std::size_t fed = 0;
  std::size_t words = 0;

 private:
  bool speech_ = false;
};

// Feeds `count` samples of `level` in pieces, as the feed does, asking after
// each whether speech goes on.
void hear(SpeechDecoder& decoder, std::int16_t level, std::size_t count) {
  const std::vector<std::int16_t> piece(kPiece, level);
  for (std::size_t done = 0; done < count; done += kPiece) {
    decoder.feed(piece.data(), kPiece);
    decoder.inSpeech();
  }
}

// One segment: `quiet` samples of silence, `speech` of `level`, and a
// piece of silence that ends the speech.
void segment(SpeechDecoder& decoder, std::size_t quiet, std::int16_t level, std::size_t speech) {
  ASSERT_TRUE(decoder.startSegment());
  hear(decoder, 0, quiet);
  hear(decoder, level, speech);
  hear(decoder, 0, kPiece);
  decoder.endSegment();
}

TEST(SecondHearing, TheFirstSegmentWithWordsIsHeardAgainFromJustBeforeItsSpeech) {
  CountingDecoder decoder;
  SecondHearing hearing(decoder, kPiece, [] { return true; });
  segment(hearing, 200, 2, 30);
  // The second hearing: 50 samples before the piece in which speech was
  // heard, that piece and the rest.
  EXPECT_EQ(decoder.segments, 2);
  EXPECT_EQ(hearing.hypothesis(), "30 words in 90");
  EXPECT_FALSE(decoder.open);
  EXPECT_FALSE(hearing.abandoned());

  // Later segments are heard once.
  segment(hearing, 100, 2, 20);
  EXPECT_EQ(decoder.segments, 3);
  EXPECT_EQ(hearing.hypothesis(), "20 words in 130");
}

// A noise is not heard again: the engine has heard no words yet, and the
// segment after the noise, the first with words, is.
TEST(SecondHearing, ASegmentWithoutWordsLeavesTheEngineAdapting) {
  CountingDecoder decoder;
  SecondHearing hearing(decoder, kPiece, [] { return true; });
  segment(hearing, 0, 1, 40);
  EXPECT_EQ(decoder.segments, 1);
  EXPECT_EQ(hearing.hypothesis(), "");

  segment(hearing, 300, 2, 20);
  EXPECT_EQ(decoder.segments, 3);
  EXPECT_EQ(hearing.hypothesis(), "20 words in 80");
}

// Cut off in its second hearing, it stops there: the words are the first
// hearing's, and the decoder's segment is left open for whoever closes it.
TEST(SecondHearing, ACutSecondHearingKeepsTheFirstWordsAndLeavesTheSegmentOpen) {
  CountingDecoder decoder;
  int asked = 0;
  SecondHearing hearing(decoder, kPiece, [&] { return ++asked < 3; });
  segment(hearing, 100, 2, 30);
  EXPECT_TRUE(hearing.abandoned());
  EXPECT_TRUE(decoder.open);
  EXPECT_EQ(decoder.fed, 2 * kPiece);
  EXPECT_EQ(hearing.hypothesis(), "30 words in 140");
}

// As it goes, the second hearing tells its words so far, with the first
// hearing's for what it has not heard again yet, so that the host is given
// something new while it works.
TEST(SecondHearing, TellsWhatItHasHeardAgainAsItGoes) {
  CountingDecoder decoder;
  std::vector<std::string> told;
  SecondHearing hearing(
      decoder, kPiece, [] { return true; },
      [&](const std::string& words) { told.push_back(words); });
  segment(hearing, 200, 2, 60);
  // Every 5 pieces of the 12 heard again: at 50 samples, before any word,
  // the first hearing's words; at 100, the second's so far.
  EXPECT_EQ(told, (std::vector<std::string>{"60 words in 270", "50 words in 100"}));
  EXPECT_EQ(hearing.hypothesis(), "60 words in 120");
}

TEST(SecondHearing, WordsHeardAgainTakeThePlaceOfTheFirstWordsTheyMatchBest) {
  const struct {
    const char* again;
    const char* first;
    const char* joined;
  } cases[] = {
      {"had he married", "addie married a more amiable", "had he married a more amiable"},
      {"", "a b c", "a b c"},
      {"a b c d", "a b", "a b c d"},
      {"a b", "", "a b"},
      // Nothing alike: as many of the first words as were heard again.
      {"x y", "a b c d", "x y c d"},
      {"he was not an ill disposed", "he was not until exposed young man",
       "he was not an ill disposed young man"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headThenRest(c.again, c.first), c.joined) << c.again;
  }
}

}  // namespace
}  // namespace platform::recognition

// A window decoder fed through its feed: when it is asked to decode, what
// the listener hears, and where the segments are, for audio made to order.
#include "platform/recognition/segment_feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace platform::recognition {
namespace {

constexpr double kRate = 16000.0;

// Writes each segment's length as its words: "1.2 s of segment 3".
class LengthDecoder final : public SegmentDecoder {
 public:
  [[nodiscard]] double sampleRate() const override { return kRate; }
  void startSegment() override {
    ++segments;
    samples = 0;
  }
  void add(const std::int16_t* /*samples*/, std::size_t count) override { samples += count; }
  std::string decode(bool last) override {
    ++decodes;
    char words[64];
    std::snprintf(words, sizeof words, "%s%.1f s of segment %d", last ? "all " : "",
                  static_cast<double>(samples) / kRate, segments);
    return words;
  }

  int segments = 0;
  int decodes = 0;
  std::size_t samples = 0;
};

class Heard final : public SpeechListener {
 public:
  void speechBegan(double atSec) override { said.push_back("began " + seconds(atSec)); }
  void heard(const std::string& words) override { said.push_back("heard " + words); }
  void heardAtPause(const std::string& words) override { said.push_back("paused " + words); }
  void speechEnded(const std::string& words, double atSec) override {
    said.push_back("ended " + words + " at " + seconds(atSec));
  }
  void tick() override {}
  [[nodiscard]] bool mayGoOn() const override { return goOn; }

  static std::string seconds(double value) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
  }

  std::vector<std::string> said;
  bool goOn = true;
};

// Speech: syllables at -25 dBFS, four a second, from `fromSec` for `sec`.
struct Speech {
  double fromSec;
  double sec;
};

// A quiet room (noise at -65 dBFS), with speech in it.
std::vector<std::int16_t> room(double seconds, const std::vector<Speech>& speech) {
  std::mt19937 random(1);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    double value = gauss(random) * 32768.0 * std::pow(10.0, -65.0 / 20.0);
    for (const Speech& said : speech) {
      if (t >= said.fromSec && t < said.fromSec + said.sec) {
        value += 2.0 * 32768.0 * std::pow(10.0, -25.0 / 20.0) *
                 std::sin(2 * std::numbers::pi * 220 * t) *
                 std::max(0.0, std::sin(2 * std::numbers::pi * 4 * (t - said.fromSec)));
      }
    }
    out[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
  }
  return out;
}

std::vector<std::int16_t> room(double seconds, double fromSec, double speechSec) {
  return room(seconds, {{fromSec, speechSec}});
}

struct Fed {
  std::unique_ptr<LengthDecoder> decoder = std::make_unique<LengthDecoder>();
  LengthDecoder* counts = decoder.get();
  DecoderSlot slot;
  Heard heard;
  std::unique_ptr<SpeechFeed> feed;

  Fed() {
    slot.decoder.window = std::move(decoder);
    feed = feedFor(slot, heard);
    EXPECT_TRUE(feed->start());
  }
  // In parts of `partSec`, each followed by the thread catching up, as the
  // recognition thread gives the audio it reads.
  void play(const std::vector<std::int16_t>& audio, double partSec = 0.02) {
    const auto part = static_cast<std::size_t>(partSec * kRate);
    for (std::size_t at = 0; at < audio.size(); at += part) {
      feed->add(audio.data() + at, std::min(part, audio.size() - at), kRate, true);
      feed->caughtUp();
    }
  }
};

TEST(SegmentFeed, QuietIsNeverDecoded) {
  Fed fed;
  fed.play(room(5, 100, 0));
  fed.feed->endAudio();
  EXPECT_EQ(fed.counts->decodes, 0);
  EXPECT_EQ(fed.heard.said, std::vector<std::string>{});
}

// Speech from 1 s to 2.4 s: its segment from just before it to just after,
// decoded first once 0.3 s long, again each 0.3 s it grows, and once more
// where it pauses, as its end is: with nothing heard since, those are the
// end's words.
TEST(SegmentFeed, ASegmentIsDecodedAgainAsItGrowsAndOnceMoreWhereItEnds) {
  Fed fed;
  fed.play(room(4, 1.0, 1.5));
  const std::vector<std::string> expected = {
      "began 0.9",
      "heard 0.3 s of segment 1",
      "heard 0.6 s of segment 1",
      "heard 0.9 s of segment 1",
      "heard 1.2 s of segment 1",
      "heard 1.5 s of segment 1",
      "paused all 1.7 s of segment 1",
      "ended all 1.7 s of segment 1 at 3.0",
  };
  EXPECT_EQ(fed.heard.said, expected);
}

// Where the speech pauses, the segment is decoded as its end would be; if
// the speech goes on, its end is decoded again.
TEST(SegmentFeed, APauseIsDecodedAsTheEndAndTheEndAgainOnlyWhenSpeechWentOn) {
  Fed fed;
  fed.play(room(5, {{1.0, 1.0}, {2.35, 0.5}}));
  // Speech from 1 s to 1.9 s, then from 2.35 s to 2.75 s.
  const std::vector<std::string> expected = {
      "began 0.9",
      "heard 0.3 s of segment 1",
      "heard 0.6 s of segment 1",
      "heard 0.9 s of segment 1",
      "paused all 1.2 s of segment 1",
      "heard 1.5 s of segment 1",
      "heard 1.8 s of segment 1",
      "paused all 2.0 s of segment 1",
      "ended all 2.0 s of segment 1 at 3.3",
  };
  EXPECT_EQ(fed.heard.said, expected);
}

// A decoder behind the audio is given all of it at once: it decodes once,
// not once for each 0.3 s it missed.
TEST(SegmentFeed, AudioThatCameWhileDecodingIsDecodedOnce) {
  Fed fed;
  // In parts of 1.8 s, each of which ends in a syllable.
  fed.play(room(4, 0.5, 3.5), 1.8);
  // The speech begins at 0.5 s, its segment at 0.4 s.
  EXPECT_EQ(fed.heard.said, (std::vector<std::string>{"began 0.4", "heard 1.4 s of segment 1",
                                                      "heard 3.2 s of segment 1"}));
  fed.feed->endAudio();
  EXPECT_EQ(fed.heard.said.back(), "ended all 3.6 s of segment 1 at 4.0");
}

TEST(SegmentFeed, LongSpeechIsCutIntoSegments) {
  Fed fed;
  fed.play(room(33, 0.5, 40), 1.0);
  fed.feed->endAudio();
  std::vector<std::string> ends;
  for (const std::string& line : fed.heard.said) {
    if (line.starts_with("began") || line.starts_with("ended")) {
      ends.push_back(line);
    }
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"began 0.4", "ended all 15.0 s of segment 1 at 15.4",
                                            "began 15.4", "ended all 15.0 s of segment 2 at 30.4",
                                            "began 30.4", "ended all 2.6 s of segment 3 at 33.0"}));
}

TEST(SegmentFeed, ATaskCancelledStopsDecoding) {
  Fed fed;
  fed.play(room(1.5, 0.5, 2));
  const int decodes = fed.counts->decodes;
  fed.heard.goOn = false;
  fed.play(room(2, 0, 2));
  fed.feed->endAudio();
  EXPECT_EQ(fed.counts->decodes, decodes);
}

TEST(SegmentFeed, AnEngineThatStartsItsTextAgainIsCutWhereItDoes) {
  const struct {
    const char* words;
    const char* kept;
  } cases[] = {
      {"He was not. He was not. He", "He was not."},
      {"He was he was he was he was he was", "He was"},
      {"How do you marry? How do you marry? How do", "How do you marry?"},
      {"He might even have been made in. he might", "He might even have been made in."},
      // A loop where the audio is cut, of one word or more.
      {"Had he married a more amiable, amiable, amiable, amiable, ami",
       "Had he married a more amiable,"},
      {"You, you, you,", "You,"},
      {"and then it was, and then it was, and then it was, and then", "and then it was,"},
      // Words said twice are kept: only a head repeated to the end goes.
      {"I think I think so", "I think I think so"},
      {"very very good", "very very good"},
      {"it was very, very", "it was very, very"},
      {"Hello.", "Hello."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SegmentFeed::withoutRepeats(c.words), c.kept) << c.words;
  }
}

// One word, while a segment grows, is what a window engine writes of a
// moment of sound as often as what was said: it waits for a second, or for
// a pause, where the segment is decoded as its end is.
TEST(SegmentFeed, ALoneWordWaitsForAPause) {
  class OneWord final : public SegmentDecoder {
   public:
    [[nodiscard]] double sampleRate() const override { return kRate; }
    void startSegment() override {}
    void add(const std::int16_t* /*samples*/, std::size_t /*count*/) override {}
    std::string decode(bool last) override { return last ? "Yes." : " You"; }
  };
  DecoderSlot slot;
  slot.decoder.window = std::make_unique<OneWord>();
  Heard heard;
  const std::unique_ptr<SpeechFeed> feed = feedFor(slot, heard);
  ASSERT_TRUE(feed->start());
  const std::vector<std::int16_t> audio = room(3, 0.5, 1.0);
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    feed->add(audio.data() + at, std::min<std::size_t>(320, audio.size() - at), kRate, true);
    feed->caughtUp();
  }
  EXPECT_EQ(heard.said,
            (std::vector<std::string>{"began 0.4", "paused Yes.", "ended Yes. at 2.0"}));
}

TEST(SegmentFeed, WhatTheEngineWritesBesideTheSpokenWordsIsLeftOut) {
  const struct {
    const char* decoded;
    const char* words;
  } cases[] = {
      {" He was not an ill-disposed young man.", "He was not an ill-disposed young man."},
      {"  two\tspaces \n and  more ", "two spaces and more"},
      {"[BLANK_AUDIO]", ""},
      {"[ Silence ]", ""},
      {"(beeping)", ""},
      {"( ( ( ( (", ""},
      {"\u266A la la \u266B", "la la"},
      {"\u266A\u266A", ""},
      {"Hello. [laughs] How are you?", "Hello. How are you?"},
      {"...", ""},
      {"\u2026", ""},
      {"\u201c\u2014\u201d", ""},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"Grüße.", "Grüße."},
      // A quotation opened and never closed is the engine's, not the words'.
      {"\"'Had he married a more?", "Had he married a more?"},
      {"\u201cWell, then", "Well, then"},
      {"\"Yes,\" she said.", "\"Yes,\" she said."},
      {"'Twas said 'well.'", "'Twas said 'well.'"},
      {"\u201cNo.\u201d", "\u201cNo.\u201d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SegmentFeed::spokenWords(c.decoded), c.words) << c.decoded;
  }
}

}  // namespace
}  // namespace platform::recognition

// How a text is cut into the pieces a neural voice speaks one after
// another, and how those pieces are synthesized ahead of the sound.
// Threads: speakAhead's synthesizing thread calls the test's synthesize,
// which touches only what the test thread reads after speakAhead returns.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/synthesis/speak_ahead.h"
#include "platform/synthesis/text_pieces.h"

namespace platform::synthesis {

namespace {

// A piece as "words|ending words|ending", 0 shown as '_'.
std::string shown(const TextPiece& piece) {
  std::string out;
  for (const Clause& clause : piece) {
    if (!out.empty()) {
      out += ' ';
    }
    out += clause.words + '|' + (clause.ending == 0 ? '_' : clause.ending);
  }
  return out;
}

std::vector<std::string> shownPieces(const std::string& text) {
  std::vector<std::string> out;
  for (const TextPiece& piece : piecesOf(text)) {
    out.push_back(shown(piece));
  }
  return out;
}

std::string words(std::size_t count, const char* word = "word") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += (i == 0 ? "" : " ") + std::string(word);
  }
  return out;
}

TEST(TextPiecesTest, SentencesAreMarkedClausesAndEachStartsAPiece) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \n\t ", {}},
      {"Hello there.", {"Hello there.|."}},
      {"Hello there", {"Hello there|_"}},
      {"Yes, I think so; maybe. Is it?  Wow!",
       {"Yes,|, I think so;|, maybe.|.", "Is it?|?", "Wow!|!"}},
      // Marks read past closing quotes and brackets; a mark alone, or a
      // dash, ends the clause before it.
      {"He said \"go.\" Then (slowly) -- left!", {"He said \"go.\"|.", "Then (slowly)|, left!|!"}},
      {"Wait\u2026 what?!", {"Wait\u2026|.", "what?!|?"}},
      {"A\u2014B", {"A\u2014B|_"}},
      {"no marks at all  \n  here", {"no marks at all here|_"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shownPieces(c.text), c.pieces);
  }
}

TEST(TextPiecesTest, ALongFirstSentenceSpeaksItsFirstClauseAloneAndLongRunsAreCut) {
  // The first clause of a long first sentence comes alone; later sentences
  // keep their clauses together up to a piece's length.
  const std::string clause = words(6) + ",";
  const std::string sentence = clause + " " + clause + " " + clause + " " + words(3) + ".";
  EXPECT_EQ(shownPieces(sentence + " " + sentence),
            (std::vector<std::string>{
                words(6) + ",|,", words(6) + ",|, " + words(6) + ",|, " + words(3) + ".|.",
                words(6) + ",|, " + words(6) + ",|, " + words(6) + ",|, " + words(3) + ".|."}));
  // A short first sentence stays whole.
  EXPECT_EQ(shownPieces("One, two."), (std::vector<std::string>{"One,|, two.|."}));
  // A first clause longer than a first piece is cut; so is any clause longer
  // than a piece, and the parts but the last have no mark.
  const std::vector<TextPiece> first = piecesOf(words(kFirstPieceWords + 1) + ".");
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(shown(first[0]), words(kFirstPieceWords) + "|_");
  EXPECT_EQ(shown(first[1]), "word.|.");
  const std::vector<TextPiece> later = piecesOf("Hi. " + words(kPieceWords * 2 + 1, "w") + "!");
  ASSERT_EQ(later.size(), 4U);
  EXPECT_EQ(shown(later[1]), words(kPieceWords, "w") + "|_");
  EXPECT_EQ(shown(later[3]), "w!|!");
  // A run of 10,000 letters, or of digits, is read in parts, never whole.
  for (const std::string& run : {std::string(10000, 'a'), std::string(100, '7')}) {
    for (const TextPiece& piece : piecesOf(run)) {
      for (const Clause& part : piece) {
        std::size_t longest = 0;
        std::size_t at = 0;
        while (at < part.words.size()) {
          const std::size_t space = std::min(part.words.find(' ', at), part.words.size());
          longest = std::max(longest, space - at);
          at = space + 1;
        }
        EXPECT_LE(longest, 40U);
      }
    }
  }
}

TEST(TextPiecesTest, BoundedRunsSplitAtCharactersAndNulIsASpace) {
  // "é" is two bytes: a split never falls inside it.
  const std::string text = std::string(40, 'a') + "\u00E9" + "b";
  EXPECT_EQ(withBoundedRuns(text), std::string(40, 'a') + " \u00E9b");
  EXPECT_EQ(withBoundedRuns(std::string("one\0two", 7)), "one two");
  EXPECT_EQ(withBoundedRuns("1234567", 40, 3), "123 456 7");
}

// The pieces' audio: piece i is i+1 samples of value i.
std::optional<std::vector<std::int16_t>> audioOf(std::size_t index) {
  return std::vector<std::int16_t>(index + 1, static_cast<std::int16_t>(index));
}

TEST(SpeakAheadTest, EveryPieceIsHeardInOrderAndARefusalOrAFailureEndsIt) {
  struct Case {
    const char* name;
    std::size_t failingPiece;   // none when past the pieces
    std::size_t refusingAfter;  // sink calls answered yes before a no
    bool result;
    std::vector<std::int16_t> heard;
  };
  const std::vector<Case> cases = {
      {"whole", 9, 9, true, {0, 1, 1, 2, 2, 2}},
      {"refused", 9, 1, true, {0, 1, 1}},
      {"failed", 2, 9, false, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> heard;
    std::size_t calls = 0;
    const bool result = speakAhead(
        3,
        [&](std::size_t index) -> std::optional<std::vector<std::int16_t>> {
          return index == c.failingPiece ? std::nullopt : audioOf(index);
        },
        [&](const std::int16_t* samples, std::size_t count) {
          heard.insert(heard.end(), samples, samples + count);
          return ++calls <= c.refusingAfter;
        },
        100);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(heard, c.heard);
  }
}

TEST(SpeakAheadTest, TheNextPieceIsSynthesizedWhileThisOneIsHeardUpToTheLimit) {
  // While the sink holds piece 0, the synthesizing thread goes on with
  // piece 1, but no further than `mostAhead` samples allow.
  std::atomic<std::size_t> synthesized{0};
  std::vector<std::size_t> seenBySink;
  speakAhead(
      4,
      [&](std::size_t /*index*/) {
        ++synthesized;
        return std::optional<std::vector<std::int16_t>>(std::vector<std::int16_t>(10, 1));
      },
      [&](const std::int16_t* /*samples*/, std::size_t /*count*/) {
        // Piece 0 is heard only once piece 1 is done: wait for it.
        if (seenBySink.empty()) {
          while (synthesized.load() < 2) {
            std::this_thread::yield();
          }
        }
        seenBySink.push_back(synthesized.load());
        return true;
      },
      10);
  ASSERT_EQ(seenBySink.size(), 4U);
  // Ahead by no more than piece 1 (10 samples waiting) and the one under way.
  EXPECT_LE(seenBySink[0], 3U);
  EXPECT_EQ(seenBySink[3], 4U);
}

}  // namespace

}  // namespace platform::synthesis

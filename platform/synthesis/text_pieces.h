// A text cut into the pieces that a voice which synthesizes a piece whole
// before its first sound speaks one after another: sentences, each in the
// clauses that its punctuation marks, so that the voice pauses and rises
// where the text says; a long sentence in several pieces, and a long first
// sentence with its first clause alone, so that the first sound never waits
// for much synthesis, however long the text.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::synthesis {

// A run of words and the mark that ends it: '.', '?', '!' for the end of a
// sentence, ',' for a pause inside one (a comma, semicolon, colon or dash),
// or 0 where the text goes on without a mark (a clause cut for its length).
struct Clause {
  std::string words;
  char ending = 0;
};

using TextPiece = std::vector<Clause>;

// Longest runs a piece holds: of words, and of bytes of a clause's words.
// A first piece is shorter: its sentence's first clause alone when that
// sentence has more words than kFirstPieceWords.
inline constexpr std::size_t kPieceWords = 40;
inline constexpr std::size_t kFirstPieceWords = 16;

// The pieces of a UTF-8 text, in order; none for a text without words. Runs
// of letters or digits too long for a voice's rules are cut first
// (withBoundedRuns).
std::vector<TextPiece> piecesOf(std::string_view text);

// The text with white space put into every run of more than `longestWord`
// bytes without white space (at the start of a UTF-8 character), and into
// every run of more than `longestNumber` digits: a voice's rules take time
// that grows with the square of a word's length. U+0000, which would end a
// C string early, becomes the space it stands for between the words around
// it.
std::string withBoundedRuns(std::string_view text, std::size_t longestWord = 40,
                            std::size_t longestNumber = 15);

}  // namespace platform::synthesis

// Threads: see text_pieces.h.
#include "platform/synthesis/text_pieces.h"

#include <algorithm>

namespace platform::synthesis {

namespace {

// Compares ASCII bytes only, whatever the locale, so no byte of a multi-byte UTF-8 character is
// ever taken for white space and no character is split.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// What a word's trailing marks say, read past closing quotes and brackets:
// the end of a sentence, a pause, or nothing.
char endingOf(std::string_view word) {
  // Marks are read from the last one back, so where '?' and '!' stand together the one nearest the
  // word wins: "what?!" gives '!' and then '?', and '?' is returned.
  char ending = 0;
  while (!word.empty()) {
    const char last = word.back();
    if (last == '?' || last == '!') {
      ending = last;
    } else if (last == '.') {
      // A period outranks a pause read before it but not a question or exclamation mark: "etc.,"
      // ends as '.', while "etc.?" stays '?'.
      ending = ending == 0 || ending == ',' ? '.' : ending;
    } else if (last == ',' || last == ';' || last == ':') {
      ending = ending == 0 ? ',' : ending;
    } else if (last == '"' || last == '\'' || last == ')' || last == ']' || last == '}') {
      // Read past it.
    } else if (word.ends_with("\u2026")) {  // an ellipsis
      ending = ending == 0 || ending == ',' ? '.' : ending;
      word.remove_suffix(3);
      // The mark's three bytes are gone already; going on to the one-byte removal below would eat
      // into the word.
      continue;
    } else if (word.ends_with("\u201D") || word.ends_with("\u2019") || word.ends_with("\u00BB")) {
      word.remove_suffix(word.ends_with("\u00BB") ? 2 : 3);  // closing quotes
      continue;
    } else {
      break;
    }
    word.remove_suffix(1);
  }
  return ending;
}

// A word of dashes alone marks a pause.
bool isDash(std::string_view word) {
  // Without this check an empty word would skip the loop and count as a dash.
  if (word.empty()) {
    return false;
  }
  while (!word.empty()) {
    if (word.front() == '-') {
      word.remove_prefix(1);
    } else if (word.starts_with("\u2013") || word.starts_with("\u2014")) {
      // Both the en dash and the em dash take three bytes in UTF-8.
      word.remove_prefix(3);
    } else {
      return false;
    }
  }
  return true;
}

bool endsSentence(char ending) {
  return ending == '.' || ending == '?' || ending == '!';
}

// A clause while the text is still being read. Its words are views into the bounded text that
// piecesOf holds, so they must be joined into a Clause, which owns its characters, before that
// text goes away.
struct Words {
  std::vector<std::string_view> words;
  char ending = 0;
};

// Copies the words from `from` up to but not including `to`, with exactly one space between them.
// wordsIn counts on that spacing.
Clause joined(const std::vector<std::string_view>& words, std::size_t from, std::size_t to,
              char ending) {
  Clause clause;
  for (std::size_t i = from; i < to; ++i) {
    if (!clause.words.empty()) {
      clause.words.push_back(' ');
    }
    clause.words.append(words[i]);
  }
  clause.ending = ending;
  return clause;
}

// The clause in parts of at most `longest` words, all but the last without
// a mark.
void appendCut(const Words& clause, std::size_t longest, std::vector<Clause>& out) {
  const std::size_t count = clause.words.size();
  // A clause of 45 words with `longest` 40 gives parts of 40 and 5, and only the second carries
  // the mark. `longest` must not be zero, or the loop would never advance.
  for (std::size_t from = 0; from < count; from += longest) {
    const std::size_t to = std::min(count, from + longest);
    out.push_back(joined(clause.words, from, to, to == count ? clause.ending : char{0}));
  }
}

// Spaces plus one is the word count because joined puts a single space between words and no word
// contains one. An empty clause would count as one word, but appendCut makes none.
std::size_t wordsIn(const Clause& clause) {
  return static_cast<std::size_t>(std::count(clause.words.begin(), clause.words.end(), ' ')) + 1;
}

}  // namespace

std::string withBoundedRuns(std::string_view text, std::size_t longestWord,
                            std::size_t longestNumber) {
  std::string out;
  // Room for the text and roughly the spaces that long numbers add; the max keeps a
  // `longestNumber` of zero from dividing by zero.
  out.reserve(text.size() + text.size() / std::max<std::size_t>(longestNumber, 1));
  std::size_t run = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || isSpace(c)) {
      out.push_back(byte == 0 ? ' ' : c);
      run = 0;
      digits = 0;
      continue;
    }
    const bool continuation = (byte & 0xC0U) == 0x80U;
    const bool digit = byte >= '0' && byte <= '9';
    // The word limit waits for the start of a character, so a run may go a few bytes past it
    // rather than split one. Digits are single bytes and need no such wait: with a limit of 15,
    // twenty digits become 15, a space and 5.
    if ((run >= longestWord && !continuation) || (digit && digits >= longestNumber)) {
      out.push_back(' ');
      run = 0;
      digits = 0;
    }
    out.push_back(c);
    ++run;
    // Any other byte restarts the count, so the groups of "1,000,000" are counted separately,
    // though all of it still counts towards the word's run.
    digits = digit ? digits + 1 : 0;
  }
  return out;
}

std::vector<TextPiece> piecesOf(std::string_view original) {
  // Must outlive every Words below, whose views point into it.
  const std::string text = withBoundedRuns(original);
  // The sentences, each its clauses as they were marked.
  std::vector<std::vector<Words>> sentences(1);
  std::vector<Words>* sentence = &sentences.back();
  Words clause;
  const auto endClause = [&](char ending) {
    if (clause.words.empty()) {
      // A mark alone (a dash after a comma, say) strengthens the last one.
      if (!sentence->empty() && endsSentence(ending)) {
        sentence->back().ending = ending;
      }
    } else {
      clause.ending = ending;
      sentence->push_back(std::move(clause));
      clause = Words{};
    }
    if (endsSentence(ending) && !sentence->empty()) {
      sentences.emplace_back();
      // Growing the outer vector may move its elements, so the pointer is taken anew.
      sentence = &sentences.back();
    }
  };
  for (std::size_t at = 0; at < text.size();) {
    if (isSpace(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !isSpace(text[end])) {
      ++end;
    }
    const std::string_view word(text.data() + at, end - at);
    at = end;
    if (isDash(word)) {
      endClause(',');
      continue;
    }
    // The word keeps its punctuation; the clause's ending is noted besides it.
    clause.words.push_back(word);
    if (const char ending = endingOf(word); ending != 0) {
      endClause(ending);
    }
  }
  // Text that stops without a mark still has its last clause to hand over.
  endClause(0);

  std::vector<TextPiece> pieces;
  for (const std::vector<Words>& marked : sentences) {
    if (marked.empty()) {
      continue;
    }
    std::size_t words = 0;
    for (const Words& part : marked) {
      words += part.words.size();
    }
    std::vector<Clause> clauses;
    const bool first = pieces.empty();
    for (std::size_t i = 0; i < marked.size(); ++i) {
      // The test is on the whole sentence, not the clause. An unmarked first sentence of 60 words
      // is cut into 16, 16, 16 and 12, and the loop below makes pieces of 16, 32 and 12 words.
      const bool alone = first && i == 0 && words > kFirstPieceWords;
      appendCut(marked[i], alone ? kFirstPieceWords : kPieceWords, clauses);
    }
    // Each sentence starts a piece, and its clauses join it up to a piece's
    // length; the first part of a long first sentence keeps to itself.
    std::size_t inPiece = 0;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      const std::size_t count = wordsIn(clauses[i]);
      // appendCut leaves no clause above kPieceWords, so a fresh piece always has room for one.
      // The test for i == 0 also ensures there is a piece to add to.
      if (i == 0 || inPiece + count > kPieceWords ||
          (first && i == 1 && words > kFirstPieceWords)) {
        pieces.emplace_back();
        inPiece = 0;
      }
      pieces.back().push_back(std::move(clauses[i]));
      inPiece += count;
    }
  }
  return pieces;
}

}  // namespace platform::synthesis

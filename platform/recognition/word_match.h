// Words matched with words: where, in a transcript heard again or
// re-scored, the words that an earlier one had end.
//
// Threads: no state.
#pragma once

#include <string>

namespace platform::recognition {

// `head`, then the words of `words` past those that match `head` best: a
// word changed costs how unlike the two are (their letter edit distance
// over the longer one's length), and the cheapest match is taken, unless
// one that ends on the word `head` ends on costs at most a word more; of
// matches as cheap, the one as many words long as `head`. Words are
// separated by single spaces.
// "had he married", "addie married a more" -> "had he married a more".
std::string headThenRest(const std::string& head, const std::string& words);

}  // namespace platform::recognition

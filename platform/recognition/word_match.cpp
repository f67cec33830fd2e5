// Threads: no state; see word_match.h.
#include "platform/recognition/word_match.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace platform::recognition {

namespace {

std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) {
      words.push_back(text.substr(at, space - at));
    }
    at = space + 1;
  }
  return words;
}

// How unlike two words are, from 0 (the same) to 1 (no letter in common
// where it stands): their letter edit distance over the longer one's length,
// so that a word heard again as a near miss ("disposed", "exposed") is
// matched with it before an unlike one.
double unlike(std::string_view a, std::string_view b) {
  if (a == b) {
    return 0.0;
  }
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(std::max(a.size(), b.size()));
}

}  // namespace

std::string headThenRest(const std::string& head, const std::string& words) {
  const std::vector<std::string_view> a = wordsOf(head);
  const std::vector<std::string_view> f = wordsOf(words);
  // cost[k]: the word edit distance from `head` to the first k words of
  // `words`, a word changed costing how unlike the two are; one row of the
  // table at a time.
  std::vector<double> cost(f.size() + 1);
  for (std::size_t k = 0; k <= f.size(); ++k) {
    cost[k] = static_cast<double>(k);
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    double diagonal = cost[0];
    cost[0] = static_cast<double>(i);
    for (std::size_t k = 1; k <= f.size(); ++k) {
      const double above = cost[k];
      cost[k] = std::min({above + 1, cost[k - 1] + 1, diagonal + unlike(a[i - 1], f[k - 1])});
      diagonal = above;
    }
  }
  // The cheapest match; but one that ends on the word `head` ends on, when
  // it costs at most a word more: a near miss elsewhere ("was" for "watts")
  // can cost less, and would take words the head has for new ones. Of
  // matches as cheap, the one as many words long as `head`.
  constexpr double kSame = 1e-9;
  constexpr double kAnchorWorth = 1.0;
  const auto distance = [&](std::size_t k) { return k > a.size() ? k - a.size() : a.size() - k; };
  const auto better = [&](std::size_t k, std::size_t than) {
    return cost[k] < cost[than] - kSame ||
           (cost[k] <= cost[than] + kSame && distance(k) < distance(than));
  };
  std::size_t best = 0;
  std::optional<std::size_t> anchored;
  for (std::size_t k = 1; k <= f.size(); ++k) {
    if (better(k, best)) {
      best = k;
    }
    if (!a.empty() && f[k - 1] == a.back() && (!anchored || better(k, *anchored))) {
      anchored = k;
    }
  }
  if (anchored && cost[*anchored] <= cost[best] + kAnchorWorth + kSame) {
    best = *anchored;
  }
  std::string joined = head;
  for (std::size_t k = best; k < f.size(); ++k) {
    base::appendWord(joined, f[k]);
  }
  return joined;
}

}  // namespace platform::recognition

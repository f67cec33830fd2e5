// Threads: one recognition thread at a time; see second_hearing.h.
#include "platform/recognition/second_hearing.h"

#include <algorithm>
#include <string_view>

namespace platform::recognition {

namespace {

// The utterance heard again is as long as the feed lets an utterance be,
// and a little more.
constexpr double kKeepSec = 21.0;
// How much audio before the voice activity detector's start of speech the
// second hearing starts with: the detector starts speech a little after it
// begins.
constexpr double kBeforeSpeechSec = 0.5;
// How often the second hearing tells what it has heard so far, in pieces of
// audio heard again: 100 ms of audio for the feed's 20 ms pieces.
constexpr std::size_t kPiecesBetweenReports = 5;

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

std::string SecondHearing::againThenFirst(const std::string& again, const std::string& first) {
  const std::vector<std::string_view> a = wordsOf(again);
  const std::vector<std::string_view> f = wordsOf(first);
  // cost[k]: the word edit distance from `again` to the first k words of
  // `first`, a word changed costing how unlike the two are; one row of the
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
  // The cheapest; of those, the one as many words long as `again`.
  std::size_t best = 0;
  const auto distance = [&](std::size_t k) { return k > a.size() ? k - a.size() : a.size() - k; };
  for (std::size_t k = 1; k <= f.size(); ++k) {
    if (cost[k] < cost[best] || (cost[k] == cost[best] && distance(k) < distance(best))) {
      best = k;
    }
  }
  std::string joined = again;
  for (std::size_t k = best; k < f.size(); ++k) {
    joined += (joined.empty() ? "" : " ") + std::string(f[k]);
  }
  return joined;
}

SecondHearing::SecondHearing(SpeechDecoder& decoder, std::size_t piece,
                             std::function<bool()> carryOn,
                             std::function<void(const std::string&)> heardAgain)
    : decoder_(decoder),
      piece_(std::max<std::size_t>(1, piece)),
      carryOn_(std::move(carryOn)),
      heardAgain_(std::move(heardAgain)),
      keepSamples_(static_cast<std::size_t>(kKeepSec * decoder.sampleRate())),
      beforeSpeechSamples_(static_cast<std::size_t>(kBeforeSpeechSec * decoder.sampleRate())) {}

bool SecondHearing::startUtterance() {
  secondWords_.reset();
  return decoder_.startUtterance();
}

void SecondHearing::feed(const std::int16_t* samples, std::size_t count) {
  if (adapting_) {
    keep(samples, count);
  }
  lastFed_ = count;
  decoder_.feed(samples, count);
}

bool SecondHearing::inSpeech() {
  const bool speech = decoder_.inSpeech();
  if (speech && !inSpeech_) {
    inSpeech_ = true;
    speechStart_ = kept_.size() - std::min(kept_.size(), beforeSpeechSamples_ + lastFed_);
  }
  return speech;
}

std::string SecondHearing::hypothesis() {
  return secondWords_ ? *secondWords_ : decoder_.hypothesis();
}

void SecondHearing::endUtterance() {
  decoder_.endUtterance();
  inSpeech_ = false;
  if (!adapting_) {
    return;
  }
  std::string words = decoder_.hypothesis();
  if (words.empty()) {
    return;
  }
  adapting_ = false;
  std::vector<std::int16_t> audio;
  audio.swap(kept_);
  secondWords_ = words;
  if (!decoder_.startUtterance()) {
    return;
  }
  std::size_t pieces = 0;
  for (std::size_t done = speechStart_; done < audio.size(); done += piece_) {
    if (!carryOn_()) {
      abandoned_ = true;
      return;
    }
    decoder_.feed(audio.data() + done, std::min(piece_, audio.size() - done));
    if (heardAgain_ && ++pieces % kPiecesBetweenReports == 0) {
      heardAgain_(againThenFirst(decoder_.hypothesis(), words));
    }
  }
  decoder_.endUtterance();
  std::string again = decoder_.hypothesis();
  if (!again.empty()) {
    secondWords_ = std::move(again);
  }
}

// Keeps the audio of the utterance the engine first hears words in. Before
// speech it keeps only the last moments, since the speech may begin any time.
void SecondHearing::keep(const std::int16_t* samples, std::size_t count) {
  kept_.insert(kept_.end(), samples, samples + count);
  const std::size_t limit = inSpeech_ ? keepSamples_ : 2 * beforeSpeechSamples_;
  if (kept_.size() > limit + beforeSpeechSamples_) {
    const std::size_t drop = kept_.size() - limit;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    speechStart_ -= std::min(speechStart_, drop);
  }
}

}  // namespace platform::recognition

// Single-threaded; see phrase_rules.h.
#include "platform/recognition/phrase_rules.h"

#include <algorithm>

#include "platform/recognition/word_match.h"

namespace platform::recognition {

namespace {

// Enough for the host's latest result and the ones that may be handed over
// while it finalizes.
constexpr std::size_t kGivenKept = 8;

std::string joined(const std::string& head, const std::string& tail) {
  if (head.empty()) {
    return tail;
  }
  if (tail.empty()) {
    return head;
  }
  return head + " " + tail;
}

std::size_t wordCount(const std::string& words) {
  return words.empty() ? 0
                       : static_cast<std::size_t>(std::count(words.begin(), words.end(), ' ')) + 1;
}

// `words` without their first `count` words. The host holds words by where
// they were heard: an engine that has since changed its mind about a word it
// already finalized would otherwise have it written twice.
std::string withoutFirstWords(const std::string& words, std::size_t count) {
  std::size_t at = 0;
  for (; count > 0; --count) {
    const std::size_t space = words.find(' ', at);
    if (space == std::string::npos) {
      return {};
    }
    at = space + 1;
  }
  return words.substr(at);
}

// Whether `words` only add words to the end of `before`.
bool extends(const std::string& words, const std::string& before) {
  return before.empty() ||
         (words.size() > before.size() && words.starts_with(before) && words[before.size()] == ' ');
}

}  // namespace

void PhraseRules::speechBegan() {
  segment_ = ++segmentsBegun_;
  segmentWords_.clear();
  segmentWordsDone_.clear();
}

std::string PhraseRules::openWords() const {
  return joined(phrase_, withoutFirstWords(segmentWords_, wordCount(segmentWordsDone_)));
}

// The segment's words, once the host has finalized words at their head: the
// engine may hear the segment anew, or re-score it, with other words or a
// word more or less for the same audio, so the words it gives are matched
// with the finalized ones, and only those after them are new.
std::string PhraseRules::onFinalized(const std::string& words) const {
  return segmentWordsDone_.empty() ? words : headThenRest(segmentWordsDone_, words);
}

std::optional<PhraseResult> PhraseRules::heard(const std::string& words, MonotonicTime now) {
  return hear(words, now, false);
}

std::optional<PhraseResult> PhraseRules::heardAtPause(const std::string& words, MonotonicTime now) {
  return hear(words, now, true);
}

std::optional<PhraseResult> PhraseRules::hear(const std::string& words, MonotonicTime now,
                                              bool atOnce) {
  if (!words.empty() && segment_ != 0) {
    segmentWords_ = onFinalized(words);
  }
  return offer(now, atOnce);
}

std::optional<PhraseResult> PhraseRules::speechEnded(const std::string& words, MonotonicTime now) {
  if (segment_ != 0) {
    segmentWords_ = onFinalized(words);
    phrase_ = openWords();
  }
  segment_ = 0;
  segmentWords_.clear();
  segmentWordsDone_.clear();
  return offer(now, true);
}

std::optional<PhraseResult> PhraseRules::tick(MonotonicTime now) {
  return offer(now, false);
}

std::optional<PhraseResult> PhraseRules::finalized(const std::string& text, MonotonicTime now) {
  if (given_.empty()) {
    return std::nullopt;
  }
  // The newest result with that text. A text that none had cannot come from
  // this task's host; the latest result is the one it holds.
  auto done = std::find_if(given_.rbegin(), given_.rend(),
                           [&](const Given& given) { return given.text == text; });
  if (done == given_.rend()) {
    done = given_.rbegin();
  }
  const bool laterWereGiven = done != given_.rbegin();
  if (done->segment != 0 && done->segment == segment_) {
    // Finalized while the segment goes on: the phrase before the segment,
    // and the segment's words so far, are done.
    phrase_.clear();
    segmentWordsDone_ = done->segmentWords;
    segmentWords_ = onFinalized(segmentWords_);
  } else {
    phrase_ = withoutFirstWords(phrase_, wordCount(done->words));
  }
  given_.clear();
  changedSince_.reset();
  if (!laterWereGiven) {
    return std::nullopt;
  }
  // The host holds a later result that still has the finalized words: the
  // words after them replace it before the host could finalize it.
  std::string words = openWords();
  if (words.empty()) {
    return std::nullopt;
  }
  std::string correction = written(words);
  return give(std::move(words), std::move(correction), now);
}

PhraseResult PhraseRules::audioEnded() {
  return PhraseResult{written(openWords()), true};
}

// Words are written again only when they change: the engine repeats them
// for every piece of audio.
const std::string& PhraseRules::written(const std::string& words) {
  if (words != writtenWords_ || writtenText_.empty()) {
    writtenText_ = formatter_.format(words);
    writtenWords_ = words;
  }
  return writtenText_;
}

std::optional<PhraseResult> PhraseRules::offer(MonotonicTime now, bool atOnce) {
  std::string words = openWords();
  if (words.empty()) {
    return std::nullopt;
  }
  const Given* latest = given_.empty() ? nullptr : &given_.back();
  std::string text = written(words);
  if (latest != nullptr && latest->text == text) {
    changedSince_.reset();
    return std::nullopt;
  }
  if (!atOnce) {
    if (latest != nullptr && !extends(words, latest->words)) {
      if (!changedSince_) {
        changedSince_ = now;
      }
      if (now - *changedSince_ < kSettle) {
        return std::nullopt;
      }
    }
    if (lastGivenAt_ && now - *lastGivenAt_ < kShortestGap) {
      return std::nullopt;
    }
  }
  if (shownRecently(text, now)) {
    return std::nullopt;
  }
  return give(std::move(words), std::move(text), now);
}

PhraseResult PhraseRules::give(std::string words, std::string text, MonotonicTime now) {
  given_.push_back(Given{text, std::move(words), segment_, segmentWords_});
  if (given_.size() > kGivenKept) {
    given_.pop_front();
  }
  shown_.push_back(Shown{text, now});
  lastGivenAt_ = now;
  changedSince_.reset();
  return PhraseResult{std::move(text), false};
}

// Whether `text` was shown within kFlipGuard, with another text after it.
bool PhraseRules::shownRecently(const std::string& text, MonotonicTime now) {
  while (!shown_.empty() && now - shown_.front().at >= kFlipGuard) {
    shown_.pop_front();
  }
  return std::any_of(shown_.begin(), shown_.end(),
                     [&](const Shown& shown) { return shown.text == text; });
}

}  // namespace platform::recognition

// Single-threaded; see phrase_rules.h.
#include "platform/recognition/phrase_rules.h"

#include <chrono>

#include "platform/speech_recognition.h"

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;

// The host stamps a result a moment after it is handed over; a result handed
// over this much before the host's window closes surely extends its phrase.
constexpr auto kHandOver = 100ms;
constexpr auto kSurelyHeld = kSilenceWindow - kHandOver;
// The host finalizes at its first silence check past the window. That check
// may come late on a busy machine; past this, it surely has come.
constexpr auto kLateCheck = 300ms;
constexpr auto kSurelyFinalized = kSilenceWindow + kSilenceCheckInterval + kLateCheck;
// While speech goes on with words that no longer change, the host would take
// the quiet for the end of the phrase. Its words go again this often, well
// before kSurelyHeld, so the phrase stays open until the speech ends.
constexpr auto kKeepOpen = kSurelyHeld - (2 * kSilenceCheckInterval);
// Speech that begins this long after the last words in the audio is a new
// phrase, as the host would have made it had the words come in real time.
constexpr double kPhraseGapSec = std::chrono::duration<double>(kSilenceWindow).count();

std::string joined(const std::string& head, const std::string& tail) {
  if (head.empty()) {
    return tail;
  }
  if (tail.empty()) {
    return head;
  }
  return head + " " + tail;
}

// `words` without `head` when they begin with it. Otherwise all of them: the
// engine changed its mind about words the host already finalized, and
// repeating them loses nothing.
std::string withoutHead(const std::string& words, const std::string& head) {
  if (head.empty()) {
    return words;
  }
  if (words == head) {
    return {};
  }
  if (words.size() > head.size() && words.compare(0, head.size(), head) == 0 &&
      words[head.size()] == ' ') {
    return words.substr(head.size() + 1);
  }
  return words;
}

}  // namespace

PhraseRules::Host PhraseRules::host(Moment now) const {
  if (!deliveredAt_ || delivered_.empty()) {
    return Host::finalized;
  }
  const auto wall = now.wall - deliveredAt_->wall;
  const auto monotonic = now.monotonic - deliveredAt_->monotonic;
  // A wall clock set back keeps the host's phrase open as long.
  if (wall < kSurelyHeld) {
    return Host::holdsPhrase;
  }
  // One set forward makes the host finalize sooner, never later, than the
  // time that really passed.
  if (wall >= kSurelyFinalized && monotonic >= kSurelyFinalized) {
    return Host::finalized;
  }
  return Host::unsure;
}

PhraseRules::Host PhraseRules::followHost(Moment now) {
  const Host state = host(now);
  hostMayHaveFinalized_ = hostMayHaveFinalized_ || state != Host::holdsPhrase;
  if (!newPhrase_ && state != Host::holdsPhrase && !delivered_.empty()) {
    closePhrase();
  }
  return state;
}

void PhraseRules::speechBegan(double atSec) {
  inSpeech_ = true;
  speechStartSec_ = atSec;
  speechHasWords_ = false;
  speech_.clear();
  speechHeadFinalized_.clear();
  deliveredSpeech_.clear();
}

void PhraseRules::firstWordsOfSpeech() {
  if (speechHasWords_) {
    return;
  }
  speechHasWords_ = true;
  if (lastWordsEndSec_ && speechStartSec_ - *lastWordsEndSec_ >= kPhraseGapSec && !newPhrase_ &&
      !delivered_.empty()) {
    closePhrase();
  }
}

void PhraseRules::closePhrase() {
  phrase_.clear();
  speechHeadFinalized_ = deliveredSpeech_;
  deliveredSpeech_.clear();
  newPhrase_ = true;
}

std::string PhraseRules::ownWords() const {
  return withoutHead(speech_, speechHeadFinalized_);
}

std::optional<PhraseResult> PhraseRules::heard(const std::string& words, Moment now) {
  if (words.empty()) {
    return std::nullopt;
  }
  firstWordsOfSpeech();
  speech_ = words;
  return offer(now);
}

std::optional<PhraseResult> PhraseRules::speechEnded(const std::string& words, double atSec,
                                                     Moment now) {
  std::optional<PhraseResult> result;
  if (!words.empty()) {
    firstWordsOfSpeech();
    speech_ = words;
    result = offer(now);
    phrase_ = joined(phrase_, ownWords());
    lastWordsEndSec_ = atSec;
  }
  inSpeech_ = false;
  speech_.clear();
  speechHeadFinalized_.clear();
  deliveredSpeech_.clear();
  return result;
}

std::optional<PhraseResult> PhraseRules::tick(Moment now) {
  if (newPhrase_) {
    return offer(now);
  }
  if (followHost(now) != Host::holdsPhrase) {
    return std::nullopt;
  }
  if (inSpeech_ && !deliveredSpeech_.empty() && now.wall - deliveredAt_->wall >= kKeepOpen) {
    return deliver(delivered_, false, now);
  }
  return std::nullopt;
}

std::optional<PhraseResult> PhraseRules::finish(Moment now) {
  const Host state = followHost(now);
  std::string words = joined(phrase_, ownWords());
  if (newPhrase_ && !words.empty() && state != Host::finalized) {
    return std::nullopt;
  }
  newPhrase_ = false;
  return deliver(std::move(words), true, now);
}

std::optional<PhraseResult> PhraseRules::offer(Moment now) {
  const Host state = followHost(now);
  // A new phrase after a long pause in the audio waits for the host to
  // finalize the one before. With the wall clock set back, the host keeps
  // that phrase open for as long; rather than hold the new words up, they
  // join it, as the host has surely not finalized it.
  if (newPhrase_ && state == Host::holdsPhrase && !hostMayHaveFinalized_ &&
      now.monotonic - deliveredAt_->monotonic >= kSurelyFinalized) {
    phrase_ = joined(delivered_, phrase_);
    newPhrase_ = false;
  }
  std::string words = joined(phrase_, ownWords());
  if (words.empty()) {
    return std::nullopt;
  }
  if (newPhrase_) {
    if (state != Host::finalized) {
      return std::nullopt;
    }
    newPhrase_ = false;
  } else if (words == delivered_) {
    return std::nullopt;
  }
  return deliver(std::move(words), false, now);
}

PhraseResult PhraseRules::deliver(std::string words, bool isFinal, Moment now) {
  delivered_ = words;
  deliveredAt_ = now;
  deliveredSpeech_ = inSpeech_ ? speech_ : std::string();
  hostMayHaveFinalized_ = false;
  return PhraseResult{std::move(words), isFinal};
}

}  // namespace platform::recognition

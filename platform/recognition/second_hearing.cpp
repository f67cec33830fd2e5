// Threads: one recognition thread at a time; see second_hearing.h.
#include "platform/recognition/second_hearing.h"

#include "platform/recognition/word_match.h"

#include <algorithm>
#include <string_view>

namespace platform::recognition {

namespace {

// The segment heard again is as long as the feed lets a segment be,
// and a little more.
constexpr double kKeepSec = 21.0;
// How much audio before the voice activity detector's start of speech the
// second hearing starts with: the detector starts speech a little after it
// begins.
constexpr double kBeforeSpeechSec = 0.5;
// How often the second hearing tells what it has heard so far, in pieces of
// audio heard again: 100 ms of audio for the feed's 20 ms pieces.
constexpr std::size_t kPiecesBetweenReports = 5;

}  // namespace

SecondHearing::SecondHearing(SpeechDecoder& decoder, std::size_t piece,
                             std::function<bool()> mayGoOn,
                             std::function<void(const std::string&)> heardAgain)
    : decoder_(decoder),
      piece_(std::max<std::size_t>(1, piece)),
      mayGoOn_(std::move(mayGoOn)),
      heardAgain_(std::move(heardAgain)),
      keepSamples_(static_cast<std::size_t>(kKeepSec * decoder.sampleRate())),
      beforeSpeechSamples_(static_cast<std::size_t>(kBeforeSpeechSec * decoder.sampleRate())) {}

bool SecondHearing::startSegment() {
  secondWords_.reset();
  return decoder_.startSegment();
}

void SecondHearing::feed(const std::int16_t* samples, std::size_t count) {
  take(samples, count);
  decoder_.feed(samples, count);
}

bool SecondHearing::inSpeech() {
  const bool speech = decoder_.inSpeech();
  noteSpeech(speech);
  return speech;
}

std::string SecondHearing::hypothesis() {
  return secondWords_ ? *secondWords_ : decoder_.hypothesis();
}

SpeechDecoder::Heard SecondHearing::hear(const std::int16_t* samples, std::size_t count,
                                         bool words) {
  take(samples, count);
  Heard heard = decoder_.hear(samples, count, words);
  noteSpeech(heard.inSpeech);
  if (words && heard.inSpeech && secondWords_) {
    heard.words = *secondWords_;
  }
  return heard;
}

// A piece the engine is about to hear: kept while it adapts, and its length
// noted, for where speech begins in it.
void SecondHearing::take(const std::int16_t* samples, std::size_t count) {
  if (adapting_) {
    keep(samples, count);
  }
  lastFed_ = count;
}

// Where in the audio kept the speech began, when the engine first hears it.
void SecondHearing::noteSpeech(bool speech) {
  if (speech && !inSpeech_) {
    inSpeech_ = true;
    speechStart_ = kept_.size() - std::min(kept_.size(), beforeSpeechSamples_ + lastFed_);
  }
}

void SecondHearing::endSegment() {
  decoder_.endSegment();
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
  if (!decoder_.startSegment()) {
    return;
  }
  std::size_t pieces = 0;
  for (std::size_t done = speechStart_; done < audio.size(); done += piece_) {
    if (!mayGoOn_()) {
      abandoned_ = true;
      return;
    }
    const bool report = heardAgain_ && ++pieces % kPiecesBetweenReports == 0;
    const Heard heard =
        decoder_.hear(audio.data() + done, std::min(piece_, audio.size() - done), report);
    if (report) {
      // Out of speech, in a pause, the words so far need asking apart.
      heardAgain_(headThenRest(heard.inSpeech ? heard.words : decoder_.hypothesis(), words));
    }
  }
  decoder_.endSegment();
  std::string again = decoder_.hypothesis();
  if (!again.empty()) {
    secondWords_ = std::move(again);
  }
}

// Keeps the audio of the segment the engine first hears words in. Before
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

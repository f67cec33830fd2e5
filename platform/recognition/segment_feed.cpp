// Threads: one recognition thread at a time; see segment_feed.h.
#include "platform/recognition/segment_feed.h"

#include <algorithm>
#include <cctype>

#include "base/utf8.h"
#include "platform/recognition/decoder_feed.h"

namespace platform::recognition {

namespace {

// A segment is decoded again once it has grown by this much, or by this
// share of its length when that is more: each decode hears all of it, so a
// long segment's decodes come less often for the same cost.
constexpr double kRedecodeSec = 0.3;
constexpr double kRedecodeShare = 0.1;
// Speech quiet for this long has paused: the segment is decoded as its end
// would be. Quiet for this long, it may be pausing: it is not decoded again
// as it grows.
constexpr double kPauseSec = 0.2;
constexpr double kHoldSec = 0.1;
// And first once it is this long: the gate begins it a moment before the
// speech, so this is a syllable or two of it.
constexpr double kFirstDecodeSec = 0.3;
// A window engine given a moment of sound writes a word that was not said
// ("You", "L"): while a segment grows, words are shown once there are this
// many. Its last decode is shown whatever it holds.
constexpr std::size_t kLeastWordsWhileGrowing = 2;
// A window engine that runs out of audio while the segment grows may start
// its text again, and again: a head of this many words or more, repeated to
// the end, is that.
constexpr std::size_t kLeastRepeated = 2;
// Elsewhere, a run of words it says this many times more, to the end, is
// its loop: "a more amiable, amiable, amiable, amiable".
constexpr std::size_t kLoopRuns = 2;
// Longer speech is cut: every decode hears the whole segment, so its cost
// grows with the segment's length, and a window engine hears 30 s at most.
constexpr double kMaxSegmentSec = 15.0;
// What is kept from before the gate hears speech: more than the gate puts
// the start of speech before the moment it hears it, and the part of audio
// it is given at once.
constexpr double kRecentSec = 0.6;
constexpr double kGateSec = 0.1;

// Whether a word has a letter or a digit: ASCII's, or any character beyond
// it but the punctuation an engine writes there (U+2010 to U+205E: dashes,
// quotation marks, the ellipsis).
bool hasLetterOrDigit(std::string_view word) {
  for (std::size_t at = 0; at < word.size(); ++at) {
    const auto c = static_cast<unsigned char>(word[at]);
    if (c < 0x80) {
      if (std::isalnum(c) != 0) {
        return true;
      }
      continue;
    }
    const bool punctuation = word.substr(at, 2) == "\xE2\x80" ||
                             (word.substr(at, 2) == "\xE2\x81" && at + 2 < word.size() &&
                              static_cast<unsigned char>(word[at + 2]) <= 0x9E);
    if (!punctuation && (c & 0xC0) == 0xC0) {
      return true;
    }
  }
  return false;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The quotation marks a text may open with, and the marks that close them.
struct Quote {
  std::string_view opening;
  std::string_view closing;
};
constexpr Quote kQuotes[] = {
    {"\"", "\""}, {"'", "'"}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}, {"\xE2\x80\x98", "\xE2\x80\x99"}};

// Whether `closing` ends a word of `text` after `from`, before any
// punctuation that follows it.
bool closedAfter(std::string_view text, std::size_t from, std::string_view closing) {
  for (std::size_t at = text.find(closing, from); at != std::string_view::npos;
       at = text.find(closing, at + 1)) {
    std::size_t after = at + closing.size();
    while (after < text.size() &&
           std::string_view(".,!?;:").find(text[after]) != std::string_view::npos) {
      ++after;
    }
    if (at > from && !isSpace(text[at - 1]) && (after == text.size() || isSpace(text[after]))) {
      return true;
    }
  }
  return false;
}

// The text without the quotation marks it opens with that nothing closes:
// an engine writes them at the start of a segment ("\"'Had he") for a
// quotation it never ends.
std::string withoutOpenQuotes(std::string text) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const Quote& quote : kQuotes) {
      if (text.starts_with(quote.opening) &&
          !closedAfter(text, quote.opening.size(), quote.closing)) {
        text.erase(0, quote.opening.size());
        stripped = true;
      }
    }
  }
  return text;
}

}  // namespace

std::string SegmentFeed::withoutRepeats(const std::string& words) {
  // The words, compared without case or the punctuation around them.
  std::vector<std::string> plain;
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t space = std::min(words.find(' ', at), words.size());
    std::string word;
    for (std::size_t i = at; i < space; ++i) {
      const auto c = static_cast<unsigned char>(words[i]);
      if (c >= 0x80 || std::isalnum(c) != 0 || c == '\'') {
        word += static_cast<char>(std::tolower(c));
      }
    }
    plain.push_back(std::move(word));
    ends.push_back(space);
    at = space + 1;
  }
  // Where a loop begins: a run of words that the rest repeats, to the end,
  // over and over; or, at the head, a head of two words or more that the
  // rest repeats. Words from its second run on are the engine's loop.
  // The last word may be cut short: "amiable, ami".
  const auto same = [&plain](std::size_t at, std::size_t before) {
    return at + 1 == plain.size() && !plain[at].empty() ? plain[before].starts_with(plain[at])
                                                        : plain[at] == plain[before];
  };
  std::size_t keep = plain.size();
  for (std::size_t run = 1; run < plain.size(); ++run) {
    std::size_t repeated = 0;
    while (repeated + run < plain.size() &&
           same(plain.size() - 1 - repeated, plain.size() - 1 - repeated - run)) {
      ++repeated;
    }
    const std::size_t from = plain.size() - repeated - run;
    const bool loops = repeated >= kLoopRuns * run ||
                       (from == 0 && run >= kLeastRepeated && repeated >= kLeastRepeated);
    if (loops) {
      keep = std::min(keep, from + run);
    }
  }
  return keep == plain.size() ? words : words.substr(0, ends[keep - 1]);
}

std::string SegmentFeed::spokenWords(std::string_view decoded) {
  // Labels run from an opening bracket to its closing one, or to the end.
  std::string kept;
  int depth = 0;
  for (std::size_t at = 0; at < decoded.size(); ++at) {
    const char c = decoded[at];
    if (c == '[' || c == '(') {
      ++depth;
    } else if ((c == ']' || c == ')') && depth > 0) {
      --depth;
      kept += ' ';
    } else if (depth == 0) {
      // A music note, U+266A or U+266B.
      if (decoded.substr(at, 2) == "\xE2\x99" && at + 2 < decoded.size() &&
          (decoded[at + 2] == '\xAA' || decoded[at + 2] == '\xAB')) {
        at += 2;
        kept += ' ';
        continue;
      }
      kept += c;
    }
  }
  std::string words;
  bool spoken = false;
  for (std::size_t at = 0; at < kept.size();) {
    while (at < kept.size() && isSpace(kept[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < kept.size() && !isSpace(kept[end])) {
      ++end;
    }
    if (end > at) {
      const std::string_view word(kept.data() + at, end - at);
      base::appendWord(words, word);
      // Punctuation alone is no speech.
      spoken = spoken || hasLetterOrDigit(word);
    }
    at = end;
  }
  return spoken ? withoutOpenQuotes(std::move(words)) : std::string();
}

SegmentFeed::SegmentFeed(DecoderSlot& slot, SpeechListener& listener)
    : slot_(slot), listener_(listener) {}

bool SegmentFeed::start() {
  decoder_ = slot_.decoder.window.get();
  rate_ = decoder_->sampleRate();
  converter_.emplace(rate_);
  gate_.emplace(rate_);
  return rate_ > 0.0;
}

void SegmentFeed::add(const std::int16_t* samples, std::size_t count, double rate, bool partials) {
  partials_ = partials;
  converter_->convert(samples, count, rate, [this](const std::int16_t* part, std::size_t made) {
    take(part, made);
    return !abandoned_;
  });
}

void SegmentFeed::take(const std::int16_t* samples, std::size_t count) {
  // In short parts, so that the gate tells where speech begins while the
  // audio from there is still kept, and a segment ends where it is cut.
  const auto most = static_cast<std::size_t>(kGateSec * rate_);
  const auto longest = static_cast<std::int64_t>(kMaxSegmentSec * rate_);
  while (count > 0) {
    std::size_t part = std::min(count, std::max<std::size_t>(1, most));
    if (open_) {
      part = std::min(
          part, static_cast<std::size_t>(std::max<std::int64_t>(1, longest - segmentSamples_)));
    }
    takePart(samples, part);
    samples += part;
    count -= part;
  }
}

void SegmentFeed::takePart(const std::int16_t* samples, std::size_t count) {
  const std::optional<SpeechGate::Change> change = gate_->feed(samples, count);
  const std::int64_t before = seen_;
  seen_ += static_cast<std::int64_t>(count);
  if (change && !change->speech && open_) {
    // The decoder has had the quiet that ended the speech; no more of it.
    decoder_->add(samples, count);
    segmentSamples_ += static_cast<std::int64_t>(count);
    close();
    return;
  }
  if (!open_) {
    recent_.insert(recent_.end(), samples, samples + count);
    const auto keep = static_cast<std::size_t>(kRecentSec * rate_);
    if (recent_.size() > keep) {
      recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (change && change->speech) {
      open(change->atSample);
    }
    return;
  }
  decoder_->add(samples, count);
  segmentSamples_ += static_cast<std::int64_t>(count);
  if (const std::optional<std::int64_t> paused = quietFor(kPauseSec); paused != pausedSince_) {
    // A pause began, or the speech went on: the words decoded at the last
    // pause, if any, are not its end's.
    pausedSince_ = paused;
    pauseWords_.reset();
  }
  if (segmentSamples_ >= static_cast<std::int64_t>(kMaxSegmentSec * rate_)) {
    // Speech goes on: its next segment begins where this one ends.
    close();
    open(before + static_cast<std::int64_t>(count));
  }
}

void SegmentFeed::open(std::int64_t fromSample) {
  // The segment's audio from where speech began, as far back as is kept.
  const std::int64_t keptFrom = seen_ - static_cast<std::int64_t>(recent_.size());
  const std::int64_t from = std::clamp(fromSample, keptFrom, seen_);
  decoder_->startSegment();
  const std::size_t skip = static_cast<std::size_t>(from - keptFrom);
  decoder_->add(recent_.data() + skip, recent_.size() - skip);
  segmentStart_ = from;
  segmentSamples_ = seen_ - from;
  decodedSamples_ = 0;
  pausedSince_.reset();
  pauseWords_.reset();
  recent_.clear();
  open_ = true;
  listener_.speechBegan(seconds(from));
}

void SegmentFeed::caughtUp() {
  if (!open_ || abandoned_) {
    return;
  }
  if (pausedSince_) {
    // Decoded once at a pause: more of it is only more quiet.
    if (!pauseWords_) {
      decodeAtPause();
    }
    return;
  }
  // No growing decode while the speech may be pausing: the pause's decode
  // would wait for it.
  if (!partials_ || quietFor(kHoldSec)) {
    return;
  }
  const auto first = static_cast<std::int64_t>(kFirstDecodeSec * rate_);
  const auto step =
      std::max(static_cast<std::int64_t>(kRedecodeSec * rate_),
               static_cast<std::int64_t>(kRedecodeShare * static_cast<double>(segmentSamples_)));
  if (segmentSamples_ < first || segmentSamples_ - decodedSamples_ < step) {
    return;
  }
  listener_.tick();
  if (!listener_.mayGoOn()) {
    abandoned_ = true;
    return;
  }
  decodedSamples_ = segmentSamples_;
  const std::string words = withoutRepeats(spokenWords(decoder_->decode(false)));
  if (static_cast<std::size_t>(std::count(words.begin(), words.end(), ' ')) + 1 >=
          kLeastWordsWhileGrowing &&
      !words.empty()) {
    listener_.heard(words);
  }
}

void SegmentFeed::decodeAtPause() {
  listener_.tick();
  if (!listener_.mayGoOn()) {
    abandoned_ = true;
    return;
  }
  decodedSamples_ = segmentSamples_;
  pauseWords_ = spokenWords(decoder_->decode(true));
  if (partials_ && !pauseWords_->empty()) {
    listener_.heardAtPause(*pauseWords_);
  }
}

void SegmentFeed::close() {
  open_ = false;
  listener_.tick();
  if (!listener_.mayGoOn()) {
    abandoned_ = true;
    return;
  }
  // The last decode hears silence after the speech, and an engine's loop
  // there is rare: words said twice stay. Decoded at a pause with nothing
  // heard since, the speech has ended with those words.
  const std::string words = pauseWords_ ? *pauseWords_ : spokenWords(decoder_->decode(true));
  pauseWords_.reset();
  pausedSince_.reset();
  listener_.speechEnded(words, seconds(segmentStart_ + segmentSamples_));
}

void SegmentFeed::endAudio() {
  if (open_ && !abandoned_) {
    close();
  }
}

std::optional<std::int64_t> SegmentFeed::quietFor(double sec) const {
  const std::optional<std::int64_t> since = gate_->quietSince();
  if (since && seen_ - *since >= static_cast<std::int64_t>(sec * rate_)) {
    return since;
  }
  return std::nullopt;
}

double SegmentFeed::seconds(std::int64_t samples) const {
  return static_cast<double>(samples) / rate_;
}

std::unique_ptr<SpeechFeed> feedFor(DecoderSlot& slot, SpeechListener& listener) {
  if (slot.decoder.window) {
    return std::make_unique<SegmentFeed>(slot, listener);
  }
  return std::make_unique<DecoderFeed>(slot, listener);
}

}  // namespace platform::recognition

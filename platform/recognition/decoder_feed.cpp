// Threads: one recognition thread at a time; see decoder_feed.h.
#include "platform/recognition/decoder_feed.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace platform::recognition {

namespace {

// Audio goes to the decoder in pieces this long, two frames of the engine's
// voice activity detector: words and the end of speech are noticed within
// this much of the engine knowing them.
constexpr double kPieceSec = 0.02;
// Longer speech is cut, so the search's memory and the re-scoring time stay
// bounded however long someone talks.
constexpr double kMaxUtteranceSec = 20.0;
// Room for the decoder-rate samples that one read of the ring can make.
constexpr std::size_t kConvertedSamples = 16384;
// The engine adapts to the microphone's level as it listens. Until it has
// heard one utterance with words, it keeps the audio since shortly before the
// speech began, up to this much, to hear that utterance again once it has.
constexpr double kFirstUtteranceKeepSec = kMaxUtteranceSec + 1.0;
// How much audio before the voice activity detector's start of speech the
// replay starts with: the detector starts speech a little after it begins.
constexpr double kBeforeSpeechSec = 0.5;

}  // namespace

void DecoderFeed::ResamplerDelete::operator()(soxr* resampler) const {
  soxr_delete(resampler);
}

DecoderFeed::DecoderFeed(DecoderSlot& slot, SpeechListener& listener)
    : slot_(slot), listener_(listener) {}

DecoderFeed::~DecoderFeed() = default;

bool DecoderFeed::start() {
  if (slot_.utteranceOpen) {
    decoder().endUtterance();
    slot_.utteranceOpen = false;
  }
  if (!decoder().startUtterance()) {
    return false;
  }
  slot_.utteranceOpen = true;
  decoderRate_ = decoder().sampleRate();
  maxUtteranceSamples_ = static_cast<std::int64_t>(kMaxUtteranceSec * decoderRate_);
  keepSamples_ = static_cast<std::size_t>(kFirstUtteranceKeepSec * decoderRate_);
  beforeSpeechSamples_ = static_cast<std::size_t>(kBeforeSpeechSec * decoderRate_);
  piece_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lrint(kPieceSec * decoderRate_)));
  pcm_.assign(piece_ + kConvertedSamples, 0);
  return true;
}

void DecoderFeed::add(const std::int16_t* samples, std::size_t count, double rate, bool partials) {
  if (rate == decoderRate_) {
    resampler_.reset();
    while (count > 0 && !abandoned_) {
      const std::size_t n = std::min(count, pcm_.size() - pcmFill_);
      std::copy_n(samples, n, pcm_.begin() + static_cast<std::ptrdiff_t>(pcmFill_));
      pcmFill_ += n;
      samples += n;
      count -= n;
      decodeFullPieces(partials);
    }
    return;
  }
  if (!resampler_ || rate != resamplerRate_) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    resampler_.reset(soxr_create(rate, decoderRate_, 1, &error, &io, &quality, nullptr));
    resamplerRate_ = rate;
    if (error != nullptr) {
      resampler_.reset();
      return;
    }
  }
  while (count > 0 && !abandoned_) {
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_process(resampler_.get(), samples, count, &used, pcm_.data() + pcmFill_,
                 pcm_.size() - pcmFill_, &made);
    pcmFill_ += made;
    samples += used;
    count -= used;
    decodeFullPieces(partials);
    if (used == 0 && made == 0) {
      break;
    }
  }
}

void DecoderFeed::decodeFullPieces(bool partials) {
  std::size_t offset = 0;
  while (pcmFill_ - offset >= piece_) {
    if (!listener_.carryOn()) {
      abandoned_ = true;
      return;
    }
    decode(pcm_.data() + offset, piece_, partials);
    offset += piece_;
  }
  std::copy(pcm_.begin() + static_cast<std::ptrdiff_t>(offset),
            pcm_.begin() + static_cast<std::ptrdiff_t>(pcmFill_), pcm_.begin());
  pcmFill_ -= offset;
}

void DecoderFeed::decode(const std::int16_t* samples, std::size_t count, bool partials) {
  if (adapting_) {
    keep(samples, count);
  }
  decoder().feed(samples, count);
  fedSamples_ += static_cast<std::int64_t>(count);
  const bool speech = decoder().inSpeech();
  if (speech && !inUtterance_) {
    inUtterance_ = true;
    keptSpeechStart_ = kept_.size() - std::min(kept_.size(), beforeSpeechSamples_ + count);
    utteranceStart_ = fedSamples_;
    listener_.speechBegan(secondsFed());
  }
  if (!inUtterance_) {
    return;
  }
  if (!speech || fedSamples_ - utteranceStart_ >= maxUtteranceSamples_) {
    endUtterance();
    if (!abandoned_ && decoder().startUtterance()) {
      slot_.utteranceOpen = true;
    }
    return;
  }
  if (partials) {
    listener_.heard(decoder().hypothesis());
  }
}

void DecoderFeed::endUtterance() {
  decoder().endUtterance();
  slot_.utteranceOpen = false;
  inUtterance_ = false;
  std::string words = decoder().hypothesis();
  if (!words.empty() && adapting_) {
    words = hearAgain(std::move(words));
    if (abandoned_) {
      return;
    }
  }
  listener_.speechEnded(words, secondsFed());
}

// Keeps the audio of the utterance the engine first hears words in. Before
// speech it keeps only the last moments, since the speech may begin any time.
void DecoderFeed::keep(const std::int16_t* samples, std::size_t count) {
  kept_.insert(kept_.end(), samples, samples + count);
  const std::size_t limit = inUtterance_ ? keepSamples_ : 2 * beforeSpeechSamples_;
  if (kept_.size() > limit + beforeSpeechSamples_) {
    const std::size_t drop = kept_.size() - limit;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    keptSpeechStart_ -= std::min(keptSpeechStart_, drop);
  }
}

// Hears the engine's first utterance with words again, now that it has
// adapted to the microphone: the first hearing is worse than any later one
// of the same speech. The words of the first hearing stand when the second
// finds none.
std::string DecoderFeed::hearAgain(std::string words) {
  adapting_ = false;
  std::vector<std::int16_t> audio;
  audio.swap(kept_);
  if (!decoder().startUtterance()) {
    return words;
  }
  slot_.utteranceOpen = true;
  for (std::size_t done = keptSpeechStart_; done < audio.size(); done += piece_) {
    if (!listener_.carryOn()) {
      abandoned_ = true;
      return words;
    }
    decoder().feed(audio.data() + done, std::min(piece_, audio.size() - done));
  }
  decoder().endUtterance();
  slot_.utteranceOpen = false;
  std::string again = decoder().hypothesis();
  return again.empty() ? words : again;
}

void DecoderFeed::endAudio() {
  if (abandoned_) {
    return;
  }
  if (pcmFill_ > 0) {
    decode(pcm_.data(), pcmFill_, false);
    pcmFill_ = 0;
  }
  if (abandoned_) {
    return;
  }
  if (inUtterance_) {
    endUtterance();
  } else if (slot_.utteranceOpen) {
    decoder().endUtterance();
    slot_.utteranceOpen = false;
  }
}

double DecoderFeed::secondsFed() const {
  return static_cast<double>(fedSamples_) / decoderRate_;
}

}  // namespace platform::recognition

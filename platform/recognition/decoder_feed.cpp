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

}  // namespace

void DecoderFeed::ResamplerDelete::operator()(soxr* resampler) const {
  soxr_delete(resampler);
}

DecoderFeed::DecoderFeed(DecoderSlot& slot, SpeechListener& listener)
    : slot_(slot), listener_(listener) {}

DecoderFeed::~DecoderFeed() = default;

bool DecoderFeed::start() {
  if (slot_.utteranceOpen) {
    slot_.decoder->endUtterance();
    slot_.utteranceOpen = false;
  }
  decoderRate_ = slot_.decoder->sampleRate();
  maxUtteranceSamples_ = static_cast<std::int64_t>(kMaxUtteranceSec * decoderRate_);
  piece_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lrint(kPieceSec * decoderRate_)));
  pcm_.assign(piece_ + kConvertedSamples, 0);
  hearing_.emplace(
      *slot_.decoder, piece_, [this] { return listener_.carryOn(); },
      [this](const std::string& words) {
        if (partials_) {
          listener_.heardAgain(words);
        }
      });
  if (!decoder().startUtterance()) {
    return false;
  }
  slot_.utteranceOpen = true;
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
  partials_ = partials;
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
  decoder().feed(samples, count);
  fedSamples_ += static_cast<std::int64_t>(count);
  const bool speech = decoder().inSpeech();
  if (speech && !inSpeech_) {
    inSpeech_ = true;
    speechStart_ = fedSamples_;
    listener_.speechBegan(secondsFed());
  }
  if (!inSpeech_) {
    return;
  }
  if (!speech || fedSamples_ - speechStart_ >= maxUtteranceSamples_) {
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
  inSpeech_ = false;
  if (hearing_->abandoned()) {
    // Cut off in its second hearing, with the utterance open again.
    abandoned_ = true;
    slot_.utteranceOpen = true;
    return;
  }
  listener_.speechEnded(decoder().hypothesis(), secondsFed());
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
  if (inSpeech_) {
    endUtterance();
  } else if (slot_.utteranceOpen) {
    slot_.decoder->endUtterance();
    slot_.utteranceOpen = false;
  }
}

double DecoderFeed::secondsFed() const {
  return static_cast<double>(fedSamples_) / decoderRate_;
}

}  // namespace platform::recognition

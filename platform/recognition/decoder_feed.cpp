// Threads: one recognition thread at a time; see decoder_feed.h.
#include "platform/recognition/decoder_feed.h"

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
constexpr double kMaxSegmentSec = 20.0;

}  // namespace

DecoderFeed::DecoderFeed(DecoderSlot& slot, SpeechListener& listener)
    : slot_(slot), listener_(listener) {}

DecoderFeed::~DecoderFeed() = default;

bool DecoderFeed::start() {
  SpeechDecoder& streaming = *slot_.decoder.streaming;
  if (slot_.segmentOpen) {
    streaming.endSegment();
    slot_.segmentOpen = false;
  }
  decoderRate_ = streaming.sampleRate();
  converter_.emplace(decoderRate_);
  maxSegmentSamples_ = static_cast<std::int64_t>(kMaxSegmentSec * decoderRate_);
  piece_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lrint(kPieceSec * decoderRate_)));
  pcm_.assign(piece_, 0);
  hearing_.emplace(
      streaming, piece_, [this] { return listener_.mayGoOn(); },
      [this](const std::string& words) {
        if (partials_) {
          listener_.heard(words);
        }
      });
  if (!decoder().startSegment()) {
    return false;
  }
  slot_.segmentOpen = true;
  return true;
}

void DecoderFeed::add(const std::int16_t* samples, std::size_t count, double rate, bool partials) {
  converter_->convert(samples, count, rate, [&](const std::int16_t* part, std::size_t made) {
    while (made > 0 && !abandoned_) {
      const std::size_t n = std::min(made, pcm_.size() - pcmFill_);
      std::copy_n(part, n, pcm_.begin() + static_cast<std::ptrdiff_t>(pcmFill_));
      pcmFill_ += n;
      part += n;
      made -= n;
      decodeFullPieces(partials);
    }
    return !abandoned_;
  });
}

void DecoderFeed::decodeFullPieces(bool partials) {
  partials_ = partials;
  std::size_t offset = 0;
  while (pcmFill_ - offset >= piece_) {
    listener_.tick();
    if (!listener_.mayGoOn()) {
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
  const SpeechDecoder::Heard heard = decoder().hear(samples, count, partials);
  fedSamples_ += static_cast<std::int64_t>(count);
  const bool speech = heard.inSpeech;
  if (speech && !inSpeech_) {
    inSpeech_ = true;
    speechStart_ = fedSamples_;
    listener_.speechBegan(secondsFed());
  }
  if (!inSpeech_) {
    return;
  }
  if (!speech || fedSamples_ - speechStart_ >= maxSegmentSamples_) {
    endSegment();
    if (!abandoned_ && decoder().startSegment()) {
      slot_.segmentOpen = true;
    }
    return;
  }
  if (partials) {
    listener_.heard(heard.words);
  }
}

void DecoderFeed::endSegment() {
  decoder().endSegment();
  slot_.segmentOpen = false;
  inSpeech_ = false;
  if (hearing_->abandoned()) {
    // Cut off in its second hearing, with the segment open again.
    abandoned_ = true;
    slot_.segmentOpen = true;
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
    endSegment();
  } else if (slot_.segmentOpen) {
    slot_.decoder.streaming->endSegment();
    slot_.segmentOpen = false;
  }
}

double DecoderFeed::secondsFed() const {
  return static_cast<double>(fedSamples_) / decoderRate_;
}

}  // namespace platform::recognition

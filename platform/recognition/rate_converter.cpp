// Threads: one recognition thread at a time; see rate_converter.h.
#include "platform/recognition/rate_converter.h"

#include <soxr.h>

namespace platform::recognition {

namespace {

// Room for the samples that one read of the request's ring can make.
constexpr std::size_t kConvertedSamples = 16384;

}  // namespace

void RateConverter::Delete::operator()(soxr* resampler) const {
  soxr_delete(resampler);
}

RateConverter::RateConverter(double toRate) : toRate_(toRate), out_(kConvertedSamples) {}

RateConverter::~RateConverter() = default;

void RateConverter::convert(const std::int16_t* samples, std::size_t count, double rate,
                            const std::function<bool(const std::int16_t*, std::size_t)>& take) {
  if (rate == toRate_) {
    // A converter kept from an earlier rate would still hold that audio's tail and blend it into
    // later audio if the rate came back, so it is dropped here.
    resampler_.reset();
    if (count > 0) {
      take(samples, count);
    }
    return;
  }
  if (!resampler_ || rate != fromRate_) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    // Without this flag soxr adds noise when it rounds to 16 bits.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    resampler_.reset(soxr_create(rate, toRate_, 1, &error, &io, &quality, nullptr));
    fromRate_ = rate;
    // With the pointer null, this part is lost but the next call tries to create the converter
    // again.
    if (error != nullptr) {
      resampler_.reset();
      return;
    }
  }
  while (count > 0) {
    std::size_t used = 0;
    std::size_t made = 0;
    // One call may take only part of the input, and may make nothing while the filter fills, so
    // both counts steer the loop.
    soxr_process(resampler_.get(), samples, count, &used, out_.data(), out_.size(), &made);
    samples += used;
    count -= used;
    if (made > 0 && !take(out_.data(), made)) {
      return;
    }
    // Neither side moved, so another turn would loop forever.
    if (used == 0 && made == 0) {
      return;
    }
  }
}

}  // namespace platform::recognition

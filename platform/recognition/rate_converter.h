// Audio at the microphone's rate made the rate a decoder takes (soxr),
// part by part, with the converter's state kept between parts.
//
// Threads: one recognition thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct soxr;

namespace platform::recognition {

class RateConverter {
 public:
  explicit RateConverter(double toRate);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  [[nodiscard]] double toRate() const { return toRate_; }
  // Gives `take` the samples at toRate() that `count` 16-bit mono samples at
  // `rate` make, a part at a time, as they come; stops early once `take`
  // says false. Audio already at toRate() is given as it is.
  void convert(const std::int16_t* samples, std::size_t count, double rate,
               const std::function<bool(const std::int16_t*, std::size_t)>& take);

 private:
  struct Delete {
    void operator()(soxr* resampler) const;
  };

  const double toRate_;
  std::unique_ptr<soxr, Delete> resampler_;
  double fromRate_ = 0.0;
  std::vector<std::int16_t> out_;
};

}  // namespace platform::recognition

// A ring of float samples between exactly one writer and one reader.
//
// Threads: write runs on the capture thread only, read on the recognition
// thread only. Each side owns its own index and publishes it with release
// ordering; the samples between the indices belong to the side that may
// touch them. Neither side blocks, locks or allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace platform {

class SampleRing {
 public:
  // Holds up to capacity - 1 samples; capacity is rounded up to a power of
  // two so that the indices wrap with a mask.
  explicit SampleRing(std::size_t capacity);

  // Adds as many of the samples as fit and returns how many did: a reader
  // that falls behind loses the newest audio rather than stalling capture.
  std::size_t write(const float* samples, std::size_t count);
  // Takes up to `count` samples, oldest first; returns how many it took.
  std::size_t read(float* samples, std::size_t count);

  [[nodiscard]] std::size_t capacity() const { return mask_; }

 private:
  const std::size_t mask_;
  const std::unique_ptr<float[]> samples_;
  std::atomic<std::size_t> writeIndex_{0};
  std::atomic<std::size_t> readIndex_{0};
};

}  // namespace platform

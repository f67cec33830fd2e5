// Threads: write on the capture thread, read on the recognition thread; see
// sample_ring.h.
#include "platform/recognition/sample_ring.h"

#include <algorithm>
#include <bit>

namespace platform {

SampleRing::SampleRing(std::size_t capacity)
    : mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1),
      samples_(std::make_unique<float[]>(mask_ + 1)) {}

std::size_t SampleRing::write(const float* samples, std::size_t count) {
  const std::size_t write = writeIndex_.load(std::memory_order_relaxed);
  const std::size_t read = readIndex_.load(std::memory_order_acquire);
  const std::size_t room = mask_ - ((write - read) & mask_);
  const std::size_t taken = std::min(count, room);
  for (std::size_t i = 0; i < taken; ++i) {
    samples_[(write + i) & mask_] = samples[i];
  }
  writeIndex_.store((write + taken) & mask_, std::memory_order_release);
  return taken;
}

std::size_t SampleRing::read(float* samples, std::size_t count) {
  const std::size_t read = readIndex_.load(std::memory_order_relaxed);
  const std::size_t write = writeIndex_.load(std::memory_order_acquire);
  const std::size_t available = (write - read) & mask_;
  const std::size_t taken = std::min(count, available);
  for (std::size_t i = 0; i < taken; ++i) {
    samples[i] = samples_[(read + i) & mask_];
  }
  readIndex_.store((read + taken) & mask_, std::memory_order_release);
  return taken;
}

}  // namespace platform

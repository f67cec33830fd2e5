// Threads: write on the capture thread, read on the recognition thread; see
// sample_ring.h.
#include "platform/recognition/sample_ring.h"

#include <algorithm>
#include <bit>

namespace platform::recognition {

SampleRing::SampleRing(std::size_t capacity)
    : mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1),
      // The pages of the ring are touched only as audio reaches them.
      samples_(std::make_unique_for_overwrite<std::atomic<std::int16_t>[]>(mask_ + 1)) {}

void SampleRing::write(const std::int16_t* samples, std::size_t count) {
  // Of more than the ring holds, only the last ones can be kept.
  const std::size_t first = count - std::min(count, mask_ + 1);
  const std::uint64_t start = writeIndex_.load(std::memory_order_relaxed);
  claimIndex_.store(start + count, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = first; i < count; ++i) {
    samples_[(start + i) & mask_].store(samples[i], std::memory_order_relaxed);
  }
  writeIndex_.store(start + count, std::memory_order_release);
}

std::size_t SampleRing::read(std::int16_t* samples, std::size_t count) {
  const std::size_t slots = mask_ + 1;
  const std::uint64_t written = writeIndex_.load(std::memory_order_acquire);
  std::uint64_t from = std::max(readIndex_, written - std::min<std::uint64_t>(written, slots));
  const std::size_t taken = std::min<std::uint64_t>(count, written - from);
  for (std::size_t i = 0; i < taken; ++i) {
    samples[i] = samples_[(from + i) & mask_].load(std::memory_order_relaxed);
  }
  // Whatever the writer had announced by the time the copy was done may have
  // overwritten the oldest of the copied samples.
  std::atomic_thread_fence(std::memory_order_acquire);
  const std::uint64_t claimed = claimIndex_.load(std::memory_order_relaxed);
  const std::uint64_t intact = claimed - std::min<std::uint64_t>(claimed, slots);
  std::size_t kept = taken;
  if (intact > from) {
    const std::size_t lost = std::min<std::uint64_t>(intact - from, taken);
    std::copy(samples + lost, samples + taken, samples);
    kept = taken - lost;
  }
  dropped_ += (from - readIndex_) + (taken - kept);
  readIndex_ = from + taken;
  return kept;
}

}  // namespace platform::recognition

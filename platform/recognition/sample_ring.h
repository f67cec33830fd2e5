// A ring of 16-bit samples between exactly one writer and one reader. The
// writer never waits: when the reader falls behind by more than the ring
// holds, the oldest samples make room for the newest, since the words a
// person is saying now matter more than the ones said long ago.
//
// Threads: write runs on the capture thread only, read on the recognition
// thread only. The writer owns writeIndex_ and claimIndex_, the reader
// readIndex_ and dropped_. Every index counts samples since the start and
// never wraps. The writer announces the slots it is about to overwrite
// (claimIndex_) before it writes them and publishes them (writeIndex_)
// after; the reader keeps only what no announced write can have touched
// while it copied. Samples are atomics read and written without ordering, so
// a sample being overwritten while it is read is a lost sample, never a race.
// Neither side blocks, locks or allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::recognition {

class SampleRing {
 public:
  // Holds the latest `capacity` samples, rounded up to a power of two so
  // that slots are found with a mask.
  explicit SampleRing(std::size_t capacity);

  void write(const std::int16_t* samples, std::size_t count);
  // Takes up to `count` samples, oldest first, and returns how many it took.
  // Samples the writer overwrote before they were read are skipped.
  std::size_t read(std::int16_t* samples, std::size_t count);

  [[nodiscard]] std::size_t capacity() const { return mask_ + 1; }
  // How many samples were skipped so far; the reader's to ask.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  const std::size_t mask_;
  const std::unique_ptr<std::atomic<std::int16_t>[]> samples_;
  std::atomic<std::uint64_t> claimIndex_{0};
  std::atomic<std::uint64_t> writeIndex_{0};
  std::uint64_t readIndex_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace platform::recognition

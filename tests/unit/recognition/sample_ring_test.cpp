#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/recognition/sample_ring.h"

namespace platform::recognition {

namespace {

std::vector<std::int16_t> readAll(SampleRing& ring) {
  std::vector<std::int16_t> all;
  std::int16_t got[3];
  while (const std::size_t count = ring.read(got, 3)) {
    all.insert(all.end(), got, got + count);
  }
  return all;
}

// A reader that falls behind loses the oldest audio, never the newest, and
// is told how much it lost.
TEST(SampleRing, KeepsTheLatestSamplesInOrder) {
  const struct {
    std::vector<std::int16_t> first;
    std::size_t readBetween;
    std::vector<std::int16_t> second;
    std::vector<std::int16_t> read;
    std::uint64_t dropped;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 3, {6, 7, 8}, {4, 5, 6, 7, 8}, 0},
      // Wraps past the end and overtakes the reader.
      {{1, 2, 3, 4, 5}, 3, {6, 7, 8, 9, 10, 11, 12}, {5, 6, 7, 8, 9, 10, 11, 12}, 1},
      // More at once than the ring holds.
      {{}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 4, 5, 6, 7, 8, 9, 10}, 2},
  };
  for (const auto& c : cases) {
    SampleRing ring(8);
    ASSERT_EQ(ring.capacity(), 8U);
    ring.write(c.first.data(), c.first.size());
    std::vector<std::int16_t> head(c.readBetween);
    ASSERT_EQ(ring.read(head.data(), head.size()), c.readBetween);
    ring.write(c.second.data(), c.second.size());
    EXPECT_EQ(readAll(ring), c.read);
    EXPECT_EQ(ring.dropped(), c.dropped);
  }
}

// Whatever the reader takes from a writer that laps it is a run of the
// writer's samples in order, with gaps only where it was told of drops.
TEST(SampleRing, AConcurrentReaderGetsOrderedSamplesOrDrops) {
  SampleRing ring(64);
  constexpr int kTotal = 200000;
  constexpr int kPeriod = 30000;
  std::thread writer([&ring] {
    std::int16_t chunk[13];
    for (int next = 0; next < kTotal;) {
      for (std::int16_t& sample : chunk) {
        sample = static_cast<std::int16_t>(next++ % kPeriod);
      }
      ring.write(chunk, 13);
    }
  });
  std::uint64_t index = 0;
  bool inOrder = true;
  std::int16_t got[16];
  while (index + ring.dropped() < kTotal - 16) {
    const std::size_t count = ring.read(got, 16);
    for (std::size_t i = 0; i < count; ++i, ++index) {
      inOrder = inOrder && got[i] == static_cast<std::int16_t>((index + ring.dropped()) % kPeriod);
    }
  }
  writer.join();
  EXPECT_TRUE(inOrder);
}

}  // namespace

}  // namespace platform::recognition

/*
 * Tests the sample ring first on one thread, with exact counts at the wrap, then with a writer and
 * a reader running at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/recognition/sample_ring.h"

namespace {

using platform::SampleRing;

TEST(SampleRing, KeepsOrderAcrossWrapAndDropsWhatDoesNotFit) {
  SampleRing ring(8);
  ASSERT_EQ(ring.capacity(), 7U);
  std::vector<float> out(8);
  const float first[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ring.write(first, 5), 5U);
  EXPECT_EQ(ring.read(out.data(), 3), 3U);
  EXPECT_EQ(out[2], 3);
  // Wraps past the end; the two samples beyond the room are dropped.
  const float second[] = {6, 7, 8, 9, 10, 11, 12};
  // Two of the seven places are still taken (4 and 5), so five samples fit and 11 and 12 are lost.
  EXPECT_EQ(ring.write(second, 7), 5U);
  EXPECT_EQ(ring.read(out.data(), 8), 7U);
  // Seven samples were read, so the last element keeps its initial 0.
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 0}));
  EXPECT_EQ(ring.read(out.data(), 8), 0U);
}

TEST(SampleRing, ReaderSeesEverySampleOfAConcurrentWriterInOrder) {
  SampleRing ring(64);
  constexpr int kTotal = 50000;
  std::thread writer([&ring] {
    float next = 0;
    // Checked once per 13 samples, so the writer ends at 50011. The few left after the reader
    // stops fit in the ring, so join returns.
    while (next < kTotal) {
      float chunk[13];
      for (float& sample : chunk) {
        sample = next++;
      }
      std::size_t written = 0;
      while (written < 13) {
        written += ring.write(chunk + written, 13 - written);
      }
    }
  });
  float expected = 0;
  bool inOrder = true;
  float got[16];
  while (expected < kTotal) {
    const std::size_t count = ring.read(got, 16);
    for (std::size_t i = 0; i < count; ++i) {
      inOrder = inOrder && got[i] == expected;
      ++expected;
    }
  }
  writer.join();
  EXPECT_TRUE(inOrder);
}

}  // namespace

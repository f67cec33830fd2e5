// Inside the fake platform: what its files share.
#pragma once

#include "platform/clock.h"

namespace platform::fake::detail {

// The starting points that reset() returns the clocks to.
inline const platform::MonotonicTime kMonotonicStart =
    platform::MonotonicTime(std::chrono::hours(1000));
inline const platform::WallTime kWallStart =
    platform::WallTime(std::chrono::seconds(1'800'000'000));

void resetQueues();
void resetStreams();
void resetLanguages();

}  // namespace platform::fake::detail

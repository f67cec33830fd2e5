// The wall clock, and the monotonic clock that timers run on.
#pragma once

#include <chrono>

namespace platform {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// The current wall-clock time; it can be set back or forward by the system.
WallTime wallClockNow();

// Time that only moves forward; timer deadlines are on this clock.
MonotonicTime monotonicNow();

}  // namespace platform

/*
 * Reads the settable system clock and the steady one, which never goes back.
 */
#include "platform/clock.h"

namespace platform {

WallTime wallClockNow() {
  return std::chrono::system_clock::now();
}

MonotonicTime monotonicNow() {
  return std::chrono::steady_clock::now();
}

}  // namespace platform

/*
 * Drives the queue contract on a fake clock, stepping it one millisecond per check, so waiting
 * takes no real sleep.
 */
#include "platform/fake/fake_platform.h"
#include "tests/unit/platform/queues_driver.h"

namespace platform::contract {

void startMainQueue() {}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A limit of 2 ms tests `done` at 0, 1 and 2 ms, each after pending work ran.
  for (auto waited = std::chrono::milliseconds(0); waited <= limit; ++waited) {
    platform::fake::runPending();
    if (done()) {
      return true;
    }
    platform::fake::advanceClock(std::chrono::milliseconds(1));
  }
  return done();
}

void spend(std::chrono::milliseconds time) {
  platform::fake::passTime(time);
}

std::chrono::milliseconds lateness() {
  return std::chrono::milliseconds(0);
}

}  // namespace platform::contract

/*
 * Drives the tests on a simulated clock: waiting runs pending tasks and moves time on by 1 ms a
 * round, so ticks land exactly and the allowed lateness is zero.
 */
#include "platform/fake/fake_platform.h"
#include "tests/unit/platform/contract_driver.h"

namespace contract {

void startMainQueue() {}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Both ends count: a 50 ms limit gives 51 rounds.
  for (auto waited = std::chrono::milliseconds(0); waited <= limit; ++waited) {
    fake::runPending();
    if (done()) {
      return true;
    }
    fake::advanceClock(std::chrono::milliseconds(1));
  }
  return done();
}

void spend(std::chrono::milliseconds time) {
  fake::passTime(time);
}

std::chrono::milliseconds lateness() {
  return std::chrono::milliseconds(0);
}

}  // namespace contract

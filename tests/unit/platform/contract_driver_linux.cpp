#include <mutex>
#include <thread>

#include "platform/queues.h"
#include "tests/unit/platform/contract_driver.h"

namespace contract {

void startMainQueue() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(platform::dispatchMain).detach(); });
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void spend(std::chrono::milliseconds time) {
  std::this_thread::sleep_for(time);
}

// Generous for a loaded machine under a sanitizer; drift is told apart from
// lateness by how ticks spread over the interval, not by this bound alone.
std::chrono::milliseconds lateness() {
  return std::chrono::milliseconds(8);
}

}  // namespace contract

#include <mutex>
#include <thread>

#include "platform/queues.h"
#include "tests/unit/platform/queues_driver.h"

namespace platform::contract {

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

// A busy machine, or one running a sanitizer, may hold a thread back for
// tens of milliseconds. The suite's tests tell a tick this late from one due
// an interval later (200 ms) and from a timer that drifts (200 ms over its
// run), never from a tick that is merely on time.
std::chrono::milliseconds lateness() {
  return std::chrono::milliseconds(50);
}

}  // namespace platform::contract

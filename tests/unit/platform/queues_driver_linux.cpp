// The real queues: a thread of its own runs the main queue, and the test
// thread waits in real time for what the queues' threads do.
// Threads: the main queue's thread and the serial queues' threads run the
// tasks; the test thread only waits, reading what the tasks write through
// the test's own atomics or locks.
#include <mutex>
#include <thread>

#include "platform/queues.h"
#include "tests/unit/eventually.h"
#include "tests/unit/platform/queues_driver.h"

namespace platform::contract {

void startMainQueue() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(platform::dispatchMain).detach(); });
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return unit_test::eventually(done, limit);
}

// A slow task or handler takes real time on its thread: the time spent is
// what the caller asks for, not a wait.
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

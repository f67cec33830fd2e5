// Waiting for something another thread or process brings about, by asking
// again and again until it holds.
//
// Threads: runs on the calling thread, which alone calls `holds`; whatever
// `holds` reads must be safe to read while the others write it (an atomic,
// or under a lock).
#pragma once

#include <chrono>
#include <thread>

namespace unit_test {

// Asks `holds` until it gives true or `limit` has passed, `every` apart, and
// gives its last answer. The limit only catches a hang: what holds at all
// holds long before it, however busy the machine.
template <typename Holds>
bool eventually(const Holds& holds, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return holds();
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace unit_test

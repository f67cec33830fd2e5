// How the queue contract suite moves time and waits: the real queues need
// real time to pass; the fake ones run when the test moves the fake clock.
#pragma once

#include <chrono>
#include <functional>

namespace platform::contract {

// Makes sure something runs the main queue.
void startMainQueue();
// Waits until `done` holds or `limit` has passed; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Spends time inside a task or handler, as a slow handler would.
void spend(std::chrono::milliseconds time);
// How late a timer tick may be and still count as on time.
std::chrono::milliseconds lateness();

}  // namespace platform::contract

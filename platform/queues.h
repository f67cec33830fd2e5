// Work queues and timers: the main queue, background work, serial queues and
// repeating timer sources.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace platform {

using Task = std::function<void()>;

// Queues a task on the main queue. Tasks run one at a time, in posting order,
// on the thread that called dispatchMain.
void postToMainQueue(Task task);

// Hands the calling thread to the main queue for good.
[[noreturn]] void dispatchMain();

// Runs a task once on a background thread of default priority.
void runInBackground(Task task);

// A queue that runs its tasks, and the handlers of its timers, one at a time
// in order, on a thread of its own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  [[nodiscard]] const std::string& label() const;
  void post(Task task);

  struct State;

 private:
  friend class TimerSource;
  std::shared_ptr<State> state_;
};

// A repeating timer whose handler runs on a serial queue. Deadlines are
// absolute (first + k * interval), so a late tick does not push later ones
// back. A timer that is late by more than one interval fires once, not once
// per missed deadline.
class TimerSource {
 public:
  explicit TimerSource(SerialQueue& queue);
  // Releasing a timer cancels it.
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  void schedule(MonotonicTime firstDeadline, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds leeway);
  void setHandler(Task handler);
  // Ticks start only once the timer is resumed.
  void resume();
  // No tick starts after cancel returns; a handler already running finishes.
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The deadline that follows a tick due at `due` and run at `now` (not before
// `due`), for every implementation of TimerSource: the next one on the grid
// due + k * interval after `now`. Deadlines already missed are passed over
// rather than fired in a burst.
inline MonotonicTime deadlineAfterTick(MonotonicTime due, std::chrono::nanoseconds interval,
                                       MonotonicTime now) {
  const auto step = std::max(interval, std::chrono::nanoseconds(1));
  const auto missed = (now - due) / step;
  return due + step * (missed + 1);
}

// What every implementation of TimerSource keeps of a timer, under whatever
// lock it keeps it there.
struct TimerSchedule {
  std::chrono::nanoseconds interval{0};
  MonotonicTime nextDeadline{};
  Task handler;
  bool scheduled = false;
  bool resumed = false;
  bool cancelled = false;

  // Scheduled, with a handler, resumed and not cancelled: it ticks.
  [[nodiscard]] bool armed() const { return scheduled && resumed && !cancelled && handler; }
};

}  // namespace platform

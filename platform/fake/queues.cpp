// Threads: nothing here starts a thread. Tasks and timer handlers run on the
// thread that calls platform::fake::runPending, platform::fake::advanceClock and their kin; other
// threads may post, create timers or read the clocks at the same time. All
// state of the fake queues, timers and clocks sits under fakeLock(), which is
// never held while a task or handler runs.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "base/mutex.h"
#include "platform/fake/fake_internal.h"
#include "platform/fake/fake_platform.h"
#include "platform/queues.h"

namespace platform {

// The SerialQueue owns this state and the World lists it weakly, so once the last owner lets go,
// tasks that have not run go with it and runTasks skips the expired entry.
struct SerialQueue::State {
  std::string label;
  std::deque<Task> tasks;  // under fakeLock()
};

// All under fakeLock().
struct TimerSource::State : TimerSchedule {
  std::string label;
};

}  // namespace platform

namespace platform {
namespace {

// Allocated once and not deleted, so threads or static destructors still running at process exit
// can take it.
base::Mutex& fakeLock() {
  static base::Mutex* const lock = new base::Mutex;
  return *lock;
}

// The member initializers are the starting state: resetQueues assigns a fresh World, so a field
// added here is reset without further code.
struct World {
  MonotonicTime monotonic = platform::fake::detail::kMonotonicStart;
  WallTime wall = platform::fake::detail::kWallStart;
  std::deque<Task> mainTasks;
  std::deque<Task> backgroundTasks;
  std::vector<std::weak_ptr<platform::SerialQueue::State>> queues;
  std::vector<std::weak_ptr<platform::TimerSource::State>> timers;
};

// The condition_variable_any form can wait on base::Mutex directly; dispatchMain passes it
// fakeLock().
std::condition_variable_any& mainPosted() {
  static auto* const condition = new std::condition_variable_any;
  return *condition;
}

World& world() VL_REQUIRES(fakeLock()) {
  static World* const instance = new World;
  return *instance;
}

// Formats durations for the call log, in whole milliseconds when nothing is lost: 250'000'000 ns
// gives "250ms", 1'500'000 ns gives "1500000ns", zero gives "0ms".
std::string duration(std::chrono::nanoseconds d) {
  if (d.count() % 1'000'000 == 0) {
    return std::to_string(d.count() / 1'000'000) + "ms";
  }
  return std::to_string(d.count()) + "ns";
}

// Takes the next task of a queue, if any.
bool takeFrom(std::deque<Task>& tasks, Task& task) {
  if (tasks.empty()) {
    return false;
  }
  task = std::move(tasks.front());
  tasks.pop_front();
  return true;
}

enum class Which { all, main, background };

// Takes one task per pass and then starts again from the main queue. With Which::all, main tasks
// go before background tasks, and those before serial queues in order of creation, so a background
// task that posts to the main queue sees that post run before the next background task.
std::size_t runTasks(Which which) {
  std::size_t ran = 0;
  for (;;) {
    // Declared inside the loop so that a finished task and its captures are destroyed with the
    // lock free; a captured TimerSource takes the lock in its destructor.
    Task task;
    {
      base::Locked hold(fakeLock());
      World& w = world();
      bool found = which != Which::background && takeFrom(w.mainTasks, task);
      if (!found && which != Which::main) {
        found = takeFrom(w.backgroundTasks, task);
      }
      if (!found && which == Which::all) {
        for (const auto& weak : w.queues) {
          if (const auto queue = weak.lock(); queue && takeFrom(queue->tasks, task)) {
            found = true;
            break;
          }
        }
      }
      if (!found) {
        return ran;
      }
    }
    task();
    ++ran;
  }
}

// Moves both clocks by the same step, so an offset made by setWallClock is kept.
void moveClocks(std::chrono::nanoseconds step) VL_REQUIRES(fakeLock()) {
  world().monotonic += step;
  world().wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

}  // namespace
}  // namespace platform

namespace platform::fake::detail {

// Cancelling and clearing come before the World is replaced, because the weak lists are the only
// way to reach those states. A queue or timer that outlives the reset is no longer listed: tasks
// posted to it later are not run, and the timer does not fire.
void resetQueues() {
  base::Locked hold(fakeLock());
  World& w = world();
  for (const auto& weak : w.timers) {
    if (const auto timer = weak.lock()) {
      timer->cancelled = true;
    }
  }
  for (const auto& weak : w.queues) {
    if (const auto queue = weak.lock()) {
      queue->tasks.clear();
    }
  }
  w = World{};
}

}  // namespace platform::fake::detail

namespace platform::fake {

std::size_t runPending() {
  return runTasks(Which::all);
}
std::size_t runMainQueue() {
  return runTasks(Which::main);
}
std::size_t runBackgroundTasks() {
  return runTasks(Which::background);
}

std::size_t pendingMainQueueTasks() {
  base::Locked hold(fakeLock());
  return world().mainTasks.size();
}

// The target is fixed on entry, and each pass fires the earliest tick due by then. With first
// ticks at +30 ms and +10 ms and a step of 50 ms, the clocks stop at 10 for one handler and at 30
// for the other before they reach 50.
void advanceClock(std::chrono::nanoseconds step) {
  MonotonicTime target;
  {
    base::Locked hold(fakeLock());
    target = world().monotonic + step;
  }
  for (;;) {
    runPending();
    Task handler;
    {
      base::Locked hold(fakeLock());
      World& w = world();
      std::shared_ptr<platform::TimerSource::State> due;
      for (const auto& weak : w.timers) {
        const auto timer = weak.lock();
        // The strict comparison between deadlines lets the timer created first win a tie.
        if (timer && timer->armed() && timer->nextDeadline <= target &&
            (!due || timer->nextDeadline < due->nextDeadline)) {
          due = timer;
        }
      }
      if (!due) {
        // A task or handler may have called passTime and gone beyond the target already; the
        // clocks are then left alone, not pulled back.
        if (w.monotonic < target) {
          moveClocks(target - w.monotonic);
        }
        break;
      }
      if (w.monotonic < due->nextDeadline) {
        moveClocks(due->nextDeadline - w.monotonic);
      }
      // The next deadline is set before the handler runs, so a handler that calls schedule() has
      // the last word and the next pass does not find the same tick again.
      due->nextDeadline =
          platform::deadlineAfterTick(due->nextDeadline, due->interval, w.monotonic);
      // The handler is copied so that it can replace itself or destroy its TimerSource while it
      // runs.
      handler = due->handler;
    }
    handler();
  }
  runPending();
}

// A deadline passed over here is not lost: with a tick due at +10 ms, passTime(30 ms) and then
// advanceClock(0) fires it with the clock at 30.
void passTime(std::chrono::nanoseconds step) {
  base::Locked hold(fakeLock());
  moveClocks(step);
}

void setWallClock(platform::WallTime time) {
  base::Locked hold(fakeLock());
  world().wall = time;
}

// A timer counts from its construction, even before it is scheduled or resumed.
std::size_t activeTimers() {
  base::Locked hold(fakeLock());
  return static_cast<std::size_t>(
      std::count_if(world().timers.begin(), world().timers.end(), [](const auto& weak) {
        const auto timer = weak.lock();
        return timer && !timer->cancelled;
      }));
}

}  // namespace platform::fake

namespace platform {

WallTime wallClockNow() {
  base::Locked hold(fakeLock());
  return world().wall;
}

MonotonicTime monotonicNow() {
  base::Locked hold(fakeLock());
  return world().monotonic;
}

void postToMainQueue(Task task) {
  platform::fake::record("postToMainQueue");
  {
    base::Locked hold(fakeLock());
    world().mainTasks.push_back(std::move(task));
  }
  mainPosted().notify_all();
}

// Loops without returning; the way out is an exception from a task, such as the ProcessExit that
// exitProcess throws.
void dispatchMain() {
  platform::fake::record("dispatchMain");
  for (;;) {
    platform::fake::runMainQueue();
    base::Locked hold(fakeLock());
    // Emptiness is checked under the lock that posts take, so a post made just after runMainQueue
    // is not missed. The loop also covers spurious wakeups.
    while (world().mainTasks.empty()) {
      mainPosted().wait(fakeLock());
    }
  }
}

void runInBackground(Task task) {
  platform::fake::record("runInBackground");
  base::Locked hold(fakeLock());
  world().backgroundTasks.push_back(std::move(task));
}

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  platform::fake::record("SerialQueue(" + label + ")");
  state_->label = std::move(label);
  base::Locked hold(fakeLock());
  world().queues.push_back(state_);
}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const {
  return state_->label;
}

// Not recorded in the call log, unlike posts to the main queue, and it wakes nobody: dispatchMain
// runs main tasks only.
void SerialQueue::post(Task task) {
  base::Locked hold(fakeLock());
  state_->tasks.push_back(std::move(task));
}

// Only the queue's label is used: advanceClock calls the handler directly and does not post it to
// the queue.
TimerSource::TimerSource(SerialQueue& queue) : state_(std::make_shared<State>()) {
  platform::fake::record("TimerSource(" + queue.label() + ")");
  state_->label = queue.label();
  base::Locked hold(fakeLock());
  world().timers.push_back(state_);
}

TimerSource::~TimerSource() {
  base::Locked hold(fakeLock());
  state_->cancelled = true;
}

// The entry is recorded under fakeLock() because it reads the monotonic clock, so record() must
// not take that lock. A first deadline 500 ms from now is logged as "first=+500ms". The leeway is
// logged but not kept, so it does not shift ticks.
void TimerSource::schedule(MonotonicTime firstDeadline, std::chrono::nanoseconds interval,
                           std::chrono::nanoseconds leeway) {
  base::Locked hold(fakeLock());
  platform::fake::record("TimerSource.schedule(" + state_->label + ", first=+" +
                         duration(firstDeadline - world().monotonic) +
                         ", interval=" + duration(interval) + ", leeway=" + duration(leeway) + ")");
  state_->nextDeadline = firstDeadline;
  state_->interval = interval;
  state_->scheduled = true;
}

void TimerSource::setHandler(Task handler) {
  platform::fake::record("TimerSource.setHandler(" + state_->label + ")");
  base::Locked hold(fakeLock());
  state_->handler = std::move(handler);
}

void TimerSource::resume() {
  platform::fake::record("TimerSource.resume(" + state_->label + ")");
  base::Locked hold(fakeLock());
  state_->resumed = true;
}

// Cancelling is final, as nothing here clears the flag. A handler that advanceClock has already
// copied still runs.
void TimerSource::cancel() {
  platform::fake::record("TimerSource.cancel(" + state_->label + ")");
  base::Locked hold(fakeLock());
  state_->cancelled = true;
}

}  // namespace platform

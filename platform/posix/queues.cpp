// Threads: the main queue runs on whichever thread calls dispatchMain; each
// SerialQueue has one worker thread of its own that runs its tasks and the
// handlers of its timers; runInBackground starts a detached thread per task.
// Shared state: the main queue's tasks sit under MainQueue::lock; a serial
// queue's tasks and all state of its timers sit under SerialQueue::State::lock.
// Handlers and tasks always run with no lock held.
//
// When the system has no thread left to give: a background task waits for
// the main queue to have nothing else to do and then runs on its thread,
// which then also runs each task posted from there at once; a serial queue
// tries again for its thread whenever it is given work.
#include "platform/queues.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace platform {

namespace {

struct MainQueue {
  base::Mutex lock;
  std::condition_variable_any ready;
  std::deque<Task> tasks VL_GUARDED_BY(lock);
  // Background tasks no thread could be started for.
  std::deque<Task> stranded VL_GUARDED_BY(lock);
};

// Set on the main queue's thread while it runs a stranded background task.
thread_local bool runningStranded = false;

// Runs the main queue's tasks until there are none; false when there were
// none to begin with.
bool runPosted(MainQueue& queue) {
  bool ran = false;
  for (;;) {
    Task task;
    {
      base::Locked hold(queue.lock);
      if (queue.tasks.empty()) {
        return ran;
      }
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    task();
    ran = true;
  }
}

// Never destroyed: tasks may still be posted while the process exits.
MainQueue& mainQueue() {
  static MainQueue* const queue = new MainQueue;
  return *queue;
}

}  // namespace

void postToMainQueue(Task task) {
  MainQueue& queue = mainQueue();
  {
    base::Locked hold(queue.lock);
    queue.tasks.push_back(std::move(task));
  }
  queue.ready.notify_one();
  // A background task on the main queue's own thread would otherwise wait
  // for itself.
  if (runningStranded) {
    runPosted(queue);
  }
}

void dispatchMain() {
  MainQueue& queue = mainQueue();
  for (;;) {
    if (runPosted(queue)) {
      continue;
    }
    Task stranded;
    {
      base::Locked hold(queue.lock);
      while (queue.tasks.empty() && queue.stranded.empty()) {
        queue.ready.wait(queue.lock);
      }
      if (!queue.tasks.empty()) {
        continue;
      }
      stranded = std::move(queue.stranded.front());
      queue.stranded.pop_front();
    }
    runningStranded = true;
    stranded();
    runningStranded = false;
  }
}

void runInBackground(Task task) {
  try {
    // A copy: the task must outlive a thread that fails to start.
    std::thread(task).detach();
  } catch (...) {
    MainQueue& queue = mainQueue();
    {
      base::Locked hold(queue.lock);
      queue.stranded.push_back(std::move(task));
    }
    queue.ready.notify_one();
  }
}

// What the schedule holds is guarded by the queue's lock.
struct TimerSource::State : TimerSchedule {
  explicit State(std::shared_ptr<SerialQueue::State> owner) : queue(std::move(owner)) {}

  const std::shared_ptr<SerialQueue::State> queue;
};

struct SerialQueue::State {
  explicit State(std::string name) : label(std::move(name)) {}

  const std::string label;
  base::Mutex lock;
  std::condition_variable_any wake;
  std::deque<Task> tasks VL_GUARDED_BY(lock);
  std::vector<std::shared_ptr<TimerSource::State>> timers VL_GUARDED_BY(lock);
  bool closing VL_GUARDED_BY(lock) = false;
  bool started VL_GUARDED_BY(lock) = false;

  void run();
  // Starts the queue's thread unless it runs; with no thread to be had, the
  // work waits for the next try.
  void startLocked(const std::shared_ptr<State>& self) VL_REQUIRES(lock) {
    if (started) {
      return;
    }
    try {
      std::thread([self] { self->run(); }).detach();
      started = true;
    } catch (...) {
    }
  }
};

void SerialQueue::State::run() {
  base::Locked hold(lock);
  for (;;) {
    std::erase_if(timers, [](const auto& timer) { return timer->cancelled; });
    if (!tasks.empty()) {
      const Task task = std::move(tasks.front());
      tasks.pop_front();
      hold.unlock();
      task();
      hold.lock();
      continue;
    }
    if (closing) {
      return;
    }
    const MonotonicTime now = monotonicNow();
    TimerSource::State* earliest = nullptr;
    for (const auto& timer : timers) {
      if (timer->armed() && (earliest == nullptr || timer->nextDeadline < earliest->nextDeadline)) {
        earliest = timer.get();
      }
    }
    if (earliest == nullptr) {
      wake.wait(lock);
      continue;
    }
    if (earliest->nextDeadline > now) {
      wake.wait_until(lock, earliest->nextDeadline);
      continue;
    }
    earliest->nextDeadline = deadlineAfterTick(earliest->nextDeadline, earliest->interval, now);
    const Task handler = earliest->handler;
    hold.unlock();
    handler();
    hold.lock();
  }
}

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  base::Locked hold(state_->lock);
  state_->startLocked(state_);
}

SerialQueue::~SerialQueue() {
  {
    base::Locked hold(state_->lock);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

const std::string& SerialQueue::label() const {
  return state_->label;
}

void SerialQueue::post(Task task) {
  {
    base::Locked hold(state_->lock);
    state_->tasks.push_back(std::move(task));
    state_->startLocked(state_);
  }
  state_->wake.notify_all();
}

TimerSource::TimerSource(SerialQueue& queue) : state_(std::make_shared<State>(queue.state_)) {
  base::Locked hold(state_->queue->lock);
  state_->queue->timers.push_back(state_);
}

TimerSource::~TimerSource() {
  cancel();
}

void TimerSource::schedule(MonotonicTime firstDeadline, std::chrono::nanoseconds interval,
                           std::chrono::nanoseconds /*leeway*/) {
  // Every deadline is kept exactly, so no leeway is ever taken.
  {
    base::Locked hold(state_->queue->lock);
    state_->nextDeadline = firstDeadline;
    state_->interval = interval;
    state_->scheduled = true;
  }
  state_->queue->wake.notify_all();
}

void TimerSource::setHandler(Task handler) {
  base::Locked hold(state_->queue->lock);
  state_->handler = std::move(handler);
}

void TimerSource::resume() {
  {
    base::Locked hold(state_->queue->lock);
    state_->resumed = true;
    state_->queue->startLocked(state_->queue);
  }
  state_->queue->wake.notify_all();
}

void TimerSource::cancel() {
  {
    base::Locked hold(state_->queue->lock);
    state_->cancelled = true;
  }
  state_->queue->wake.notify_all();
}

}  // namespace platform

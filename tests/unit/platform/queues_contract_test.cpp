// The contract of the queues and timers, run against both implementations.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/queues.h"
#include "tests/unit/platform/queues_driver.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// What a test records from tasks and handlers, on whatever thread they run.
struct Journal {
  std::mutex lock;
  std::vector<int> entries;
  // Calls of add under way at this moment; a second one means that two tasks ran at once.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> count{0};

  void add(int entry) {
    // fetch_add returns the value before the addition, so anything but 0 means another add has not
    // finished. This stands outside the lock, which would otherwise make overlapping tasks take
    // turns and hide them.
    if (running.fetch_add(1) != 0) {
      ++overlaps;
    }
    // Keeps the task under way for 1 ms, so that an overlap has time to show.
    platform::contract::spend(1ms);
    {
      std::lock_guard hold(lock);
      entries.push_back(entry);
    }
    running.fetch_sub(1);
    // Counted last: a test that has seen count reach 50 finds all 50 entries in the snapshot.
    ++count;
  }
  std::vector<int> snapshot() {
    std::lock_guard hold(lock);
    return entries;
  }
};

std::vector<int> upTo(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(i);
  }
  return v;
}

TEST(QueuesContract, MainQueueRunsTasksOneAtATimeInPostingOrder) {
  platform::contract::startMainQueue();
  auto journal = std::make_shared<Journal>();
  // Written by task 0 and read by the later ones, so it leans on the very order this test checks.
  std::thread::id mainThread;
  std::atomic<bool> sameThread{true};
  for (int i = 0; i < 50; ++i) {
    platform::postToMainQueue([journal, i, &mainThread, &sameThread] {
      if (i == 0) {
        mainThread = std::this_thread::get_id();
      } else if (mainThread != std::this_thread::get_id()) {
        sameThread = false;
      }
      journal->add(i);
    });
  }
  ASSERT_TRUE(platform::contract::waitUntil([&] { return journal->count == 50; }, 5s));
  EXPECT_EQ(journal->snapshot(), upTo(50));
  EXPECT_EQ(journal->overlaps, 0);
  EXPECT_TRUE(sameThread);
}

TEST(QueuesContract, TasksPostedFromManyThreadsAllRunOnce) {
  platform::contract::startMainQueue();
  auto journal = std::make_shared<Journal>();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([journal, t] {
      for (int i = 0; i < 25; ++i) {
        // The entry carries both poster and position: task 7 of poster 2 is 207, and 207 / 100 and
        // 207 % 100 give them back.
        platform::postToMainQueue([journal, t, i] { journal->add(t * 100 + i); });
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  ASSERT_TRUE(platform::contract::waitUntil([&] { return journal->count == 100; }, 5s));
  // Each poster's tasks keep their order.
  std::vector<int> last(4, -1);
  for (int entry : journal->snapshot()) {
    // Strictly greater, so a task that ran twice fails as well as one out of order. Starting from
    // -1 lets position 0 pass. Nothing is asked about the order between posters.
    EXPECT_GT(entry % 100, last[entry / 100]);
    last[entry / 100] = entry % 100;
  }
  EXPECT_EQ(journal->overlaps, 0);
}

TEST(QueuesContract, BackgroundTaskRuns) {
  std::atomic<bool> ran{false};
  platform::runInBackground([&ran] { ran = true; });
  EXPECT_TRUE(platform::contract::waitUntil([&] { return ran.load(); }, 5s));
}

TEST(QueuesContract, SerialQueueRunsTasksInOrderOneAtATime) {
  platform::SerialQueue queue("contract.serial");
  EXPECT_EQ(queue.label(), "contract.serial");
  // Each task holds a share of the journal, which therefore lasts until the last of them is gone.
  auto journal = std::make_shared<Journal>();
  for (int i = 0; i < 30; ++i) {
    queue.post([journal, i] { journal->add(i); });
  }
  ASSERT_TRUE(platform::contract::waitUntil([&] { return journal->count == 30; }, 5s));
  EXPECT_EQ(journal->snapshot(), upTo(30));
  EXPECT_EQ(journal->overlaps, 0);
}

TEST(QueuesContract, TimerFirstTickIsDueAtOnceAndHandlersNeverOverlap) {
  // Both timers deliver to this one serial queue and start from the same moment, so their ticks
  // fall due together every 200 ms, where an overlap would show.
  platform::SerialQueue queue("contract.timers");
  auto journal = std::make_shared<Journal>();
  platform::TimerSource slow(queue);
  platform::TimerSource fast(queue);
  const auto start = platform::monotonicNow();
  std::atomic<long long> firstTickAfterNs{-1};
  slow.schedule(start, 200ms, 0ns);
  slow.setHandler([journal, start, &firstTickAfterNs] {
    // Only the first tick finds -1 and stores its delay; later exchanges fail and leave it alone.
    // A failed exchange overwrites expected, so it is set anew in each call.
    long long expected = -1;
    firstTickAfterNs.compare_exchange_strong(
        expected, std::chrono::nanoseconds(platform::monotonicNow() - start).count());
    journal->add(1);
  });
  fast.schedule(start, 50ms, 0ns);
  fast.setHandler([journal] { journal->add(2); });
  slow.resume();
  fast.resume();
  ASSERT_TRUE(platform::contract::waitUntil([&] { return firstTickAfterNs >= 0; }, 1s));
  // The fast timer is due at the same moment and its handler spends 1 ms in add; the extra 2 ms
  // leaves room for it to run first.
  EXPECT_LE(std::chrono::nanoseconds(firstTickAfterNs.load()),
            std::chrono::nanoseconds(platform::contract::lateness()) + 2ms);
  // Twelve ticks take about 400 ms: nine fast ones, from 0 to 400 ms, and three slow ones, at 0,
  // 200 and 400 ms.
  ASSERT_TRUE(platform::contract::waitUntil([&] { return journal->count >= 12; }, 5s));
  slow.cancel();
  fast.cancel();
  EXPECT_EQ(journal->overlaps, 0);
}

TEST(QueuesContract, NoTickBeforeResumeOrWithoutHandler) {
  platform::SerialQueue queue("contract.idle");
  std::atomic<int> ticks{0};
  platform::TimerSource timer(queue);
  timer.schedule(platform::monotonicNow(), 10ms, 0ns);
  timer.setHandler([&ticks] { ++ticks; });
  // A condition that never holds makes waitUntil use up its limit, so time passes while due work
  // still gets its chance to run. A timer ticking every 10 ms would show itself well within 50 ms.
  platform::contract::waitUntil([] { return false; }, 50ms);
  EXPECT_EQ(ticks, 0);
  // The scheduled start has passed by now, and ticks must still come.
  timer.resume();
  EXPECT_TRUE(platform::contract::waitUntil([&] { return ticks > 0; }, 1s));
  timer.cancel();
}

TEST(QueuesContract, IntervalDoesNotDriftOverAHundredTicks) {
  // Each handler takes 2 ms: a timer that waits one interval after each tick
  // would slip 2 ms a tick, 200 ms over the run, and its ticks would spread
  // all over the interval. Absolute deadlines keep every tick near k * 20 ms.
  constexpr auto kInterval = 20ms;
  platform::SerialQueue queue("contract.drift");
  platform::TimerSource timer(queue);
  std::mutex lock;
  std::vector<platform::MonotonicTime> ticks;
  const auto start = platform::monotonicNow();
  timer.schedule(start, kInterval, 0ns);
  timer.setHandler([&] {
    {
      std::lock_guard hold(lock);
      ticks.push_back(platform::monotonicNow());
    }
    // Spent after the lock is released, so the waiting test can look at ticks meanwhile.
    platform::contract::spend(2ms);
  });
  timer.resume();
  ASSERT_TRUE(platform::contract::waitUntil(
      [&] {
        std::lock_guard hold(lock);
        return ticks.size() >= 101;
      },
      10s));
  timer.cancel();
  // A handler under way at the cancel may still want to append, so the lock is held while the
  // ticks are examined.
  std::lock_guard hold(lock);
  int onTime = 0;
  for (const auto& tick : ticks) {
    // How far the tick lies past the last grid point: 2003 ms after the start gives 3 ms. A tick 1
    // ms early gives 19 ms and so does not count as on time.
    const auto phase = (tick - start) % kInterval;
    ASSERT_GE(tick, start);
    if (phase <= platform::contract::lateness()) {
      ++onTime;
    }
  }
  // The hundredth tick keeps its place on the grid: it is never early, and a
  // drifting timer would put it 200 ms late.
  EXPECT_GE(ticks[100] - start, 100 * kInterval);
  EXPECT_LE(ticks[100] - start, 100 * kInterval + platform::contract::lateness());
  // A tenth of the ticks may be late: for 101 ticks, 909 / 10 rounds down to 90 that must be on
  // time.
  EXPECT_GE(onTime, static_cast<int>(ticks.size() * 9 / 10))
      << "ticks wander off the grid of start + k * interval";
}

TEST(QueuesContract, CancelStopsFurtherTicks) {
  platform::SerialQueue queue("contract.cancel");
  std::atomic<int> ticks{0};
  // Held by pointer so that the test can destroy the timer while its queue lives on.
  auto timer = std::make_unique<platform::TimerSource>(queue);
  timer->schedule(platform::monotonicNow(), 10ms, 0ns);
  timer->setHandler([&ticks] { ++ticks; });
  timer->resume();
  ASSERT_TRUE(platform::contract::waitUntil([&] { return ticks >= 3; }, 2s));
  timer->cancel();
  // A handler already running may finish; none starts afterwards.
  platform::contract::waitUntil([] { return false; }, 15ms);
  // Read only after the 15 ms pause, so that a handler caught by the cancel has been counted. In
  // the next 100 ms a live timer would add about ten ticks.
  const int afterCancel = ticks;
  platform::contract::waitUntil([] { return false; }, 100ms);
  EXPECT_EQ(ticks, afterCancel);

  // Releasing a timer cancels it too.
  std::atomic<int> released{0};
  timer = std::make_unique<platform::TimerSource>(queue);
  timer->schedule(platform::monotonicNow(), 10ms, 0ns);
  timer->setHandler([&released] { ++released; });
  timer->resume();
  ASSERT_TRUE(platform::contract::waitUntil([&] { return released >= 1; }, 2s));
  // No cancel comes first here: destroying the timer has to stop the ticks by itself.
  timer.reset();
  platform::contract::waitUntil([] { return false; }, 15ms);
  const int afterRelease = released;
  platform::contract::waitUntil([] { return false; }, 100ms);
  EXPECT_EQ(released, afterRelease);
}

}  // namespace

}  // namespace platform

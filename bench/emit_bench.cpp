// Events per second through the event writer, on one thread and with four
// contending, into a pipe that another thread drains; and how many write
// system calls each event costs.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"

namespace {
// Atomic because the writer threads of a run add to it at the same time.
std::atomic<long> writeCalls{0};
}

// The linker's --wrap=write names these two.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier)
ssize_t __real_write(int fd, const void* buffer, size_t count);
// Counts writes to standard output only, then passes the call on unchanged, so the real cost of
// the system call stays in the measured time.
ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (fd == STDOUT_FILENO) {
    ++writeCalls;
  }
  return __real_write(fd, buffer, count);
}
// NOLINTEND(bugprone-reserved-identifier)
}

namespace {

struct Result {
  double eventsPerSecond;
  double writesPerEvent;
};

// Times one case from before the first thread starts until the last has been joined, so starting
// the threads is part of the figure. Runs must not overlap, since they share writeCalls.
Result run(int threads, long eventsEach, const std::string& text) {
  writeCalls = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // Capturing by reference is sound because the threads are joined before run returns.
    writers.emplace_back([&] {
      for (long i = 0; i < eventsEach; ++i) {
        common::emitPartial(text);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double events = static_cast<double>(threads) * static_cast<double>(eventsEach);
  // 1.000 write per event means that each line went out in one call; more means that some lines
  // took several.
  return {events / seconds, static_cast<double>(writeCalls.load()) / events};
}

}  // namespace

int main() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return 1;
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  // Keeps the original standard output, since descriptor 1 becomes the pipe until the runs are
  // over.
  const int console = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // Must be running before the first event: once the pipe is full, a writer blocks until someone
  // reads.
  std::thread drain([fd = fds[0]] {
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });

  struct Row {
    const char* what;
    int threads;
    long events;
    std::size_t textBytes;
  };
  // Rows of equal text size send equal totals, such as 1 x 400,000 against 4 x 100,000, so their
  // rates compare directly. The last row has no such partner.
  const std::vector<Row> rows = {
      {"short partial (40 B), 1 thread", 1, 400'000, 20},
      {"short partial (40 B), 4 threads", 4, 100'000, 20},
      {"level-sized line, 1 thread", 1, 400'000, 8},
      {"60 KiB partial, 1 thread", 1, 20'000, std::size_t{60} * 1024},
      {"60 KiB partial, 4 threads", 4, 5'000, std::size_t{60} * 1024},
      {"1 MiB partial, 4 threads (over a pipe's size)", 4, 50, 1 << 20},
  };
  // Kept until the end, because anything printed now would go into the pipe.
  std::vector<std::pair<const char*, Result>> results;
  for (const auto& row : rows) {
    results.emplace_back(row.what, run(row.threads, row.events, std::string(row.textBytes, 'w')));
  }

  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  // The read returns 0 only when no write end is left open. Putting the console back on descriptor
  // 1 closed the last one; joining before that would wait forever.
  drain.join();
  std::printf("%-48s %14s %16s\n", "case", "events/s", "writes/event");
  for (const auto& [what, result] : results) {
    std::printf("%-48s %14.0f %16.3f\n", what, result.eventsPerSecond, result.writesPerEvent);
  }
  return 0;
}

// Helper processes for work an engine may not survive: this very executable
// started again in a role, talking over a channel of sequenced packets. What
// the engine does there (crash, abort, spin, end its process) costs the
// helper, never this process.
//
// Threads: a ChildProcess is used by one thread at a time. Children are
// forked by one thread kept for that alone, which lives as long as the
// process, so that each child is killed when this process ends, however it
// ends, even if the child is stopped at the time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::isolation {

// The largest message either side sends.
inline constexpr std::size_t kMaxMessage = std::size_t{64} * 1024;

// How long to wait for a child's next message.
struct Patience {
  // Of the child's own CPU time: an engine that works this long without an
  // answer spins, or has fallen behind for good.
  std::chrono::nanoseconds cpu;
  // Of this process's own waiting, leaving out any time it was itself
  // stopped: a child that uses no CPU and says nothing this long waits for
  // something that will never come.
  std::chrono::nanoseconds idle;
};

class ChildProcess {
 public:
  // Starts this executable again with `role` as its one argument, the
  // channel on descriptor 3, its standard streams on /dev/null and no core
  // file. The executable is the kernel's /proc/self/exe, or, where that is
  // missing or names the dynamic loader the program was started through,
  // the file the program's name leads to. Null when it cannot start.
  static std::unique_ptr<ChildProcess> start(const char* role);
  // Only start makes one.
  struct Key {
    explicit Key() = default;
  };
  ChildProcess(Key key, pid_t pid, int channel);
  // Kills the child, if it is still there.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the message could not go out whole (the child has gone).
  bool send(std::string_view message);
  // The size of the next message, put at the start of `buffer`; nothing when
  // the child has gone or has run out of patience, and then the child is
  // killed and every later call fails.
  std::optional<std::size_t> receive(std::vector<char>& buffer, Patience patience);
  // The CPU time the child has used so far.
  [[nodiscard]] std::chrono::nanoseconds cpuTime() const;
  // Kills the child now.
  void end();
  [[nodiscard]] bool ended() const { return pid_ <= 0; }

 private:
  pid_t pid_;
  int channel_;
  clockid_t cpuClock_{};
  bool hasCpuClock_ = false;
};

// In a child started in `role`: its channel. Otherwise -1, at once. Called
// first in main, before any thread starts.
int channelIfStartedAs(int argc, char** argv, const char* role);

}  // namespace platform::isolation

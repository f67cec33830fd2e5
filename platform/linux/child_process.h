// Helper processes for work an engine may not survive: this very executable
// started again in a role, talking over a channel (channel.h). What the
// engine does there (crash, abort, spin, end its process) costs the helper,
// never this process.
//
// Threads: a ChildProcess is used by one thread at a time. Children are
// forked by one keeper thread, which lives as long as the process: each
// child is killed when that thread ends, so when this process ends, however
// it ends, even while the child is stopped; and the keeper reaps every
// child the moment it ends, busy or idle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/linux/channel.h"
#include "platform/linux/unique_fd.h"

namespace platform::isolation {

// How long to wait for a child's next message.
struct Patience {
  // Of the child's own CPU time: an engine that works this long without an
  // answer spins, or has fallen behind for good.
  std::chrono::nanoseconds cpu;
  // Of this process's own waiting while the child uses no CPU, leaving out
  // any time this process was itself stopped: a child that works nothing
  // and says nothing this long waits for something that will never come.
  std::chrono::nanoseconds idle;
};

class ChildProcess {
 public:
  // Starts this executable again with `role` as its one argument and the
  // channel's other end on descriptor 3 (child_exec.h). Null when it cannot
  // start.
  static std::unique_ptr<ChildProcess> start(const char* role);
  // Whether this executable can be started again at all: false without
  // /proc, where the file it runs cannot be found for sure
  // (own_executable.h), and then the engines run in this process.
  static bool canStart();
  // Only start makes one.
  struct Key {
    explicit Key() = default;
  };
  ChildProcess(Key key, pid_t pid, UniqueFd pidfd, Channel channel);
  // Kills the child, if it is still there.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the message could not go out whole: the child has gone, and
  // is ended.
  bool send(const Message& message);
  // The child's next message, which lasts until the next receive; nothing
  // when the child has gone or has run out of patience, and then the child
  // is killed and every later call fails.
  std::optional<MessageReader> receive(Patience patience);
  // The CPU time the child has used so far.
  [[nodiscard]] std::chrono::nanoseconds cpuTime() const;
  // Kills the child now and waits for it to be gone.
  void end();
  // Whether the child was ended, or has ended by itself.
  [[nodiscard]] bool ended() const;

 private:
  pid_t pid_;
  // Refers to the child itself, never to a later process given its number.
  UniqueFd pidfd_;
  Channel channel_;
  clockid_t cpuClock_{};
  bool hasCpuClock_ = false;
};

}  // namespace platform::isolation

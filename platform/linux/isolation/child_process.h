// platform/linux/isolation (platform::isolation): the child processes that
// engines run in. The channel to a child (channel.h), starting and watching
// it (this file, own_executable.h, child_exec.h), the child's side
// (child_side.h), and what goes over the channel for a decoder
// (isolated_decoder.h) and for a speech engine (isolated_engines.h). No
// engine's calls are here: a child serves whatever its role's loader makes.
//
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
#include <functional>
#include <memory>
#include <optional>

#include "platform/linux/isolation/channel.h"
#include "platform/linux/isolation/unique_fd.h"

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

  // Sends the message once the child has room for it. False when it could
  // not: when the child has gone or has run out of patience, and then the
  // child is killed and every later call fails; or when `cut` (a
  // descriptor, or -1 for none) became readable first, and then the child
  // is as it was, the message unsent.
  bool send(const Message& message, Patience patience, int cut = -1);
  // The child's next message, which lasts until the next receive; nothing
  // when none came, as for send.
  std::optional<MessageReader> receive(Patience patience, int cut = -1);
  // The CPU time the child has used so far.
  [[nodiscard]] std::chrono::nanoseconds cpuTime() const;
  // Kills the child now and waits for it to be gone.
  void end();
  // Whether the child was ended, or has ended by itself.
  [[nodiscard]] bool ended() const;
  // Whether a send or receive failed because the child had gone by itself
  // (crashed, ended, killed by another), not for its patience or a cut.
  [[nodiscard]] bool wentAway() const { return wentAway_; }

 private:
  enum class Step { done, notYet, gone };
  // Repeats `attempt`, which waits a little for the channel each time, until
  // it is done (true), or the child has gone, runs out of patience or `cut`
  // is readable (false).
  bool wait(Patience patience, int cut, const std::function<Step()>& attempt);

  pid_t pid_;
  // Refers to the child itself, never to a later process given its number.
  UniqueFd pidfd_;
  Channel channel_;
  clockid_t cpuClock_{};
  bool hasCpuClock_ = false;
  bool wentAway_ = false;
};

}  // namespace platform::isolation

// Threads: ChildProcess::start runs on any thread and hands the fork to the
// keeper, one thread started on first use that never ends: a child's death
// signal is tied to the thread that forked it, and only a thread that lasts
// as long as the process makes it fire when the process ends. The keeper's
// one order sits under Keeper::lock; the children it watches are its
// thread's alone. A ChildProcess itself belongs to one thread at a time.
#include "platform/linux/isolation/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/linux/isolation/child_exec.h"
#include "platform/linux/isolation/own_executable.h"

namespace platform::isolation {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the child's CPU time.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

struct SpawnOrder {
  int channel = -1;
  int program = -1;
  const char* role = nullptr;
  pid_t pid = -1;
  UniqueFd pidfd;
  bool done = false;
};

// A descriptor that refers to the process itself, never to a later one
// given its number. (Called through syscall: the C library's declarations
// of these are not yet usable from C++.)
int openPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void killByPidfd(int pidfd) {
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// Waits for a child that has ended, unless another thread already has.
void reap(int pidfd, int options) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                WEXITED | options) < 0 &&
         errno == EINTR) {
  }
}

// The keeper's state. Never destroyed: the keeper waits on it while the
// process exits.
struct Keeper {
  base::Mutex lock;
  std::condition_variable_any answered;
  SpawnOrder* order VL_GUARDED_BY(lock) = nullptr;
  bool running VL_GUARDED_BY(lock) = false;

  // Wakes the keeper for an order; made with its thread.
  UniqueFd wake VL_GUARDED_BY(lock);
  // The keeper thread's own: one descriptor for each child it has forked
  // and not yet reaped.
  std::vector<UniqueFd> watched;

  [[noreturn]] void run(int wakeFd) {
    std::vector<pollfd> waits;
    for (;;) {
      waits.assign(1, pollfd{wakeFd, POLLIN, 0});
      for (const UniqueFd& child : watched) {
        waits.push_back(pollfd{child.get(), POLLIN, 0});
      }
      if (poll(waits.data(), waits.size(), -1) < 0) {
        continue;
      }
      // A child's descriptor is readable once the child has ended.
      for (std::size_t i = waits.size() - 1; i > 0; --i) {
        if (waits[i].revents != 0) {
          reap(waits[i].fd, WNOHANG);
          watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
      if (waits[0].revents != 0) {
        eventfd_t count = 0;
        eventfd_read(wakeFd, &count);
        serveOrder();
      }
    }
  }

  void serveOrder() {
    base::Locked hold(lock);
    if (order == nullptr || order->done) {
      return;
    }
    char name[] = "helper";
    char* const arguments[] = {name, const_cast<char*>(order->role), nullptr};
    const pid_t parent = getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      execChild(parent, order->channel, order->program, arguments);
    }
    order->pid = child;
    if (child > 0) {
      // The child is not reaped before this is open, so the number still
      // names it.
      UniqueFd watch(openPidfd(child));
      if (watch) {
        order->pidfd.reset(fcntl(watch.get(), F_DUPFD_CLOEXEC, 0));
        watched.push_back(std::move(watch));
      }
    }
    order->done = true;
    answered.notify_all();
  }

  // Forks a child on the keeper, starting the keeper if need be; -1 when
  // there is no thread for it or no process.
  std::pair<pid_t, UniqueFd> spawn(int channel, const char* role) {
    base::Locked hold(lock);
    if (!running) {
      wake.reset(eventfd(0, EFD_CLOEXEC));
      if (!wake) {
        return {-1, UniqueFd()};
      }
      try {
        std::thread([this, fd = wake.get()] { run(fd); }).detach();
        running = true;
      } catch (...) {
        return {-1, UniqueFd()};
      }
    }
    while (order != nullptr) {
      answered.wait(lock);
    }
    const int program = ownExecutable();
    if (program < 0) {
      return {-1, UniqueFd()};
    }
    SpawnOrder mine;
    mine.channel = channel;
    mine.program = program;
    mine.role = role;
    order = &mine;
    eventfd_write(wake.get(), 1);
    while (!mine.done) {
      answered.wait(lock);
    }
    order = nullptr;
    answered.notify_all();
    return {mine.pid, std::move(mine.pidfd)};
  }
};

Keeper& keeper() {
  static auto* const instance = new Keeper;
  return *instance;
}

std::chrono::nanoseconds readClock(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) {
    return std::chrono::nanoseconds::zero();
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const char* role) {
  std::optional<std::pair<Channel, UniqueFd>> ends = Channel::pair();
  if (!ends) {
    return nullptr;
  }
  auto [pid, pidfd] = keeper().spawn(ends->second.get(), role);
  ends->second.reset();
  if (pid <= 0) {
    return nullptr;
  }
  return std::make_unique<ChildProcess>(Key{}, pid, std::move(pidfd), std::move(ends->first));
}

bool ChildProcess::canStart() {
  return ownExecutable() >= 0;
}

ChildProcess::ChildProcess(Key /*key*/, pid_t pid, UniqueFd pidfd, Channel channel)
    : pid_(pid), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {
  hasCpuClock_ = clock_getcpuclockid(pid_, &cpuClock_) == 0;
}

ChildProcess::~ChildProcess() {
  end();
}

void ChildProcess::end() {
  if (pid_ > 0) {
    if (pidfd_) {
      killByPidfd(pidfd_.get());
      reap(pidfd_.get(), 0);
      pidfd_.reset();
    } else {
      // Without a descriptor for it, the keeper does not watch the child,
      // so nobody else reaps it and its number is still its own.
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = 0;
  }
  channel_.close();
}

bool ChildProcess::ended() const {
  if (pid_ <= 0) {
    return true;
  }
  // Readable once the child has ended.
  pollfd gone{pidfd_.get(), POLLIN, 0};
  return pidfd_ && poll(&gone, 1, 0) > 0;
}

bool ChildProcess::send(const Message& message, Patience patience, int cut) {
  return wait(patience, cut, [&] {
    switch (channel_.send(message, kLookEvery, cut)) {
      case Channel::Sent::whole:
        return Step::done;
      case Channel::Sent::notYet:
        return Step::notYet;
      case Channel::Sent::gone:
        break;
    }
    return Step::gone;
  });
}

std::chrono::nanoseconds ChildProcess::cpuTime() const {
  return hasCpuClock_ && pid_ > 0 ? readClock(cpuClock_) : std::chrono::nanoseconds::zero();
}

std::optional<MessageReader> ChildProcess::receive(Patience patience, int cut) {
  // One that ended by itself is still read: what it said before it went is
  // in the channel.
  std::optional<MessageReader> message;
  wait(patience, cut, [&] {
    message = channel_.receive(kLookEvery, cut);
    if (message) {
      return Step::done;
    }
    return channel_.closed() ? Step::gone : Step::notYet;
  });
  return message;
}

bool ChildProcess::wait(Patience patience, int cut, const std::function<Step()>& attempt) {
  // Nothing goes to or comes from a child this process has ended.
  if (pid_ <= 0) {
    return false;
  }
  const std::chrono::nanoseconds cpuAtStart = cpuTime();
  std::chrono::nanoseconds cpuSeen = cpuAtStart;
  Clock::duration waited{};
  for (;;) {
    const Clock::time_point before = Clock::now();
    const Step step = attempt();
    if (step == Step::done) {
      return true;
    }
    if (step == Step::gone) {
      wentAway_ = true;
      break;
    }
    pollfd cutting{cut, POLLIN, 0};
    if (cut >= 0 && poll(&cutting, 1, 0) > 0) {
      return false;
    }
    // Idle is time the child does no work: a wait far longer than asked for
    // is time this process was stopped, or not run at all, and only what
    // was asked for counts.
    const std::chrono::nanoseconds cpuNow = cpuTime();
    if (cpuNow > cpuSeen) {
      waited = Clock::duration::zero();
      cpuSeen = cpuNow;
    } else {
      waited += std::min<Clock::duration>(Clock::now() - before, 2 * kLookEvery);
    }
    if (waited > patience.idle || cpuNow - cpuAtStart > patience.cpu) {
      break;
    }
  }
  end();
  return false;
}

}  // namespace platform::isolation

// Threads: ChildProcess::start runs on any thread and hands the fork to the
// spawner, one thread started on first use that never ends: a child's
// death signal is tied to the thread that forked it, and only a thread that
// lasts as long as the process makes it fire when the process ends. The
// spawner's one order sits under Spawner::lock. A ChildProcess itself belongs
// to one thread at a time.
#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <link.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

// Present in builds with a sanitizer, absent otherwise.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizers' own name.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace platform::isolation {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChannel = 3;

// How often a wait looks at the child's CPU time.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

// Between fork and exec: only calls that are safe in a copy of a process
// with threads. The child dies with the spawner, so with this process; it
// starts with /dev/null for its standard streams (standard output is the
// host's pipe), the channel, and no other descriptor. What it writes to
// its standard error, engines' warnings among them, goes nowhere.
[[noreturn]] void becomeChild(pid_t parent, int channel, const char* program,
                              char* const* arguments) {
  // A copy above the place it goes to first, so that no placing overwrites
  // it, and dup2 leaves it open across exec. As low as that allows, for a
  // process with few descriptors to spare.
  constexpr int kAbove = kChannel + 1;
  const int null = open("/dev/null", O_RDWR);
  const int channelCopy = fcntl(channel, F_DUPFD, kAbove);
  if (null < 0 || channelCopy < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(1);
  }
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (dup2(null, stream) < 0) {
      _exit(1);
    }
  }
  if (dup2(channelCopy, kChannel) < 0) {
    _exit(1);
  }
  close_range(kChannel + 1, ~0U, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  execv(program, arguments);
  _exit(1);
}

bool sameFile(const struct stat& one, const char* path) {
  struct stat other {};
  return stat(path, &other) == 0 && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The file the program was started from, as its name says it: a path, or a
// name found on PATH. Empty when neither finds one.
std::string namedProgram() {
  const std::string name = program_invocation_name;
  if (name.empty() || name.find('/') != std::string::npos) {
    return name;
  }
  const char* const path = getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::size_t end = std::min(folders.find(':'), folders.size());
    std::string candidate(folders.substr(0, end));
    candidate += candidate.empty() ? "" : "/";
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return {};
}

// The dynamic loader this program names, which a user may have started it
// through; empty for a program that names none.
std::string programsLoader() {
  std::string loader;
  // The first object is the program itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* found) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(found) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;
      },
      &loader);
  return loader;
}

// This executable, to start again: the kernel's own link to it, unless that
// is missing (no /proc) or names the dynamic loader the program was started
// through; then the file the program's name leads to.
std::string ownExecutable() {
  constexpr const char* kLink = "/proc/self/exe";
  struct stat running {};
  if (stat(kLink, &running) != 0) {
    return namedProgram();
  }
  const std::string loader = programsLoader();
  if (loader.empty() || !sameFile(running, loader.c_str())) {
    return kLink;
  }
  const std::string named = namedProgram();
  return named.empty() ? kLink : named;
}

struct SpawnOrder {
  int channel = -1;
  const char* program = nullptr;
  const char* role = nullptr;
  pid_t pid = -1;
  bool done = false;
};

// The spawner's state. Never destroyed: the spawner waits on it while the
// process exits.
struct Spawner {
  base::Mutex lock;
  std::condition_variable_any wake;
  SpawnOrder* order VL_GUARDED_BY(lock) = nullptr;
  bool running VL_GUARDED_BY(lock) = false;
  // Found once, before the first child.
  std::string program VL_GUARDED_BY(lock);

  [[noreturn]] void run() {
    for (;;) {
      base::Locked hold(lock);
      while (order == nullptr || order->done) {
        wake.wait(lock);
      }
      char name[] = "helper";
      char* const arguments[] = {name, const_cast<char*>(order->role), nullptr};
      const pid_t parent = getpid();
      const pid_t child = fork();
      if (child == 0) {
        becomeChild(parent, order->channel, order->program, arguments);
      }
      order->pid = child;
      order->done = true;
      wake.notify_all();
    }
  }

  // Forks a child on the spawner, starting the spawner if need be; -1 when
  // there is no thread for it or no process.
  pid_t spawn(int channel, const char* role) {
    base::Locked hold(lock);
    if (!running) {
      try {
        std::thread([this] { run(); }).detach();
        running = true;
      } catch (...) {
        return -1;
      }
    }
    while (order != nullptr) {
      wake.wait(lock);
    }
    if (program.empty()) {
      program = ownExecutable();
      if (program.empty()) {
        return -1;
      }
    }
    SpawnOrder mine{channel, program.c_str(), role};
    order = &mine;
    wake.notify_all();
    while (!mine.done) {
      wake.wait(lock);
    }
    order = nullptr;
    wake.notify_all();
    return mine.pid;
  }
};

Spawner& spawner() {
  static auto* const instance = new Spawner;
  return *instance;
}

bool isChannel(int descriptor) {
  int type = 0;
  socklen_t size = sizeof type;
  return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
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
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return nullptr;
  }
  const pid_t child = spawner().spawn(ends[1], role);
  close(ends[1]);
  if (child <= 0) {
    close(ends[0]);
    return nullptr;
  }
  return std::make_unique<ChildProcess>(Key{}, child, ends[0]);
}

ChildProcess::ChildProcess(Key /*key*/, pid_t pid, int channel) : pid_(pid), channel_(channel) {
  hasCpuClock_ = clock_getcpuclockid(pid_, &cpuClock_) == 0;
}

ChildProcess::~ChildProcess() {
  end();
}

void ChildProcess::end() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }
  if (channel_ >= 0) {
    close(channel_);
    channel_ = -1;
  }
}

bool ChildProcess::send(std::string_view message) {
  if (ended()) {
    return false;
  }
  const ssize_t sent = ::send(channel_, message.data(), message.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(message.size())) {
    end();
    return false;
  }
  return true;
}

std::chrono::nanoseconds ChildProcess::cpuTime() const {
  return hasCpuClock_ && !ended() ? readClock(cpuClock_) : std::chrono::nanoseconds::zero();
}

std::optional<std::size_t> ChildProcess::receive(std::vector<char>& buffer, Patience patience) {
  if (ended()) {
    return std::nullopt;
  }
  const std::chrono::nanoseconds cpuAtStart = cpuTime();
  Clock::duration waited{};
  for (;;) {
    const Clock::time_point before = Clock::now();
    pollfd waiting{channel_, POLLIN, 0};
    const int ready =
        poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kLookEvery).count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready > 0) {
      const ssize_t got = recv(channel_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        return static_cast<std::size_t>(got);
      }
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
    // A wait far longer than asked for is time this process was stopped,
    // or not run at all: only what was asked for counts.
    waited += std::min<Clock::duration>(Clock::now() - before, 2 * kLookEvery);
    if (waited > patience.idle || cpuTime() - cpuAtStart > patience.cpu) {
      break;
    }
  }
  end();
  return std::nullopt;
}

int channelIfStartedAs(int argc, char** argv, const char* role) {
  if (argc != 2 || std::string_view(argv[1]) != role || !isChannel(kChannel)) {
    return -1;
  }
  // The child is there to crash in its parent's place: a sanitizer's report
  // of that goes where the rest of what the child says goes, to its standard
  // error, /dev/null, never to a report file of the parent's run.
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(STDERR_FILENO)));
  }
  return kChannel;
}

}  // namespace platform::isolation

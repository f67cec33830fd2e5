#include "platform/recognition/isolated_check.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;

constexpr char kPassed = 'y';
constexpr int kAnswerStream = 3;
constexpr auto kPollInterval = 20ms;

// The child's whole life. It never returns: returning would run the
// parent's code, and exit would run its exit handlers.
[[noreturn]] void runChild(const std::function<bool()>& check, pid_t parent, int answer) {
  // The check answers through its own pipe alone; a check that ends the
  // process early never writes it. Standard output is the host's pipe:
  // nothing of the child's may reach it, nor standard error.
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent ||
      dup2(answer, kAnswerStream) < 0) {
    _exit(1);
  }
  for (int stream = 0; stream <= 2; ++stream) {
    if (dup2(null, stream) < 0) {
      _exit(1);
    }
  }
  close_range(kAnswerStream + 1, ~0U, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  bool passed = false;
  try {
    passed = check();
  } catch (...) {
  }
  if (passed) {
    const ssize_t written = write(kAnswerStream, &kPassed, 1);
    (void)written;
  }
  _exit(0);
}

class Pipe {
 public:
  Pipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) {
      ends_[0] = ends_[1] = -1;
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }

  [[nodiscard]] bool open() const { return ends_[0] >= 0; }
  [[nodiscard]] int readEnd() const { return ends_[0]; }
  [[nodiscard]] int writeEnd() const { return ends_[1]; }
  void closeEnd(int end) {
    if (ends_[end] >= 0) {
      close(ends_[end]);
      ends_[end] = -1;
    }
  }

 private:
  int ends_[2]{-1, -1};
};

}  // namespace

bool passesInChildProcess(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  Pipe answer;
  if (!answer.open()) {
    return false;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    runChild(check, parent, answer.writeEnd());
  }
  answer.closeEnd(1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      char said = 0;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             read(answer.readEnd(), &said, 1) == 1 && said == kPassed;
    }
    if (ended < 0) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace platform::recognition

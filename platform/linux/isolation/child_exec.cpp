#include "platform/linux/isolation/child_exec.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

extern char** environ;

namespace platform::isolation {

void execChild(pid_t parent, int channel, int program, char* const* arguments) {
  // A copy above the place it goes to first, so that no placing overwrites
  // it, and dup2 leaves it open across exec. As low as that allows, for a
  // process with few descriptors to spare. The program's descriptor goes
  // just above the channel, closed on exec.
  constexpr int kAbove = kChildChannel + 2;
  constexpr int kProgram = kChildChannel + 1;
  const int null = open("/dev/null", O_RDWR);
  const int channelCopy = fcntl(channel, F_DUPFD, kAbove);
  const int programCopy = fcntl(program, F_DUPFD_CLOEXEC, kAbove);
  if (null < 0 || channelCopy < 0 || programCopy < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      getppid() != parent) {
    _exit(1);
  }
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (dup2(null, stream) < 0) {
      _exit(1);
    }
  }
  if (dup2(channelCopy, kChildChannel) < 0 || dup3(programCopy, kProgram, O_CLOEXEC) < 0) {
    _exit(1);
  }
  close_range(kProgram + 1, ~0U, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  execveat(kProgram, "", arguments, environ, AT_EMPTY_PATH);
  _exit(1);
}

}  // namespace platform::isolation

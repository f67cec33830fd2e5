#include "platform/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Above the descriptors a process is handed, out of the way of those it
// opens.
constexpr int kGivenStandardError = 10;
int givenError = -1;

// Waits until a descriptor that said EAGAIN is ready again; false when it
// never will be.
bool waitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

void settleStandardStreams() {
  // A closed descriptor is taken by the next file opened: /dev/null fills
  // them in order.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != stream) {
        ::dup2(null, stream);
        ::close(null);
      }
    }
  }
  givenError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, kGivenStandardError);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
}

int givenStandardError() {
  return givenError;
}

void writeStandardOutput(std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, next, left);
    if (written >= 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(STDOUT_FILENO, POLLOUT)) {
        return;
      }
    } else if (errno != EINTR) {
      return;
    }
  }
}

std::size_t readStandardInput(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, capacity);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(STDIN_FILENO, POLLIN)) {
        return 0;
      }
    } else if (errno != EINTR) {
      return 0;
    }
  }
}

}  // namespace platform

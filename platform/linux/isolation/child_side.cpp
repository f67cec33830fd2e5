#include "platform/linux/isolation/child_side.h"

#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "platform/linux/isolation/child_exec.h"

// Present in builds with a sanitizer, absent otherwise.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizers' own name.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace platform::isolation {

namespace {

constexpr std::chrono::milliseconds kForever{-1};

}  // namespace

void ChildSide::send(const Message& message) {
  if (!channel_.send(message)) {
    _exit(0);
  }
}

MessageReader ChildSide::receive() {
  for (;;) {
    if (std::optional<MessageReader> message = channel_.receive(kForever)) {
      return *message;
    }
    if (channel_.closed()) {
      _exit(0);
    }
  }
}

void serveIfStartedAs(int argc, char** argv, const Service& service) {
  if (argc != 2 || std::string_view(argv[1]) != service.role) {
    return;
  }
  std::optional<Channel> channel = Channel::adopt(kChildChannel);
  if (!channel) {
    return;
  }
  // The child is there to crash in its parent's place: a sanitizer's report
  // of that goes where the rest of what the child says goes, to its standard
  // error, /dev/null, never to a report file of the parent's run.
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(STDERR_FILENO)));
  }
  try {
    ChildSide parent(std::move(*channel));
    if (!service.begin(parent)) {
      _exit(0);
    }
    for (;;) {
      MessageReader message = parent.receive();
      if (!service.answer(message, parent)) {
        _exit(1);
      }
    }
  } catch (...) {
  }
  _exit(1);
}

}  // namespace platform::isolation

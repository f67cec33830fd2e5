// A child's side of its channel to the parent that started it
// (child_process.h), and the one loop in which every child serves.
//
// Threads: a child has one thread, which runs all of this.
#pragma once

#include <functional>

#include "platform/linux/isolation/channel.h"

namespace platform::isolation {

// Every wait lasts as long as it takes: the parent watches the time. The
// parent's going ends the child.
class ChildSide {
 public:
  explicit ChildSide(Channel channel) : channel_(std::move(channel)) {}

  // Sends the message, or ends the child when its parent has gone.
  void send(const Message& message);
  // The parent's next message, which lasts until the next receive; ends the
  // child when its parent has gone.
  MessageReader receive();

 private:
  Channel channel_;
};

// What a child started in `role` serves.
struct Service {
  const char* role;
  // Readies what the child serves and tells the parent so; false when there
  // is nothing to serve.
  std::function<bool(ChildSide& parent)> begin;
  // Carries out one message of the parent's; false when it makes no sense.
  std::function<bool(MessageReader& message, ChildSide& parent)> answer;
};

// When this process was started as a child in the service's role: serves
// until the parent lets go, then ends, never returning. It ends with status
// 0 when the parent has gone or there was nothing to serve, and 1 on a
// message that makes no sense or anything thrown. Otherwise returns at once.
// Called first in main, before any thread starts.
void serveIfStartedAs(int argc, char** argv, const Service& service);

}  // namespace platform::isolation
